#include "module/picture_header.h"

#include "module/picture_frame.h"

namespace mirelkast::host {

bool picture_refused(const Namespace& ns, const Ref& path) {
    try {
        InputFile file(ns, path);
        return picture::refused([&](std::size_t n) { return file.read(n); });
    } catch (PythonError&) {
        // A failure of the file functions themselves (IOError or OSError: a
        // missing file, a directory, no permission, a failed read) leaves the
        // file to the codec, which then gives its usual answer; every other
        // error propagates.
        if (!file_error_pending()) throw;
        PyErr_Clear();
        return false;
    }
}

}  // namespace mirelkast::host
