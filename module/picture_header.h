// The picture-bomb check on a file of the dataset: the file read through the
// host's `open` for the rule of module/picture_frame.h.
#pragma once

#include "module/host_services.h"

namespace mirelkast::host {

// True when the picture at `path` must not be decoded (see
// picture::refused). The file is opened with the host's `open` (looked up
// in the namespace, then the built-ins, at each call; mode "rb"), read only
// as far as the rule needs, and closed; its size, where the rule needs it,
// comes from reading the same file on, so nothing but `open` and the file's
// `read` and `close` is asked of the host.
//
// Not refused when the file cannot be opened or read: the IOError or OSError
// of those file functions is dropped, so that the codec gives its own answer
// for the file. Any other error (an interrupt, a rebound function's
// TypeError) propagates.
bool picture_refused(const Namespace& ns, const Ref& path);

}  // namespace mirelkast::host
