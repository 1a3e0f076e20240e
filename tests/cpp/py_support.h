// Small helpers for tests that drive the interpreter from C++.
#pragma once

#include "module/ref.h"

#include <gtest/gtest.h>

#include <string>

namespace mirelkast::testing {

// Runs Python statements in `globals`; fails the test on an error.
inline void run(const char* code, PyObject* globals) {
    Ref result = Ref::steal(PyRun_String(code, Py_file_input, globals, globals));
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python code failed: " << code;
    }
}

// A fresh namespace dict with __builtins__, as a module would have.
inline Ref fresh_globals() {
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    return globals;
}

inline PyObject* builtins_module() { return PyImport_AddModule("__builtin__"); }

// The pending error's type name and message, cleared.
inline std::string take_error() {
    if (!PyErr_Occurred()) return "no error";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    Ref text = Ref::steal(PyObject_Str(v.get()));
    return std::string(reinterpret_cast<PyTypeObject*>(t.get())->tp_name) + ": " +
           (text ? PyString_AsString(text.get()) : "?");
}

inline std::string as_string(PyObject* value) {
    Ref text = Ref::steal(PyObject_Str(value));
    return text ? PyString_AsString(text.get()) : "?";
}

}  // namespace mirelkast::testing
