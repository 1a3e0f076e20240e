#include "module/host_services.h"

namespace mirelkast::host {

Ref Namespace::lookup(const char* name) const {
    if (PyObject* value = PyDict_GetItemString(globals_, name)) return Ref::borrow(value);
    Ref value = Ref::steal(PyObject_GetAttrString(builtins_, name));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    }
    throw PythonError();
}

Ref str(const char* text) { return check(PyString_FromString(text)); }

Ref integer(long value) { return check(PyInt_FromLong(value)); }

Ref attribute(const Ref& object, const char* name) {
    return check(PyObject_GetAttrString(object.get(), name));
}

Ref tuple(std::initializer_list<PyObject*> items) {
    Ref result = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(result.get(), i++, item);  // steals the reference just added
    }
    return result;
}

// Arguments always travel in a tuple built here: PyObject_CallMethod's format
// strings would unpack a lone tuple argument into several.
Ref call(const Ref& callable, std::initializer_list<PyObject*> args) {
    Ref packed = tuple(args);
    return check(PyObject_Call(callable.get(), packed.get(), nullptr));
}

Ref concat(const Ref& left, const Ref& right) { return check(PyNumber_Add(left.get(), right.get())); }

Py_ssize_t length(const Ref& sequence) { return check_size(PyObject_Size(sequence.get())); }

Ref item(const Ref& sequence, Py_ssize_t index) {
    Ref key = check(PyInt_FromSsize_t(index));
    return check(PyObject_GetItem(sequence.get(), key.get()));
}

bool is_true(const Ref& value) { return check_status(PyObject_IsTrue(value.get())) == 1; }

bool equals(const Ref& value, const char* text) {
    Ref other = str(text);
    return check_status(PyObject_RichCompareBool(value.get(), other.get(), Py_EQ)) == 1;
}

bool greater_than(const Ref& value, long number) {
    Ref other = integer(number);
    return check_status(PyObject_RichCompareBool(value.get(), other.get(), Py_GT)) == 1;
}

Ref to_int(const Ref& text) { return check(PyNumber_Int(text.get())); }

Ref format(const char* fmt, std::initializer_list<PyObject*> values) {
    return call(attribute(str(fmt), "format"), values);
}

namespace {

bool is_ascii_codec(const char* encoding) {
    Ref codec = check(PyCodec_Encoder(encoding));
    Ref ascii = check(PyCodec_Encoder("ascii"));
    return codec.get() == ascii.get();
}

}  // namespace

Ref file_system_text(const Ref& text) {
    if (!PyUnicode_Check(text.get())) return text.copy();
    // Python 2 reports ASCII as the file system encoding under a C locale. An
    // ASCII name can never hold such a text, while POSIX file systems take any
    // bytes: UTF-8 is then the encoding the rest of the system shows.
    const char* encoding = Py_FileSystemDefaultEncoding;
    if (!encoding || is_ascii_codec(encoding)) encoding = "utf-8";
    return check(PyUnicode_AsEncodedString(text.get(), encoding, "strict"));
}

void print_line(const Ref& value) {
    // Owned for the whole line: a write can run Python code that rebinds sys.stdout.
    Ref out = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw PythonError();
    }
    if (PyFile_SoftSpace(out.get(), 0)) check_status(PyFile_WriteString(" ", out.get()));
    check_status(PyFile_WriteObject(value.get(), out.get(), Py_PRINT_RAW));
    check_status(PyFile_WriteString("\n", out.get()));
    PyFile_SoftSpace(out.get(), 0);
}

namespace {

Ref os_path(const Namespace& ns) { return attribute(ns.lookup("os"), "path"); }

}  // namespace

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
    if (Ref::steal(PyObject_Call(attribute(os, "makedirs").get(), tuple({path.get()}).get(), nullptr)))
        return;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw PythonError();
    // Keep the maker's error while asking whether a concurrent caller made
    // the directory in the meantime; only then is the failure harmless.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref error_type = Ref::steal(type), error_value = Ref::steal(value), error_tb = Ref::steal(traceback);
    if (is_true(call(attribute(attribute(os, "path"), "isdir"), {path.get()}))) return;
    PyErr_Restore(error_type.release(), error_value.release(), error_tb.release());
    throw PythonError();
}

Ref list_dir(const Namespace& ns, const Ref& dir) {
    return call(attribute(ns.lookup("os"), "listdir"), {dir.get()});
}

std::pair<Ref, Ref> split_ext(const Namespace& ns, const Ref& entry) {
    Ref parts = call(attribute(os_path(ns), "splitext"), {entry.get()});
    Ref fast = check(PySequence_Fast(parts.get(), "'splitext' result is not iterable"));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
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

Ref image_read(const Namespace& ns, const Ref& path) {
    return call(attribute(ns.lookup("cv2"), "imread"), {path.get()});
}

bool image_write_jpeg(const Namespace& ns, const Ref& path, const Ref& image, long quality) {
    Ref cv2 = ns.lookup("cv2");
    Ref params = check(PyList_New(2));
    PyList_SET_ITEM(params.get(), 0, to_int(attribute(cv2, "IMWRITE_JPEG_QUALITY")).release());
    PyList_SET_ITEM(params.get(), 1, integer(quality).release());
    return is_true(call(attribute(cv2, "imwrite"), {path.get(), image.get(), params.get()}));
}

Ref array_shape(const Namespace& ns, const Ref& array) {
    return call(attribute(ns.lookup("np"), "shape"), {array.get()});
}

Ref crop_view(const Ref& image, const Ref& row_begin, const Ref& row_end, const Ref& col_begin,
              const Ref& col_end) {
    Ref rows = check(PySlice_New(row_begin.get(), row_end.get(), nullptr));
    Ref cols = check(PySlice_New(col_begin.get(), col_end.get(), nullptr));
    Ref channels = check(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = tuple({rows.get(), cols.get(), channels.get()});
    return check(PyObject_GetItem(image.get(), key.get()));
}

namespace {

// The entity declaration handler installed on the reader's expat parser. Its
// self is (ParseError, path). Raising from a handler stops expat at once,
// before the declared entity can be referenced, let alone expanded.
PyObject* refuse_entity_declaration(PyObject* self, PyObject* /*args*/) {
    try {
        Ref message = format("entity declaration refused: {}", {PyTuple_GET_ITEM(self, 1)});
        PyErr_SetObject(PyTuple_GET_ITEM(self, 0), message.get());
    } catch (PythonError&) {
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    return nullptr;
}

PyMethodDef refuse_entity_declaration_def = {"refuse_entity_declaration", refuse_entity_declaration,
                                             METH_VARARGS, nullptr};

}  // namespace

Ref parse_xml(const Namespace& ns, const Ref& path) {
    Ref element_tree = ns.lookup("ElementTree");
    Ref parser = call(attribute(element_tree, "XMLParser"), {});
    Ref handler_self = tuple({attribute(element_tree, "ParseError").get(), path.get()});
    Ref handler = check(PyCFunction_New(&refuse_entity_declaration_def, handler_self.get()));
    check_status(PyObject_SetAttrString(attribute(parser, "_parser").get(), "EntityDeclHandler", handler.get()));
    return call(attribute(element_tree, "parse"), {path.get(), parser.get()});
}

Ref find_all(const Ref& element, const char* tag) {
    return call(attribute(element, "findall"), {str(tag).get()});
}

Ref find(const Ref& element, const char* tag) { return call(attribute(element, "find"), {str(tag).get()}); }

Ref text_of(const Ref& element) { return attribute(element, "text"); }

}  // namespace mirelkast::host
