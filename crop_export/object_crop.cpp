#include "crop_export/object_crop.h"

#include "crop_export/dataset_layout.h"
#include "module/picture_header.h"

namespace mirelkast::crop {

using namespace host;

namespace {

constexpr long jpeg_quality = 100;
constexpr int write_attempts = 3;
constexpr long retry_pause_seconds = 1;

struct Box {
    Ref x1, y1, x2, y2;  // xmin, ymin, xmax, ymax
};

Box read_box(const Ref& bndbox) {
    // Converted in this order, so the first bad coordinate is the one reported.
    Ref x1 = to_int(text_of(find(bndbox, "xmin")));
    Ref y1 = to_int(text_of(find(bndbox, "ymin")));
    Ref x2 = to_int(text_of(find(bndbox, "xmax")));
    Ref y2 = to_int(text_of(find(bndbox, "ymax")));
    return {std::move(x1), std::move(y1), std::move(x2), std::move(y2)};
}

// At most three attempts. Every failed one, the last included, prints the
// path, the box and the crop's shape and pauses a second, so a box that never
// succeeds costs three seconds. Giving up is not an error.
void write_with_retry(const Namespace& ns, const Ref& jpg_file, const Ref& im_cut, const Box& box) {
    for (int retry = 0; retry < write_attempts; ++retry) {
        if (image_write_jpeg(ns, jpg_file, im_cut, jpeg_quality)) return;
        print_line(concat(str("re-try writing "), jpg_file));
        print_line(tuple({box.x1.get(), box.y1.get(), box.x2.get(), box.y2.get()}));
        print_line(array_shape(ns, im_cut));
        sleep(ns, retry_pause_seconds);
    }
}

Ref picture_not_loaded(const Ref& jpg_file) {
    print_line(format("fail to load jpg: {}", {jpg_file.get()}));
    return integer(-1);
}

}  // namespace

Ref cut(const Namespace& ns, const Ref& in_dir, const Ref& name, const Ref& out_dir) {
    Ref xml_file = annotation_path(ns, in_dir, name);
    if (!path_exists(ns, xml_file)) {
        print_line(format("xml not found: {}", {xml_file.get()}));
        return integer(-1);
    }
    Ref jpg_file = picture_path(ns, in_dir, name);
    // A picture bomb (a file declaring a picture too large, or too large for
    // the file) is handled as a picture that does not decode, without
    // decoding it.
    if (picture_refused(ns, jpg_file)) return picture_not_loaded(jpg_file);
    Ref im_inp = image_read(ns, jpg_file);
    if (im_inp.is_none()) return picture_not_loaded(jpg_file);
    Ref tree = parse_xml(ns, xml_file);
    Ref objs = find_all(tree, "object");

    long idx = 0;
    for (Py_ssize_t i = 0, n = length(objs); i < n; ++i) {
        Ref obj = item(objs, i);
        Ref box = find(obj, "bndbox");
        if (box.is_none()) continue;  // not a box: it takes no number
        // The number is taken here, before the label and coordinates are
        // read, so it stays with this box even when the box is refused.
        ++idx;
        Ref label = text_of(find(obj, "name"));
        Box coords = read_box(box);
        Ref im_cut = crop_view(im_inp, coords.y1, coords.y2, coords.x1, coords.x2);

        label = label_component(label, out_dir);
        if (label_refused(ns, label)) continue;
        Ref jpg_dir = path_join(ns, out_dir, label);
        if (!path_exists(ns, jpg_dir)) make_dirs(ns, jpg_dir);
        jpg_file = path_join(ns, jpg_dir, crop_file_name(out_dir, name, idx, label));
        write_with_retry(ns, jpg_file, im_cut, coords);
    }
    return integer(idx);
}

}  // namespace mirelkast::crop
