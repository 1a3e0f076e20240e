// Runs the C++ tests inside one embedded interpreter of the project
// environment, so cv2 and numpy import as they do for the module.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static char program[] = MIRELKAST_PYTHON;
    Py_SetProgramName(program);
    Py_InitializeEx(0);
    int result = RUN_ALL_TESTS();
    Py_Finalize();
    return result;
}
