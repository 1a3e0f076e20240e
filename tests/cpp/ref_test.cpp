/*
 * Pins down who owns a reference as a Ref is made, moved and assigned, how C API failures turn
 * into PythonError and back into Python errors, and how ErrorScope sets a pending error aside.
 * Objects are compared by address and by reference count. The pending error is state shared by the
 * whole interpreter: tests set it, let the code act, and take it out again so that the next step
 * starts with none.
 */
#include "module/ref.h"

#include "module/interpreter.h"
#include "py_support.h"

#include <gtest/gtest.h>

#include <new>
#include <utility>

namespace mirelkast {
namespace {

PyObject* host_text(const char* text) { return compat::new_text(text); }

TEST(Ref, StealBorrowAndReleaseNameTheOwnership) {
    PyObject* raw = host_text("owned by the test");
    // Later counts are compared with this value, so the test does not depend on the count a new
    // text starts with.
    Py_ssize_t start = Py_REFCNT(raw);
    {
        Ref borrowed = Ref::borrow(raw);
        EXPECT_EQ(Py_REFCNT(raw), start + 1);
        Ref second = borrowed.copy();
        EXPECT_EQ(Py_REFCNT(raw), start + 2);
    }
    EXPECT_EQ(Py_REFCNT(raw), start);
    Ref stolen = Ref::steal(raw);  // takes over the test's reference
    // release() gives the reference back without lowering the count, so the test owns it again and
    // must drop it below.
    PyObject* back = stolen.release();
    EXPECT_FALSE(stolen);
    EXPECT_EQ(back, raw);
    EXPECT_EQ(Py_REFCNT(raw), start);
    Py_DECREF(back);
}

TEST(Ref, MovesEmptyTheSourceAndSelfMoveKeepsTheObject) {
    Ref a = Ref::steal(host_text("a"));
    PyObject* raw = a.get();
    Ref b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // Going through an alias makes source and target the same Ref without the literal self-move
    // that compilers warn about. An assignment that dropped its old object first would free the
    // very object it is about to install.
    Ref& alias = b;
    b = std::move(alias);
    EXPECT_EQ(b.get(), raw);
}

TEST(Ref, AssignmentInstallsTheNewObjectBeforeDroppingTheOld) {
    // The old object's __del__ looks at the Ref being assigned: it must
    // already see the new object, never a dangling one.
    Ref globals = testing::fresh_globals();
    testing::run(
        "seen = []\n"
        "class Watch(object):\n"
        "    def __del__(self):\n"
        "        seen.append(probe())\n",
        globals.get());
    // Static, so that the lambda below can use it without a capture; a lambda with captures would
    // not convert to the plain function pointer that PyMethodDef needs.
    static Ref* target = nullptr;
    // The function object keeps a pointer to this definition, which must therefore outlive it.
    static PyMethodDef probe_def = {
        "probe", [](PyObject*, PyObject*) -> PyObject* { return target->copy().release(); }, METH_NOARGS, nullptr};
    Ref probe = steal_checked(PyCFunction_New(&probe_def, nullptr));
    PyDict_SetItemString(globals.get(), "probe", probe.get());

    // watched holds the only reference to the instance, so the assignment below drops the last one
    // and __del__ runs in the middle of it.
    Ref watched = steal_checked(PyRun_String("Watch()", Py_eval_input, globals.get(), globals.get()));
    target = &watched;
    Ref replacement = Ref::steal(host_text("replacement"));
    PyObject* raw = replacement.get();
    watched = std::move(replacement);
    target = nullptr;
    PyObject* seen = PyDict_GetItemString(globals.get(), "seen");
    ASSERT_EQ(PyList_Size(seen), 1);
    EXPECT_EQ(PyList_GET_ITEM(seen, 0), raw);
}

TEST(Ref, CheckersThrowOnTheInterpretersErrorValues) {
    PyErr_SetString(PyExc_ValueError, "boom");
    EXPECT_THROW(steal_checked(nullptr), PythonError);
    EXPECT_EQ(testing::take_error(), "ValueError: boom");
    // take_error has just cleared the error, so -1 alone makes check_status throw, while
    // check_size below lets the same value through.
    EXPECT_THROW(check_status(-1), PythonError);
    EXPECT_EQ(check_status(0), 0);
    EXPECT_EQ(check_size(-1), -1);  // -1 without an error is a size
}

TEST(Boundary, EachCppExceptionBecomesThePythonErrorItStandsFor) {
    auto translated = [](auto raise) {
        try {
            raise();
        } catch (...) {
            // Takes no argument and works from the exception being handled, so it has to be called
            // inside the catch block.
            set_error_from_exception();
        }
        return testing::take_error();
    };
    EXPECT_EQ(translated([] {
                  PyErr_SetString(PyExc_KeyError, "set before");
                  throw PythonError();
              }),
              "KeyError: 'set before'");
    EXPECT_EQ(translated([] { throw std::bad_alloc(); }), "MemoryError: ");
    EXPECT_EQ(translated([] { throw 7; }), "RuntimeError: unexpected C++ exception");
}

TEST(ErrorScope, PutsTheHeldErrorBackInPlaceOfANewerOne) {
    PyErr_SetString(PyExc_ValueError, "held");
    {
        ErrorScope held;
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_SetString(PyExc_KeyError, "newer");
    }
    EXPECT_EQ(testing::take_error(), "ValueError: held");
    {
        ErrorScope nothing_pending;
        // The scope found nothing to hold, and putting that back clears this newer error.
        PyErr_SetString(PyExc_KeyError, "newer");
    }
    EXPECT_EQ(testing::take_error(), "no error");
}

TEST(ErrorScope, LeftByAnExceptionOrDroppedItKeepsTheNewerError) {
    PyErr_SetString(PyExc_ValueError, "held");
    try {
        ErrorScope held;
        PyErr_SetString(PyExc_KeyError, "in flight");
        // When the scope is left by an exception, the newer error belongs to that exception.
        // Restoring the held one would report the wrong cause.
        throw PythonError();
    } catch (PythonError&) {
    }
    EXPECT_EQ(testing::take_error(), "KeyError: 'in flight'");
    PyErr_SetString(PyExc_ValueError, "held");
    {
        ErrorScope held;
        held.drop();
    }
    EXPECT_EQ(testing::take_error(), "no error");
}

TEST(ErrorScope, TakesTheHeldExceptionNormalised) {
    // The error is set with the bare integer 3 as its value. take_value must turn that into a
    // SystemExit instance whose code is 3, and leave the scope nothing to put back.
    PyErr_SetObject(PyExc_SystemExit, Ref::steal(compat::new_integer(3)).get());
    Ref value;
    {
        ErrorScope held;
        value = held.take_value();
    }
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_TRUE(PyObject_IsInstance(value.get(), PyExc_SystemExit) == 1);
    EXPECT_EQ(testing::as_string(Ref::steal(PyObject_GetAttrString(value.get(), "code")).get()), "3");
}

}  // namespace
}  // namespace mirelkast
