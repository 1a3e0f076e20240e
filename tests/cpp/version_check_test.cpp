/*
 * Checks that check_version warns when the version string it is given differs from the Python it
 * was compiled for, and that it returns -1 once that warning is turned into an error.
 * warnings_during records warnings on the Python side, calls the check in between, and returns the
 * recorded text or, if there is one, the error. Python 2 and Python 3 builds compare by different
 * rules, so the tests for one skip themselves under the other.
 */
#include "module/mirelkast.h"

#include "py_support.h"

#include <gtest/gtest.h>

#include <string>

namespace mirelkast {
namespace {

// Catches the warnings issued while `body` runs, under the given filter action.
template <class Body>
std::string warnings_during(const char* action, Body body, int* status) {
    Ref globals = testing::fresh_globals();
    // The context manager is entered and left by hand because the C++ body has to run between two
    // pieces of Python. simplefilter comes after __enter__, so that __exit__ undoes it along with
    // the recording.
    std::string setup = std::string(
                            "import warnings\n"
                            "catcher = warnings.catch_warnings(record=True)\n"
                            "caught = catcher.__enter__()\n"
                            "warnings.simplefilter('") +
                        action + "')\n";
    testing::run(setup.c_str(), globals.get());
    *status = body();
    // Taken before the next run(), as Python code must not start with an exception pending.
    std::string error = PyErr_Occurred() ? testing::take_error() : "";
    // Without warnings the join gives an empty text, which is what the tests expect for matching
    // versions. Two warnings would show up with a bar between them.
    testing::run("catcher.__exit__(None, None, None)\n"
                 "text = '|'.join('%s: %s' % (w.category.__name__, w.message) for w in caught)\n",
                 globals.get());
    return error.empty() ? testing::as_string(PyDict_GetItemString(globals.get(), "text")) : error;
}

TEST(VersionCheck, ComparesMajorAndMinorCharactersOfTheRunningVersion) {
    if (PY_MAJOR_VERSION >= 3) GTEST_SKIP() << "Python 2 only: Python 3 compares the numbers in full";
    int status = 0;
    EXPECT_EQ(warnings_during("always", [] { return check_version("2.7.18 (default)"); }, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings_during("always", [] { return check_version("2.7"); }, &status), "");
    EXPECT_EQ(warnings_during("always", [] { return check_version("2.6.9 (r269)"); }, &status),
              "RuntimeWarning: compiletime version 2.7 of module 'mirelkast' does not match runtime version 2.6");
    EXPECT_EQ(status, 0);
    // Only characters 0 and 2 are compared: "2-7" passes, "3.7" does not.
    EXPECT_EQ(warnings_during("always", [] { return check_version("2-7.1"); }, &status), "");
    EXPECT_NE(warnings_during("always", [] { return check_version("3.7.1"); }, &status), "");
}

TEST(VersionCheck, ComparesMajorAndMinorNumbersInFullUnderPython3) {
    if (PY_MAJOR_VERSION < 3) GTEST_SKIP() << "Python 3 only: Python 2 compares two characters";
    std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::string warning = "RuntimeWarning: compiletime version " + built +
                          " of module 'mirelkast' does not match runtime version ";
    int status = 0;
    // Static, so the lambdas can read it without a capture. They call c_str() at the time of the
    // check and so see the value assigned last.
    static std::string running;
    running = built + ".1 (main, Dec  7 2023)";
    EXPECT_EQ(warnings_during("always", [] { return check_version(running.c_str()); }, &status), "");
    EXPECT_EQ(status, 0);
    // Two characters would take 3.1 for 3.12, and 3.12 for 3.1.
    for (const char* other : {"3.1.2", "3.100.0", "2.7.18", "4.12.0"}) {
        running = other;
        // Cuts the last number off, since the warning names only major and minor: "3.100.0"
        // becomes "3.100".
        std::string shown = running.substr(0, running.rfind('.'));
        EXPECT_EQ(warnings_during("always", [] { return check_version(running.c_str()); }, &status),
                  warning + shown)
            << other;
        EXPECT_EQ(status, 0);
    }
}

TEST(VersionCheck, AWarningTurnedIntoAnErrorFailsTheCheck) {
    int status = 0;
    // The "error" filter makes the warning an exception, which check_version leaves pending for
    // warnings_during to return as text. 2.6 matches neither the 2.7 nor the Python 3 builds these
    // tests cover.
    std::string error = warnings_during("error", [] { return check_version("2.6.9"); }, &status);
    EXPECT_EQ(status, -1);
    // Split at " of module" because the first half depends on the Python this was built with,
    // while the second is fixed.
    EXPECT_EQ(error.substr(0, error.find(" of module")), "RuntimeWarning: compiletime version " +
                                                             std::to_string(PY_MAJOR_VERSION) + "." +
                                                             std::to_string(PY_MINOR_VERSION));
    EXPECT_EQ(error.substr(error.find(" of module")),
              " of module 'mirelkast' does not match runtime version 2.6");
}

}  // namespace
}  // namespace mirelkast
