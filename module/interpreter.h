// The compatibility layer: what differs between the interpreters the module
// is built for, CPython 2.7 and CPython 3, named once. Every other file of
// the module is written against these names; this is the one place of the
// module that asks which interpreter it is (the module entry in
// module/mirelkast.cpp is the other spot; the programs' embedding has its
// own, cli/embedding.h).
//
// The concepts: a text (the interpreter's native string: str), an integer
// and the host's int(), the built-ins module, the level of an absolute
// import, how a keyword compares with a parameter name and how a dict is
// searched for one, what a console line writes, the kinds of path string and
// their conversions, and the made-up frame of a traceback entry.
#pragma once

#include "module/ref.h"

#include <frameobject.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace mirelkast::compat {

#if PY_MAJOR_VERSION >= 3

constexpr const char* builtins_module = "builtins";
constexpr int absolute_import_level = 0;

inline PyObject* new_text(const char* text) { return PyUnicode_FromString(text); }
inline PyObject* new_integer(long value) { return PyLong_FromLong(value); }
inline PyObject* new_index(Py_ssize_t value) { return PyLong_FromSsize_t(value); }
inline PyObject* to_integer(PyObject* value) { return PyNumber_Long(value); }

// A string the host's path functions take as a name, for the label checks.
inline bool is_path_text(PyObject* value) { return PyUnicode_Check(value); }

// Keywords are str: the interpreter refuses any other key before the call.
inline bool is_keyword_text(PyObject* key) { return PyUnicode_Check(key); }
// 1 when a str keyword is the parameter `name`, 0 when not, -1 on error. A
// str subclass compares by its own __eq__, as the interpreter's binding does.
inline int keyword_is(PyObject* key, const char* name) {
    Ref other = Ref::steal(PyUnicode_FromString(name));
    return other ? PyObject_RichCompareBool(key, other.get(), Py_EQ) : -1;
}
// A text as UTF-8 bytes, for messages.
inline PyObject* utf8_bytes(PyObject* text) { return PyUnicode_AsUTF8String(text); }

// Paths are str, in the file system's encoding with its escapes, as the
// host's os functions give and take them: nothing to convert.
inline Ref same_kind(const Ref& /*model*/, const Ref& text) { return text.copy(); }

// A path as the codec takes it. OpenCV turns a str path into UTF-8 itself,
// and crashes on one that has none: a file name that is not valid UTF-8,
// which the host's os functions give with surrogate escapes. Such a path
// goes to it as the file system's bytes, the name of the very same file;
// any other path as it is.
inline Ref codec_path(const Ref& path) {
    if (!PyUnicode_Check(path.get()) || PyUnicode_AsUTF8AndSize(path.get(), nullptr)) return path.copy();
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError();
    PyErr_Clear();
    return steal_checked(PyUnicode_EncodeFSDefault(path.get()));
}
inline Ref native_bytes(const Ref& text) { return text.copy(); }
// A path as the system's calls take it: a str in the file system's
// encoding with its escapes (as os.fsencode gives it), bytes as they are.
inline Ref system_path(PyObject* path) {
    if (PyUnicode_Check(path)) return steal_checked(PyUnicode_EncodeFSDefault(path));
    return Ref::borrow(path);
}
// A path of the system's (a program's own), as the host's os functions
// give it: decoded with the file system's encoding and its escapes, so a
// name that is not valid UTF-8 still names the same file.
inline PyObject* new_path_text(const char* path) { return PyUnicode_DecodeFSDefault(path); }
inline bool needs_wide_format(std::initializer_list<PyObject*> /*values*/) { return false; }
inline Ref wide_text(PyObject* value) { return Ref::borrow(value); }

// print(value): str(value) and a line feed on sys.stdout, no soft space.
// RuntimeError "lost sys.stdout" when it is missing or None.
inline PyObject* console_stream() {
    PyObject* out = PySys_GetObject("stdout");
    return out == Py_None ? nullptr : out;
}
inline Ref console_form(const Ref& line, PyObject* /*out*/) { return line.copy(); }
inline bool take_soft_space(PyObject* /*out*/) { return false; }
inline void clear_soft_space(PyObject* /*out*/) {}

// The built-for and the running version, major and minor in full.
inline bool same_version(const char* running, char* shown, std::size_t size) {
    int major = 0, minor = 0;
    bool parsed = std::sscanf(running, "%d.%d", &major, &minor) == 2;
    std::snprintf(shown, size, "%d.%d", major, minor);
    return parsed && major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

// The value of `dict[key]`, borrowed, or NULL: with the error set when the
// search failed (a key's __eq__ raised), without one when there is no such key.
inline PyObject* dict_item(PyObject* dict, PyObject* key) { return PyDict_GetItemWithError(dict, key); }

#else

constexpr const char* builtins_module = "__builtin__";
constexpr int absolute_import_level = -1;  // the import statement's own: relative first, then absolute

inline PyObject* new_text(const char* text) { return PyString_FromString(text); }
inline PyObject* new_integer(long value) { return PyInt_FromLong(value); }
inline PyObject* new_index(Py_ssize_t value) { return PyInt_FromSsize_t(value); }
inline PyObject* to_integer(PyObject* value) { return PyNumber_Int(value); }

inline bool is_path_text(PyObject* value) { return PyString_Check(value) || PyUnicode_Check(value); }

inline bool is_keyword_text(PyObject* key) { return PyString_Check(key) || PyUnicode_Check(key); }
// Byte strings are compared whole, length included: 'name\0zz' is no
// `name`. Unicode keywords compare by their own __eq__.
inline int keyword_is(PyObject* key, const char* name) {
    if (PyString_Check(key)) {
        std::size_t size = static_cast<std::size_t>(PyString_GET_SIZE(key));
        return size == std::strlen(name) && std::memcmp(PyString_AS_STRING(key), name, size) == 0;
    }
    Ref other = Ref::steal(PyString_FromString(name));
    return other ? PyObject_RichCompareBool(key, other.get(), Py_EQ) : -1;
}
// A text as UTF-8 bytes (a byte string as it is), for messages.
inline PyObject* utf8_bytes(PyObject* text) {
    if (PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);
    Py_INCREF(text);
    return text;
}

// The file system's encoding. Python 2 reports ASCII under a C locale, where
// no non-ASCII name could exist at all, while POSIX file systems take any
// bytes: UTF-8 is then the encoding the rest of the system shows.
inline const char* file_system_encoding() {
    const char* encoding = Py_FileSystemDefaultEncoding;
    if (!encoding) return "utf-8";
    Ref codec = steal_checked(PyCodec_Encoder(encoding));
    Ref ascii = steal_checked(PyCodec_Encoder("ascii"));
    return codec.get() == ascii.get() ? "utf-8" : encoding;
}

inline Ref decoded(PyObject* bytes, const char* errors) {
    return steal_checked(
        PyUnicode_Decode(PyString_AS_STRING(bytes), PyString_GET_SIZE(bytes), file_system_encoding(), errors));
}

// Byte-string and unicode paths alike go to the codec as they are.
inline Ref codec_path(const Ref& path) { return path.copy(); }

// A path of the system's: a byte string, as os functions give it.
inline PyObject* new_path_text(const char* path) { return PyString_FromString(path); }

// A unicode text in the file system's encoding; anything else unchanged.
inline Ref native_bytes(const Ref& text) {
    if (!PyUnicode_Check(text.get())) return text.copy();
    return steal_checked(PyUnicode_AsEncodedString(text.get(), file_system_encoding(), "strict"));
}
// A path as the system's calls take it: a byte string as it is, a unicode
// text in the file system's encoding.
inline Ref system_path(PyObject* path) { return native_bytes(Ref::borrow(path)); }

// A unicode text under a byte-string model encoded, and a byte string under
// a unicode model decoded, in the file system's encoding.
inline Ref same_kind(const Ref& model, const Ref& text) {
    if (PyString_Check(model.get())) return native_bytes(text);
    if (PyUnicode_Check(model.get()) && PyString_Check(text.get())) return decoded(text.get(), "strict");
    return text.copy();
}

// A byte-string format cannot take a non-ASCII unicode value: it encodes
// its result in ASCII.
inline bool needs_wide_format(std::initializer_list<PyObject*> values) {
    for (PyObject* value : values) {
        if (!PyUnicode_Check(value)) continue;
        const Py_UNICODE* text = PyUnicode_AS_UNICODE(value);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_SIZE(value); i < n; ++i)
            if (text[i] > 127) return true;
    }
    return false;
}
// A value for a unicode format: byte strings decoded, undecodable bytes replaced.
inline Ref wide_text(PyObject* value) {
    return PyString_Check(value) ? decoded(value, "replace") : Ref::borrow(value);
}

// The print statement: RuntimeError "lost sys.stdout" only when it is missing.
inline PyObject* console_stream() { return PySys_GetObject(const_cast<char*>("stdout")); }
// The print statement fails on a non-ASCII unicode line for a file with no
// encoding of its own (a pipe, a plain file): such a line goes in the file
// system's encoding there; everywhere else it is written as the statement
// writes it.
inline Ref console_form(const Ref& line, PyObject* out) {
    if (!PyUnicode_Check(line.get()) || !PyFile_Check(out)) return line.copy();
    Ref encoding = steal_checked(PyObject_GetAttrString(out, "encoding"));
    return encoding.is_none() ? native_bytes(line) : line.copy();
}
inline bool take_soft_space(PyObject* out) { return PyFile_SoftSpace(out, 0) != 0; }
inline void clear_soft_space(PyObject* out) { PyFile_SoftSpace(out, 0); }

// Characters 0 and 2 of the running version against the built-for version.
inline bool same_version(const char* running, char* shown, std::size_t size) {
    std::snprintf(shown, size, "%.3s", running);
    char built_for[4];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return built_for[0] == shown[0] && built_for[2] == shown[2];
}

// Python 2's PyDict_GetItem drops a failed search's error: the search is
// made first by PyDict_Contains, which reports it (and never calls a dict
// subclass's __missing__). A key that a comparison removed in between is
// absent.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
    int found = PyDict_Contains(dict, key);
    return found == 1 ? PyDict_GetItem(dict, key) : nullptr;
}

#endif

// dict[name] for a name given as C text, as dict_item does it.
inline PyObject* dict_item(PyObject* dict, const char* name) {
    Ref key = Ref::steal(new_text(name));
    return key ? dict_item(dict, key.get()) : nullptr;
}

// A made-up frame for a traceback entry: named `function`, at file:line,
// running against `globals`; NULL with the error set when it cannot be made.
// From 3.11 on frames are opaque, and a frame that ran nothing shows its
// code's first line, which is made with the same number.
inline Ref traceback_frame(const char* function, const char* file, int line, PyObject* globals) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
    if (!code) return code;
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
#if PY_VERSION_HEX < 0x030B0000
    if (frame) reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
#endif
    return frame;
}

}  // namespace mirelkast::compat
