// Runs the C++ tests inside one embedded interpreter of the project
// environment, so cv2 and numpy import as they do for the module.
#include "cli/embedding.h"
#include "cli/program.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    mirelkast::program::quiet_blas_threads();  // as the programs do: no BLAS pool spinning beside the tests
    mirelkast::embedding::start_embedded(MIRELKAST_PYTHON, 0, nullptr);
    int result = RUN_ALL_TESTS();
    Py_Finalize();
    return result;
}
