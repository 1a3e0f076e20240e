// The boundary between Python callers and the function bodies: argument
// binding with the host's TypeError messages, and the traceback entry that
// marks an error leaving a function with the function's name.
#pragma once

#include "module/ref.h"

#include <array>

namespace mirelkast::shell {

// Binds a call's positional tuple and keyword dict (may be NULL) to
// `count` required parameters, writing borrowed-then-owned objects into
// `values`, unchanged. The rules, which every message below depends on:
//  1. without keywords the positional count must equal the parameter count;
//  2. with keywords at most that many positionals; the remaining parameters
//     are taken, in order, from the keywords of their own names, and the
//     first one missing fails with the count message, giving its position;
//  3. when the dict holds more keywords than step 2 took, each keyword in
//     the dict's own iteration order is checked and the first faulty one
//     decides: a parameter already bound positionally, a non-string key, or
//     a name that no parameter has.
// Failures are TypeError, raised as PythonError.
void bind_arguments(const char* function, const char* const* params, Py_ssize_t count, PyObject* args,
                    PyObject* kwds, Ref* values);

template <std::size_t N>
std::array<Ref, N> bind_arguments(const char* function, const std::array<const char*, N>& params,
                                  PyObject* args, PyObject* kwds) {
    std::array<Ref, N> values;
    bind_arguments(function, params.data(), static_cast<Py_ssize_t>(N), args, kwds, values.data());
    return values;
}

// Adds a traceback entry to the pending error: a frame named `function` at
// file:line, whose globals are `globals` (a dict the caller owns).
void add_traceback(const char* function, const char* file, int line, PyObject* globals);

// Runs `body` (returning a Ref) and hands its result to the interpreter. Any
// error leaving it gets one traceback entry and the call returns NULL; no C++
// exception crosses into the interpreter.
template <class Body>
PyObject* call_boundary(const char* function, const char* file, int line, PyObject* globals, Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_exception();
    }
    add_traceback(function, file, line, globals);
    return nullptr;
}

}  // namespace mirelkast::shell
