// What differs between CPython 2.7 and CPython 3 for a program that embeds
// the interpreter, named once: how it starts, how it runs compiled code,
// what an exit code is, and how it ends after an interrupt. The module's own
// differences are in module/interpreter.h.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace mirelkast::embedding {

#if PY_MAJOR_VERSION >= 3

inline bool is_integer(PyObject* value) { return PyLong_Check(value); }

inline PyObject* evaluate(PyObject* code, PyObject* globals) { return PyEval_EvalCode(code, globals, globals); }

// Starts an embedded interpreter as the program `program` (whose prefix and
// environment it takes, as that interpreter would, PYTHONUNBUFFERED
// included), with `argv` as sys.argv, unchanged, and sys.path as the
// interpreter makes it. Ends the process with the interpreter's message
// when it cannot start.
inline void start_embedded(const char* program, int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  // the program's own command line, not the interpreter's options
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// A module built into the program, registered with PyImport_AppendInittab
// before the interpreter starts: `entry` makes the module `name` of the
// functions `methods`, each time it is imported anew.
using BuiltinResult = PyObject*;  // what a built-in module's entry returns
#define MIRELKAST_BUILTIN_MODULE(entry, name, methods)                                              \
    PyObject* entry() {                                                                             \
        static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, nullptr, -1, methods,          \
                                         nullptr, nullptr, nullptr, nullptr};                        \
        return PyModule_Create(&definition);                                                        \
    }

// Python 3 dies of the SIGINT that an uncaught KeyboardInterrupt stands for,
// so that a shell loop running the program stops too.
constexpr bool interrupt_ends_by_signal = true;

#else

inline bool is_integer(PyObject* value) { return PyInt_Check(value) || PyLong_Check(value); }

inline PyObject* evaluate(PyObject* code, PyObject* globals) {
    return PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code), globals, globals);
}

inline void start_embedded(const char* program, int argc, char** argv) {
    // Python 2 reads PYTHONUNBUFFERED in its own main, not in Py_Initialize:
    // unbuffered standard streams, as `python -u` makes them (binary ones on
    // Windows, as there).
    const char* unbuffered = Py_IgnoreEnvironmentFlag ? nullptr : std::getenv("PYTHONUNBUFFERED");
    if (unbuffered && *unbuffered) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        std::setvbuf(stdin, nullptr, _IONBF, BUFSIZ);
        std::setvbuf(stdout, nullptr, _IONBF, BUFSIZ);
        std::setvbuf(stderr, nullptr, _IONBF, BUFSIZ);
    }
    // Python 2 keeps the name's pointer for the interpreter's whole life.
    static std::string name;
    name = program;
    Py_SetProgramName(&name[0]);
    Py_Initialize();
    PySys_SetArgvEx(argc, argv, 0);
}

using BuiltinResult = void;
#define MIRELKAST_BUILTIN_MODULE(entry, name, methods) \
    void entry() { Py_InitModule(name, methods); }

// `python2` itself exits 1 after an uncaught KeyboardInterrupt.
constexpr bool interrupt_ends_by_signal = false;

#endif

}  // namespace mirelkast::embedding
