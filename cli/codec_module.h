// The entry of _mirelkast_codec, the export program's built-in JPEG module
// (cli/codec_module.cpp), for PyImport_AppendInittab.
#pragma once

#include "cli/embedding.h"

namespace mirelkast::codec {

embedding::BuiltinResult codec_module_entry();

}  // namespace mirelkast::codec
