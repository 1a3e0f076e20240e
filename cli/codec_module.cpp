// _mirelkast_codec, a module built into mirelkast-export (and so into its
// workers): cli/jpeg_codec's decode, encode and crop write for the codec that
// cli/mirelkast_export/region_codec.py hands `cut`. Private to the program:
// the module `mirelkast` is not changed by it.
//
//   open(data)        a picture's decoder on the file's bytes, with what its
//                     header says: (decoder, height, width, tall_chroma,
//                     orientation); None when only OpenCV can say what the
//                     picture decodes to
//   region(decoder, col_begin, col_end, rows)
//                     the decode of columns [col_begin, col_end) over the row
//                     intervals `rows` (a sequence of (begin, end)):
//                     (pixels, first_col, cols) with `pixels` a bytearray of
//                     rows rows[0][0].. rows[-1][1], cols wide, BGR; None on
//                     damage or anything else that OpenCV must decode
//   watch(decoder)    keeps, as region then reads, what the view needs of
//                     every block (a picture of one sequential scan only):
//                     True when it does
//   view(decoder, side, quality)
//                     the JPEG (bytes) of the picture's small view, from
//                     what watch kept (a decoder that region did not read is
//                     read for it): at most `side` pixels on its longer side;
//                     None when there is none (damage, another kind of JPEG)
//   warning(decoder)  the library's message (bytes) for the first warning it
//                     gave on the picture, damage such as a file that ends
//                     early; None when it gave none
//   encode(image, quality)
//                     the bytes of imencode('.jpg', image, [quality flag,
//                     quality]) for a uint8 array of rows x columns x 3 whose
//                     pixels lie three bytes apart; None for any other image
//   write_new(path, data)
//                     writes a crop file (path in bytes) under a name that
//                     does not exist yet, whole or not at all: True when done,
//                     False when it must be written another way; OSError on a
//                     failed write
//   stat_files(paths, threads)
//                     for each path (str or bytes) None when it cannot be
//                     stated, else (size, modification time in nanoseconds),
//                     as os.stat gives them, stated by up to `threads`
//                     threads; None where the system gives no nanoseconds
//   stat_joined(prefix, names, suffix, threads, with_time)
//                     the same for prefix + name + suffix of each name of
//                     `names` (str or bytes, the names joined by NUL; empty:
//                     none), packed: for each, its size and (with_time true)
//                     modification time as 8-byte little-endian integers,
//                     size -1 and time 0 when it cannot be stated; None
//                     where the system gives no nanoseconds.
//                     No object per file is made: --resume compares the
//                     bytes with those its record keeps
#include "cli/codec_module.h"

#include "cli/file_status.h"
#include "cli/jpeg_codec.h"
#include "module/interpreter.h"
#include "module/ref.h"

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace mirelkast::codec {

namespace {

constexpr const char* decoder_name = "mirelkast-export.jpeg-decoder";

// A decoder and the bytes it reads, which it must outlive.
struct OpenPicture {
    Ref data;
    RegionDecoder decoder;
};

void close_picture(PyObject* capsule) {
    delete static_cast<OpenPicture*>(PyCapsule_GetPointer(capsule, decoder_name));
}

PyObject* open_picture(PyObject*, PyObject* args) {
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "O:open", &data)) return nullptr;
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) return nullptr;
    std::unique_ptr<OpenPicture> picture(new OpenPicture{Ref::borrow(data), {}});
    if (!picture->decoder.open(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)))
        Py_RETURN_NONE;
    const PictureInfo info = picture->decoder.info();
    Ref capsule = Ref::steal(PyCapsule_New(picture.get(), decoder_name, close_picture));
    if (!capsule) return nullptr;
    picture.release();
    return Py_BuildValue("(Oiiii)", capsule.get(), info.height, info.width, info.tall_chroma ? 1 : 0,
                         info.orientation);
}

PyObject* read_region(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    PyObject* row_list = nullptr;
    int col_begin = 0, col_end = 0;
    if (!PyArg_ParseTuple(args, "OiiO:region", &capsule, &col_begin, &col_end, &row_list)) return nullptr;
    auto* picture = static_cast<OpenPicture*>(PyCapsule_GetPointer(capsule, decoder_name));
    if (!picture) return nullptr;
    std::vector<std::pair<int, int>> rows;
    Ref items = Ref::steal(PySequence_Fast(row_list, "rows must be a sequence"));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.get()); i < n; ++i) {
        int begin = 0, end = 0;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "ii:rows", &begin, &end)) return nullptr;
        rows.emplace_back(begin, end);
    }
    int first_col = 0, cols = 0;
    if (rows.empty() || !picture->decoder.crop(col_begin, col_end, first_col, cols)) Py_RETURN_NONE;
    std::size_t row_bytes = std::size_t(cols) * 3;
    std::size_t height = std::size_t(rows.back().second - rows.front().first);
    Ref pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(row_bytes * height)));
    if (!pixels) return nullptr;
    auto* out = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(pixels.get()));
    if (!picture->decoder.read(rows, out, row_bytes)) Py_RETURN_NONE;
    return Py_BuildValue("(Oii)", pixels.get(), first_col, cols);
}

OpenPicture* picture_of(PyObject* capsule) {
    return static_cast<OpenPicture*>(PyCapsule_GetPointer(capsule, decoder_name));
}

PyObject* watch(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:watch", &capsule)) return nullptr;
    OpenPicture* picture = picture_of(capsule);
    if (!picture) return nullptr;
    return PyBool_FromLong(picture->decoder.watch() ? 1 : 0);
}

PyObject* view(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    int side = 0, quality = 0;
    if (!PyArg_ParseTuple(args, "Oii:view", &capsule, &side, &quality)) return nullptr;
    OpenPicture* picture = picture_of(capsule);
    if (!picture) return nullptr;
    std::string jpeg;
    bool made = false;
    Py_BEGIN_ALLOW_THREADS
    try {  // nothing may leave this block before the thread state is back
        made = picture->decoder.view(side, quality, jpeg);
    } catch (...) {
        made = false;  // short of memory: no view
    }
    Py_END_ALLOW_THREADS
    if (!made) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(jpeg.data(), static_cast<Py_ssize_t>(jpeg.size()));
}

// The library's message for the first warning it gave on this picture
// (bytes), None when it gave none.
PyObject* first_warning(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:warning", &capsule)) return nullptr;
    auto* picture = static_cast<OpenPicture*>(PyCapsule_GetPointer(capsule, decoder_name));
    if (!picture) return nullptr;
    std::string text = picture->decoder.first_warning();
    if (text.empty()) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The pixels of a buffer that holds rows x columns x 3 bytes, each pixel's
// three bytes together; false for any other.
bool bgr_layout(const Py_buffer& view) {
    return view.ndim == 3 && view.itemsize == 1 && view.format && std::string(view.format) == "B" &&
           view.shape[2] == 3 && view.strides[2] == 1 && view.strides[1] == 3 && view.shape[0] > 0 &&
           view.shape[1] > 0 && view.strides[0] >= 3 * view.shape[1] && view.shape[0] <= (1 << 20) &&
           view.shape[1] <= (1 << 20);
}

PyObject* encode(PyObject*, PyObject* args) {
    PyObject* image = nullptr;
    int quality = 0;
    if (!PyArg_ParseTuple(args, "Oi:encode", &image, &quality)) return nullptr;
    if (!PyObject_CheckBuffer(image)) Py_RETURN_NONE;
    Py_buffer view;
    if (PyObject_GetBuffer(image, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    std::string jpeg;
    bool done = bgr_layout(view) &&
                encode_bgr(static_cast<const std::uint8_t*>(view.buf), static_cast<int>(view.shape[0]),
                           static_cast<int>(view.shape[1]), view.strides[0], quality, jpeg);
    PyBuffer_Release(&view);
    if (!done) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(jpeg.data(), static_cast<Py_ssize_t>(jpeg.size()));
}

PyObject* write_new(PyObject*, PyObject* args) {
    const char* path = nullptr;
    Py_ssize_t path_size = 0;
    const char* data = nullptr;
    Py_ssize_t data_size = 0;
    // Bytes of both: "s#" under Python 2, "y#" under Python 3 take them.
    PyObject* path_object = nullptr;
    PyObject* data_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:write_new", &path_object, &data_object)) return nullptr;
    if (PyBytes_AsStringAndSize(path_object, const_cast<char**>(&path), &path_size) < 0) return nullptr;
    if (PyBytes_AsStringAndSize(data_object, const_cast<char**>(&data), &data_size) < 0) return nullptr;
    std::string target(path, static_cast<std::size_t>(path_size));
    if (target.find('\0') != std::string::npos) Py_RETURN_FALSE;
    switch (write_new_file(target, std::string(data, static_cast<std::size_t>(data_size)))) {
    case NewFile::written:
        Py_RETURN_TRUE;
    case NewFile::not_here:
        Py_RETURN_FALSE;
    case NewFile::failed:
        break;
    }
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_object);
}

PyObject* stat_files(PyObject*, PyObject* args) {
    PyObject* path_list = nullptr;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "Oi:stat_files", &path_list, &threads)) return nullptr;
    if (!file_status_available()) Py_RETURN_NONE;
    try {
        Ref items = steal_checked(PySequence_Fast(path_list, "paths must be a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        std::vector<std::string> paths;
        paths.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref path = compat::system_path(PySequence_Fast_GET_ITEM(items.get(), i));
            char* bytes = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(path.get(), &bytes, &size) < 0) throw PythonError();
            paths.emplace_back(bytes, static_cast<std::size_t>(size));
        }
        std::vector<FileStatus> found;
        bool short_of_memory = false;
        Py_BEGIN_ALLOW_THREADS
        try {  // nothing may leave this block before the thread state is back
            found = status_of(paths, threads);
        } catch (...) {
            short_of_memory = true;
        }
        Py_END_ALLOW_THREADS
        if (short_of_memory) throw std::bad_alloc();
        Ref result = steal_checked(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const FileStatus& status = found[static_cast<std::size_t>(i)];
            PyObject* item = nullptr;
            if (!status.found) {
                Py_INCREF(Py_None);
                item = Py_None;
            } else {
                item = Py_BuildValue("(LL)", static_cast<long long>(status.size),
                                     static_cast<long long>(status.mtime_ns));
                if (!item) throw PythonError();
            }
            PyList_SET_ITEM(result.get(), i, item);
        }
        return result.release();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

// `value` (str or bytes) as the system's bytes.
std::string system_bytes(PyObject* value) {
    Ref bytes = compat::system_path(value);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PythonError();
    return std::string(data, static_cast<std::size_t>(size));
}

void put_le64(char* at, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
}

PyObject* stat_joined(PyObject*, PyObject* args) {
    PyObject *prefix_object = nullptr, *names_object = nullptr, *suffix_object = nullptr;
    int threads = 1, with_time = 1;
    if (!PyArg_ParseTuple(args, "OOOii:stat_joined", &prefix_object, &names_object, &suffix_object, &threads,
                          &with_time))
        return nullptr;
    if (!file_status_available()) Py_RETURN_NONE;
    try {
        const std::string prefix = system_bytes(prefix_object), suffix = system_bytes(suffix_object);
        const std::string names = system_bytes(names_object);
        // The folder of the prefix is walked once, the rest of each path
        // stated from it.
        const std::size_t slash = prefix.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
        const std::string head = prefix.substr(folder.size());
        std::vector<std::string> paths;
        for (std::size_t begin = 0; !names.empty();) {
            std::size_t end = names.find('\0', begin);
            if (end == std::string::npos) end = names.size();
            paths.push_back(head + names.substr(begin, end - begin) + suffix);
            if (end == names.size()) break;
            begin = end + 1;
        }
        std::vector<FileStatus> found;
        bool short_of_memory = false;
        Py_BEGIN_ALLOW_THREADS
        try {  // nothing may leave this block before the thread state is back
            found = status_in(folder, paths, threads);
        } catch (...) {
            short_of_memory = true;
        }
        Py_END_ALLOW_THREADS
        if (short_of_memory) throw std::bad_alloc();
        const std::size_t each = with_time ? 16 : 8;
        Ref result = steal_checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(each * found.size())));
        char* out = PyBytes_AS_STRING(result.get());
        for (const FileStatus& status : found) {
            put_le64(out, status.found ? status.size : -1);
            if (with_time) put_le64(out + 8, status.found ? status.mtime_ns : 0);
            out += each;
        }
        return result.release();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyMethodDef functions[] = {
    {"open", open_picture, METH_VARARGS, nullptr},
    {"region", read_region, METH_VARARGS, nullptr},
    {"warning", first_warning, METH_VARARGS, nullptr},
    {"watch", watch, METH_VARARGS, nullptr},
    {"view", view, METH_VARARGS, nullptr},
    {"encode", encode, METH_VARARGS, nullptr},
    {"write_new", write_new, METH_VARARGS, nullptr},
    {"stat_files", stat_files, METH_VARARGS, nullptr},
    {"stat_joined", stat_joined, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

MIRELKAST_BUILTIN_MODULE(codec_module_entry, "_mirelkast_codec", functions)

}  // namespace mirelkast::codec
