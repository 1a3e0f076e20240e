// The one tree the export reads and the one tree it writes.
//
// Input, below the dataset root:  JPEGImages/<name>.jpg and
// Annotations/<name>.xml. Output, below the output root:
// <label>/<name>_<idx>_<label>.jpg. Every path is built by the host's path
// joiner from these fixed names, so the separator is the host's own.
#pragma once

#include "module/host_services.h"

namespace mirelkast::crop {

// <in_dir>/Annotations/<name>.xml
Ref annotation_path(const host::Namespace& ns, const Ref& in_dir, const Ref& name);
// <in_dir>/JPEGImages/<name>.jpg
Ref picture_path(const host::Namespace& ns, const Ref& in_dir, const Ref& name);
// <in_dir>/JPEGImages
Ref picture_dir(const host::Namespace& ns, const Ref& in_dir);
// <in_dir>/bbox, the output root unless the command line names another.
Ref default_output_root(const host::Namespace& ns, const Ref& in_dir);
// True for the extension ".jpg" exactly: the comparison is case-sensitive.
bool is_picture_extension(const Ref& ext);

// The label as the path component it becomes under `out_dir`: the same kind
// of string as the output root (host::text_like), so that a non-ASCII label,
// which the XML reader gives as unicode, joins a root of either kind.
Ref label_component(const Ref& label, const Ref& out_dir);
// True when a text label would not name a single entry directly inside the
// output root: ".", "..", a text holding the host's separator (or its
// alternative one), or one with a drive or root prefix. Non-text labels are
// not judged here: joining them fails on its own.
bool label_refused(const host::Namespace& ns, const Ref& label);
// <name>_<idx>_<label>.jpg, its name part the same kind of string as
// `out_dir`; `label` is already a label component.
Ref crop_file_name(const Ref& out_dir, const Ref& name, long idx, const Ref& label);

}  // namespace mirelkast::crop
