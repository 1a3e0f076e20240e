// Small helpers for tests that drive the interpreter from C++.
#pragma once

#include "module/interpreter.h"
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

inline PyObject* builtins_module() { return PyImport_AddModule(compat::builtins_module); }

// str(value) as UTF-8.
inline std::string as_string(PyObject* value) {
    Ref text = Ref::steal(PyObject_Str(value));
    Ref bytes = text ? Ref::steal(compat::utf8_bytes(text.get())) : Ref();
    if (!bytes) PyErr_Clear();
    return bytes ? PyBytes_AS_STRING(bytes.get()) : "?";
}

// The pending error's type name (without its module) and message, cleared.
inline std::string take_error() {
    if (!PyErr_Occurred()) return "no error";
    Ref value = ErrorScope().take_value();
    std::string name = Py_TYPE(value.get())->tp_name;
    return name.substr(name.rfind('.') + 1) + ": " + as_string(value.get());
}

}  // namespace mirelkast::testing
