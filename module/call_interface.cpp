#include "module/call_interface.h"

#include "module/interpreter.h"

namespace mirelkast::shell {

namespace {

[[noreturn]] void raise_count_error(const char* function, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function,
                 "exactly", count, count == 1 ? "" : "s", given);
    throw PythonError();
}

// A keyword's text for messages, as UTF-8 bytes.
Ref keyword_text(PyObject* key) { return steal_checked(compat::utf8_bytes(key)); }

// The index of the parameter a string keyword names, or -1.
Py_ssize_t parameter_index(PyObject* key, const char* const* params, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i)
        if (check_status(compat::keyword_is(key, params[i])) == 1) return i;
    return -1;
}

void check_keywords(const char* function, const char* const* params, Py_ssize_t count, Py_ssize_t positional,
                    PyObject* kwds) {
    // Comparing a unicode keyword can run Python code (a subclass's __eq__)
    // that changes the caller's dict, or any container it can find holding
    // the key. So the keys are taken first, in the dict's own iteration
    // order, into a tuple, which no Python code can change; and each key is
    // owned while it is checked.
    Ref keys = steal_checked(PyDict_Keys(kwds));
    Ref snapshot = steal_checked(PyList_AsTuple(keys.get()));
    keys = Ref();
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(snapshot.get()); i < n; ++i) {
        Ref key = Ref::borrow(PyTuple_GET_ITEM(snapshot.get(), i));
        if (!compat::is_keyword_text(key.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            throw PythonError();
        }
        Py_ssize_t index = parameter_index(key.get(), params, count);
        if (index >= positional) continue;  // taken by keyword in step 2: nothing new
        Ref text = keyword_text(key.get());
        if (index >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", function,
                         PyBytes_AS_STRING(text.get()));
        else
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'", function,
                         PyBytes_AS_STRING(text.get()));
        throw PythonError();
    }
}

}  // namespace

void bind_arguments(const char* function, const char* const* params, Py_ssize_t count, PyObject* args,
                    PyObject* kwds, Ref* values) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (!kwds) {
        if (positional != count) raise_count_error(function, count, positional);
        for (Py_ssize_t i = 0; i < count; ++i) values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
        return;
    }
    if (positional > count) raise_count_error(function, count, positional);
    for (Py_ssize_t i = 0; i < positional; ++i) values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = positional; i < count; ++i) {
        // A search that fails (a keyword's own __eq__ raising) propagates,
        // as it does for a Python function.
        PyObject* value = compat::dict_item(kwds, params[i]);
        if (!value && PyErr_Occurred()) throw PythonError();
        // The number given is the count of parameters bound before the missing one.
        if (!value) raise_count_error(function, count, i);
        values[i] = Ref::borrow(value);
        ++taken;
    }
    if (PyDict_Size(kwds) > taken) check_keywords(function, params, count, positional, kwds);
}

void add_traceback(const char* function, const char* file, int line, PyObject* globals) {
    Ref frame;
    {
        // Building the frame must not run with the error pending; when it
        // fails there is no entry, the caller's error matters more.
        ErrorScope pending;
        frame = compat::traceback_frame(function, file, line, globals);
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace mirelkast::shell
