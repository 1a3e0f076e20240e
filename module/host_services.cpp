/*
 * Carries out file, image, array and XML work by calling Python objects from C++, and turns
 * interpreter failures into PythonError with the Python error left set. A service looks its module
 * up through the Namespace it is given, fetches the function as an attribute and passes its
 * arguments through the tuple-building call helper. Results come back as owned references, so
 * nested calls can use temporaries that last until the full expression ends. Nothing found by a
 * look-up is kept between calls. Where failure is an expected outcome, the C API is called
 * directly and the pending error is examined before anything is thrown.
 */
#include "module/host_services.h"

#include "module/interpreter.h"

#include <string>
#include <vector>

namespace mirelkast::host {

void raise_name_error(const char* name) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    throw PythonError();
}

Ref Namespace::lookup(const char* name) const {
    // A search of the namespace that fails (a key's own __eq__ raising)
    // propagates, as it does for a name in a Python module.
    if (PyObject* value = compat::dict_item(globals_.get(), name)) return Ref::borrow(value);
    // A null from dict_item means either an absent key or a failed search, and only the pending
    // error tells them apart. The look-up must therefore start with no error set, or a name that
    // is merely absent from the globals would be reported as a failure.
    if (PyErr_Occurred()) throw PythonError();
    Ref value = Ref::steal(PyObject_GetAttrString(builtins_.get(), name));
    if (value) return value;
    // Only a missing attribute becomes a NameError; any other error raised by the built-ins object
    // goes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) raise_name_error(name);
    throw PythonError();
}

Ref str(const char* text) { return steal_checked(compat::new_text(text)); }

Ref integer(long value) { return steal_checked(compat::new_integer(value)); }

Ref attribute(const Ref& object, const char* name) {
    return steal_checked(PyObject_GetAttrString(object.get(), name));
}

namespace {

// A new tuple or list (made by `make`, filled by `set`, which steals) of the
// items, each already in hand: no Python code runs between the making and the
// filling, so none can meet an empty slot.
template <class Items>
Ref filled(PyObject* (*make)(Py_ssize_t), int (*set)(PyObject*, Py_ssize_t, PyObject*), const Items& items) {
    Ref result = steal_checked(make(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        // The setter takes over one reference even when it fails, so the increment just before it
        // is what keeps the caller's own reference intact.
        check_status(set(result.get(), i++, item));
    }
    return result;
}

}  // namespace

Ref tuple(std::initializer_list<PyObject*> items) { return filled(PyTuple_New, PyTuple_SetItem, items); }

Ref list(std::initializer_list<PyObject*> items) { return filled(PyList_New, PyList_SetItem, items); }

// Arguments always travel in a tuple built here: PyObject_CallMethod's format
// strings would unpack a lone tuple argument into several.
Ref call(const Ref& callable, std::initializer_list<PyObject*> args) {
    Ref packed = tuple(args);
    return steal_checked(PyObject_Call(callable.get(), packed.get(), nullptr));
}

Ref concat(const Ref& left, const Ref& right) { return steal_checked(PyNumber_Add(left.get(), right.get())); }

Py_ssize_t length(const Ref& sequence) { return check_size(PyObject_Size(sequence.get())); }

// The index reaches the object's own item look-up unchanged, so -1 means whatever the object makes
// of it: the last element for a list or tuple.
Ref item(const Ref& sequence, Py_ssize_t index) {
    Ref key = steal_checked(compat::new_index(index));
    return steal_checked(PyObject_GetItem(sequence.get(), key.get()));
}

bool is_true(const Ref& value) { return check_status(PyObject_IsTrue(value.get())) == 1; }

bool contains(const Ref& container, const Ref& part) {
    return check_status(PySequence_Contains(container.get(), part.get())) == 1;
}

// Identical objects count as equal without their __eq__ being asked, which is the rule of
// PyObject_RichCompareBool.
bool equals(const Ref& value, const char* text) {
    Ref other = str(text);
    return check_status(PyObject_RichCompareBool(value.get(), other.get(), Py_EQ)) == 1;
}

bool greater_than(const Ref& value, long number) {
    Ref other = integer(number);
    return check_status(PyObject_RichCompareBool(value.get(), other.get(), Py_GT)) == 1;
}

// The rules are those of int(): " 12 " gives 12, while "12.5" raises ValueError and None raises
// TypeError.
Ref to_int(const Ref& text) { return steal_checked(compat::to_integer(text.get())); }

bool is_text(const Ref& value) { return compat::is_path_text(value.get()); }

Ref format(const char* fmt, std::initializer_list<PyObject*> values) {
    if (!compat::needs_wide_format(values)) return call(attribute(str(fmt), "format"), values);
    // Every value converted before the argument tuple exists: a codec can
    // run Python code.
    std::vector<Ref> wide;
    for (PyObject* value : values) wide.push_back(compat::wide_text(value));
    // These pointers are borrowed from `wide`, which must stay alive and unresized until the tuple
    // has taken its own references.
    std::vector<PyObject*> items;
    for (const Ref& value : wide) items.push_back(value.get());
    Ref packed = filled(PyTuple_New, PyTuple_SetItem, items);
    Ref method = attribute(steal_checked(PyUnicode_FromString(fmt)), "format");
    return steal_checked(PyObject_Call(method.get(), packed.get(), nullptr));
}

Ref text_like(const Ref& model, const Ref& text) { return compat::same_kind(model, text); }

void print_line(const Ref& value) {
    // Owned for the whole line: a write can run Python code that rebinds sys.stdout.
    Ref out = Ref::borrow(compat::console_stream());
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw PythonError();
    }
    // Converted before the first write, so a line that cannot be encoded fails without leaving a
    // stray blank on the stream.
    Ref line = compat::console_form(value, out.get());
    // Taking the flag also resets it, so a blank owed by an earlier print is written once.
    if (compat::take_soft_space(out.get())) check_status(PyFile_WriteString(" ", out.get()));
    check_status(PyFile_WriteObject(line.get(), out.get(), Py_PRINT_RAW));
    check_status(PyFile_WriteString("\n", out.get()));
    compat::clear_soft_space(out.get());
}

// EnvironmentError covers both IOError and OSError under Python 2 and is another name for OSError
// under Python 3. Ask only while an error is pending.
bool file_error_pending() { return PyErr_ExceptionMatches(PyExc_EnvironmentError) != 0; }

// If open throws, the object was never constructed and its destructor does not run, so there is
// nothing to close.
InputFile::InputFile(const Namespace& ns, const Ref& path)
    : file_(call(ns.lookup("open"), {path.get(), str("rb").get()})) {}

InputFile::~InputFile() {
    // The error in flight, if any, stays the one reported; close's own is dropped.
    ErrorScope pending;
    // Not made through host::call, whose exception must not leave a destructor. The result is
    // declared after `pending`, so it is released before that scope ends.
    Ref closed = Ref::steal(PyObject_CallMethod(file_.get(), const_cast<char*>("close"), nullptr));
}

std::string InputFile::read(std::size_t size) const {
    Ref count = steal_checked(PyLong_FromSize_t(size));
    Ref chunk = call(attribute(file_, "read"), {count.get()});
    char* data = nullptr;
    Py_ssize_t length = 0;
    // Anything but a byte string, which a rebound open could return, raises TypeError here. The
    // explicit length keeps zero bytes inside the data.
    check_status(PyBytes_AsStringAndSize(chunk.get(), &data, &length));
    return std::string(data, static_cast<std::size_t>(length));  // copied before any Python code runs
}

namespace {

Ref os_path(const Namespace& ns) { return attribute(ns.lookup("os"), "path"); }

}  // namespace

// The host's join rules apply: an absolute `b` discards `a`.
Ref path_join(const Namespace& ns, const Ref& a, const Ref& b) {
    return call(attribute(os_path(ns), "join"), {a.get(), b.get()});
}

Ref path_join(const Namespace& ns, const Ref& a, const Ref& b, const Ref& c) {
    return call(attribute(os_path(ns), "join"), {a.get(), b.get(), c.get()});
}

bool path_exists(const Namespace& ns, const Ref& path) {
    return is_true(call(attribute(os_path(ns), "exists"), {path.get()}));
}

void make_dirs(const Namespace& ns, const Ref& path) {
    Ref os = ns.lookup("os");
    // Called directly so that a failure shows as a null result, with its error still pending for
    // the test below.
    if (Ref::steal(PyObject_Call(attribute(os, "makedirs").get(), tuple({path.get()}).get(), nullptr)))
        return;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw PythonError();
    {
        // Keep the maker's error while asking whether a concurrent caller
        // made the directory in the meantime; only then is the failure
        // harmless. An error of the question itself replaces it.
        ErrorScope maker_error;
        if (is_true(call(attribute(attribute(os, "path"), "isdir"), {path.get()}))) {
            maker_error.drop();
            return;
        }
    }
    // Reached when the path is not a directory, for instance when a plain file has that name. The
    // scope has closed by now, so the maker's error is pending again.
    throw PythonError();
}

Ref list_dir(const Namespace& ns, const Ref& dir) {
    return call(attribute(ns.lookup("os"), "listdir"), {dir.get()});
}

std::pair<Ref, Ref> split_ext(const Namespace& ns, const Ref& entry) {
    Ref parts = call(attribute(os_path(ns), "splitext"), {entry.get()});
    // Accepts any iterable, since a rebound splitext need not return a tuple.
    Ref fast = steal_checked(PySequence_Fast(parts.get(), "'splitext' result is not iterable"));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
    // Mirrors the errors of a two-name unpacking: one part gives "need more than 1 value to
    // unpack", none gives "need more than 0 values to unpack", and three give "too many values to
    // unpack".
    if (size != 2) {
        if (size < 2)
            PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", size, size == 1 ? "" : "s");
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack");
        throw PythonError();
    }
    return {Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), 0)),
            Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), 1))};
}

Ref path_separator(const Namespace& ns) { return attribute(ns.lookup("os"), "sep"); }

Ref alt_path_separator(const Namespace& ns) { return attribute(ns.lookup("os"), "altsep"); }

Ref drive_of(const Namespace& ns, const Ref& path) {
    return item(call(attribute(os_path(ns), "splitdrive"), {path.get()}), 0);
}

Ref argv(const Namespace& ns) { return attribute(ns.lookup("sys"), "argv"); }

void sleep(const Namespace& ns, long seconds) {
    call(attribute(ns.lookup("time"), "sleep"), {integer(seconds).get()});
}

// An unreadable picture is no error here: imread reports it by returning None, which the caller
// has to test for.
Ref image_read(const Namespace& ns, const Ref& path) {
    return call(attribute(ns.lookup("cv2"), "imread"), {compat::codec_path(path).get()});
}

bool image_write_jpeg(const Namespace& ns, const Ref& path, const Ref& image, long quality) {
    Ref cv2 = ns.lookup("cv2");
    Ref quality_id = to_int(attribute(cv2, "IMWRITE_JPEG_QUALITY"));
    // imwrite takes its options as a flat run of id and value, so the id must come first.
    Ref params = list({quality_id.get(), integer(quality).get()});
    Ref file = compat::codec_path(path);
    // False means the codec reported failure without raising, so the caller must look at the
    // result as well as catch errors.
    return is_true(call(attribute(cv2, "imwrite"), {file.get(), image.get(), params.get()}));
}

Ref array_shape(const Namespace& ns, const Ref& array) {
    return call(attribute(ns.lookup("np"), "shape"), {array.get()});
}

// Rows come before columns. Bounds 10:50 and 20:80 on a 100x100x3 image give 40x60x3, and a row
// end of 120 is clamped to 100. A negative bound is not clamped to zero but counts from the end: a
// row begin of -5 starts at row 95. The third slice requires a channel axis, so a two-dimensional
// array raises IndexError.
Ref crop_view(const Ref& image, const Ref& row_begin, const Ref& row_end, const Ref& col_begin,
              const Ref& col_end) {
    Ref rows = steal_checked(PySlice_New(row_begin.get(), row_end.get(), nullptr));
    Ref cols = steal_checked(PySlice_New(col_begin.get(), col_end.get(), nullptr));
    Ref channels = steal_checked(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = tuple({rows.get(), cols.get(), channels.get()});
    return steal_checked(PyObject_GetItem(image.get(), key.get()));
}

Ref find_all(const Ref& element, const char* tag) {
    return call(attribute(element, "findall"), {str(tag).get()});
}

// An element without such a child gives None, not an error.
Ref find(const Ref& element, const char* tag) { return call(attribute(element, "find"), {str(tag).get()}); }

// None for an element with no text. Passing on the None of a failed find raises AttributeError
// here.
Ref text_of(const Ref& element) { return attribute(element, "text"); }

}  // namespace mirelkast::host
