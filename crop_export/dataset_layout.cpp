/*
 * Builds the paths of the input and output trees and judges extensions and labels. A label goes
 * through label_component first, then label_refused, and only then into a path or crop_file_name,
 * which inserts it unconverted.
 */
#include "crop_export/dataset_layout.h"

namespace mirelkast::crop {

using namespace host;

Ref annotation_path(const Namespace& ns, const Ref& in_dir, const Ref& name) {
    return path_join(ns, in_dir, str("Annotations"), concat(name, str(".xml")));
}

Ref picture_path(const Namespace& ns, const Ref& in_dir, const Ref& name) {
    return path_join(ns, in_dir, str("JPEGImages"), concat(name, str(".jpg")));
}

Ref picture_dir(const Namespace& ns, const Ref& in_dir) { return path_join(ns, in_dir, str("JPEGImages")); }

Ref default_output_root(const Namespace& ns, const Ref& in_dir) { return path_join(ns, in_dir, str("bbox")); }

bool is_picture_extension(const Ref& ext) { return equals(ext, ".jpg"); }

Ref label_component(const Ref& label, const Ref& out_dir) { return text_like(out_dir, label); }

bool label_refused(const Namespace& ns, const Ref& label) {
    if (!is_text(label)) return false;
    if (equals(label, ".") || equals(label, "..")) return true;
    if (contains(label, path_separator(ns))) return true;
    // None where the host has no second separator, so it is tested before the search.
    Ref altsep = alt_path_separator(ns);
    if (!altsep.is_none() && contains(label, altsep)) return true;
    // Catches a label like "C:cat", which holds no separator yet would leave the output root when
    // joined.
    return length(drive_of(ns, label)) > 0;
}

// Name "0001", idx 2 and label "cat" give "0001_2_cat.jpg".
Ref crop_file_name(const Ref& out_dir, const Ref& name, long idx, const Ref& label) {
    return format("{}_{}_{}.jpg", {text_like(out_dir, name).get(), integer(idx).get(), label.get()});
}

}  // namespace mirelkast::crop
