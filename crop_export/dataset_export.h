// export_bbox: the crops of a whole dataset.
#pragma once

#include "module/host_services.h"

namespace mirelkast::crop {

// Exports every picture of <in_dir>/JPEGImages whose extension is exactly
// ".jpg", in the order the listing returns them, by calling the namespace's
// `cut` (looked up for each picture) with the output root.
//
// The output root is <in_dir>/bbox, unless the process's sys.argv holds more
// than two items: then it is sys.argv[2], whoever the caller is. It is made
// (with missing parents) before the picture directory is listed.
//
// Prints "{}/{} {:40} {} bbox" for each picture with at least one box: its
// position among all listing entries (from 1), their number, the entry name
// and the box count. Returns None; the first error ends the export.
Ref export_bbox(const host::Namespace& ns, const Ref& in_dir);

}  // namespace mirelkast::crop
