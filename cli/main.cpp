// mirelkast DATASET [OUT]: runs the module as the main program in an
// embedded interpreter, so its script entry exports DATASET (into OUT when
// given). An uncaught error prints the interpreter's traceback and exits 1.
#include "cli/program.h"
#include "module/mirelkast.h"

int main(int argc, char** argv) {
    return mirelkast::program::run_program(argc, argv, [] {
        if (!mirelkast::init_as_main()) throw mirelkast::PythonError();
        return 0;
    });
}
