// Owned references to interpreter objects, and the one C++ exception that
// carries a Python error.
//
// A Ref owns exactly one reference (or none). Ownership is named where a Ref
// is made: Ref::steal takes over a new reference, Ref::borrow adds one. Refs
// only move; release() hands the reference back to the interpreter. So no
// function has a manual decref path: unwinding after a PythonError only runs
// destructors.
#pragma once

#include <Python.h>

#include <exception>

namespace mirelkast {

// Thrown when the interpreter's error indicator is set. The indicator stays
// the single source of truth; this type only unwinds the C++ stack to the
// call boundary, which adds the traceback entry and returns NULL.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "Python error set"; }
};

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            // Install the new pointer before dropping the old one: the decref
            // can run arbitrary code that may look at this Ref.
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A second owned reference to the same object.
    Ref copy() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The checkers every C-API call that can fail goes through.
inline Ref check(PyObject* result) {
    if (!result) throw PythonError();
    return Ref::steal(result);
}
inline int check_status(int status) {
    if (status == -1) throw PythonError();
    return status;
}
inline Py_ssize_t check_size(Py_ssize_t size) {
    if (size == -1 && PyErr_Occurred()) throw PythonError();
    return size;
}

}  // namespace mirelkast
