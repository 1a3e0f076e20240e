#include "crop_export/dataset_export.h"

#include "crop_export/dataset_layout.h"

namespace mirelkast::crop {

using namespace host;

Ref export_bbox(const Namespace& ns, const Ref& in_dir) {
    Ref out_dir = default_output_root(ns, in_dir);
    // The process's own command line decides, whichever program is running:
    // a program started with two or more arguments writes under the second.
    Ref args = argv(ns);
    if (length(args) > 2) out_dir = item(args, 2);
    if (!path_exists(ns, out_dir)) make_dirs(ns, out_dir);

    Ref names = list_dir(ns, picture_dir(ns, in_dir));
    Py_ssize_t num = length(names);
    for (Py_ssize_t i = 0; i < num; ++i) {
        Ref entry = item(names, i);
        auto [name, ext] = split_ext(ns, entry);
        if (!is_picture_extension(ext)) continue;
        Ref idx = call(ns.lookup("cut"), {in_dir.get(), name.get(), out_dir.get()});
        // Numbered over every entry of the listing, pictures or not.
        if (greater_than(idx, 0))
            print_line(format("{}/{} {:40} {} bbox", {integer(i + 1).get(), integer(num).get(), entry.get(), idx.get()}));
    }
    return Ref::borrow(Py_None);
}

}  // namespace mirelkast::crop
