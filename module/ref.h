// Owned references to interpreter objects, the one C++ exception that
// carries a Python error, its one translation at a boundary, and the scope
// that holds a pending error aside.
//
// A Ref owns exactly one reference (or none). Ownership is named where a Ref
// is made: Ref::steal takes over a new reference, Ref::borrow adds one. Refs
// only move; release() hands the reference back to the interpreter. So no
// function has a manual decref path: unwinding after a PythonError only runs
// destructors.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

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

// The checkers every C-API call that can fail goes through. steal_checked
// takes over the new reference a call returns, once it is known not NULL.
inline Ref steal_checked(PyObject* result) {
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

// The one translation of a C++ exception into the Python error it stands
// for, called from inside a `catch (...)` at a boundary no exception may
// cross: PythonError already has its error set, bad_alloc becomes
// MemoryError, anything else RuntimeError "unexpected C++ exception".
inline void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (PythonError&) {
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
}

// Holds the pending Python error (or its absence) aside while interpreter
// calls run that must not see it, and puts it back when the scope ends, in
// place of anything those calls raised. Two ways out keep the newer state
// instead: a scope left by an exception (the error in flight is the one
// reported), and a held error that was dropped or taken.
class ErrorScope {
public:
    ErrorScope() noexcept : unwinding_(std::uncaught_exceptions()) { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorScope() {
        if (restore_ && std::uncaught_exceptions() == unwinding_) {
            PyErr_Restore(type_, value_, traceback_);
            return;
        }
        drop();
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    // The held error is not put back: the scope ends with whatever is set then.
    void drop() noexcept {
        restore_ = false;
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
    }
    // The held error's exception object, normalised and handed over (empty
    // when none was pending); nothing is put back.
    Ref take_value() noexcept {
        if (type_) PyErr_NormalizeException(&type_, &value_, &traceback_);
        Ref value = Ref::steal(value_);
        value_ = nullptr;
        drop();
        return value;
    }

private:
    int unwinding_;
    bool restore_ = true;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace mirelkast
