// mirelkast-export DATASET [OUT] [options]: the crops of a whole dataset on
// several cores. The program embeds the interpreter with the module built
// in, and runs its driver, the package mirelkast_export
// (cli/mirelkast_export/, compiled into the program and imported from that
// copy), with its own path, which the driver needs to start workers: the same
// program in worker mode.
#include "cli/codec_module.h"
#include "cli/embedding.h"
#include "cli/program.h"
#include "module/interpreter.h"
#include "module/host_services.h"
#include "module/mirelkast.h"

#include "embedded_package_source.h"  // generated: embedded_package_source[]
#include "export_package_sources.h"   // generated: export_package_sources[]
#include "export_package_code.h"      // generated: export_package_code[]

#include <climits>
#include <string>

namespace {

using namespace mirelkast;

// Serves the package's modules from the sources and code compiled in, ahead
// of any installed copy (cli/embedded_package.py).
void install_package() {
    const char* importer = reinterpret_cast<const char*>(embedded_package_source);
    Ref code = steal_checked(Py_CompileString(importer, "embedded_package.py", Py_file_input));
    Ref globals = steal_checked(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw PythonError();
    steal_checked(embedding::evaluate(code.get(), globals.get()));
    Ref sources = steal_checked(PyDict_New());
    for (const EmbeddedModule* module = export_package_sources; module->name; ++module) {
        Ref source = steal_checked(PyBytes_FromString(reinterpret_cast<const char*>(module->source)));
        if (PyDict_SetItemString(sources.get(), module->name, source.get()) < 0) throw PythonError();
    }
    Ref codes = steal_checked(PyDict_New());
    for (const EmbeddedCode* module = export_package_code; module->name; ++module) {
        Ref code = steal_checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(module->code),
                                                           static_cast<Py_ssize_t>(module->size)));
        if (PyDict_SetItemString(codes.get(), module->name, code.get()) < 0) throw PythonError();
    }
    Ref install = steal_checked(PyMapping_GetItemString(globals.get(), const_cast<char*>("install")));
    host::call(install, {sources.get(), host::str("<mirelkast-export>").get(), codes.get()});
}

int run_driver(const std::string& self) {
    install_package();
    Ref driver = steal_checked(PyImport_ImportModule("mirelkast_export.main"));
    Ref main = host::attribute(driver, "main");
    Ref path = steal_checked(compat::new_path_text(self.c_str()));
    Ref status = host::call(main, {path.get()});
    long value = PyLong_AsLong(status.get());
    if (value == -1 && PyErr_Occurred()) throw PythonError();
    return value < 0 || value > INT_MAX ? 1 : static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Built in, `import mirelkast` finds this copy before any file of that
    // name, in the program and in every worker.
    PyImport_AppendInittab(const_cast<char*>("mirelkast"), MIRELKAST_MODULE_ENTRY);
    // A fault in any of its processes (workers are this program too) says
    // where it was, before the interpreter is up and after it has ended.
    program::install_fault_handler("mirelkast-export");
    // The program's own JPEG work (cli/codec_module.cpp), for its workers.
    PyImport_AppendInittab(const_cast<char*>("_mirelkast_codec"), codec::codec_module_entry);
    std::string self = program::own_executable(argv[0]).string();
    return program::run_program(argc, argv, [&] { return run_driver(self); });
}
