// mirelkast-export DATASET [OUT] [--jobs N] [--quiet]: the crops of a whole
// dataset on several cores. The program embeds the interpreter with the
// module built in, and runs its driver (cli/export_driver.py, compiled into
// the program) with its own path, which the driver needs to start workers:
// the same program in worker mode.
#include "cli/program.h"
#include "module/host_services.h"
#include "module/interpreter.h"
#include "module/mirelkast.h"

#include "export_driver_source.h"  // generated: export_driver_source[]

#include <climits>
#include <string>

namespace {

using namespace mirelkast;

int run_driver(const std::string& self) {
    const char* source = reinterpret_cast<const char*>(export_driver_source);
    Ref code = check(Py_CompileString(source, "export_driver.py", Py_file_input));
    // The driver runs as the main program. Owned: running it may drop the
    // module from sys.modules.
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    if (!main_module) throw PythonError();
    Ref globals = Ref::borrow(PyModule_GetDict(main_module.get()));
    // The release number the build was made from (the file VERSION).
    if (PyDict_SetItemString(globals.get(), "__version__", host::str(MIRELKAST_VERSION).get()) != 0) throw PythonError();
    check(interpreter::evaluate(code.get(), globals.get()));
    Ref main = host::attribute(main_module, "main");
    Ref status = host::call(main, {host::str(self.c_str()).get()});
    long value = PyLong_AsLong(status.get());
    if (value == -1 && PyErr_Occurred()) throw PythonError();
    return value < 0 || value > INT_MAX ? 1 : static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Built in, `import mirelkast` finds this copy before any file of that
    // name, in the program and in every worker.
    PyImport_AppendInittab(const_cast<char*>("mirelkast"), MIRELKAST_MODULE_ENTRY);
    std::string self = program::own_executable(argv[0]).string();
    return program::run_program(argc, argv, [&] { return run_driver(self); });
}
