// Module initialisation, the two function objects and the script entry.
#include "module/mirelkast.h"

#include "crop_export/dataset_export.h"
#include "crop_export/object_crop.h"
#include "module/call_interface.h"
#include "module/host_services.h"

#include <cstdio>

namespace mirelkast {

namespace {

// Set at import and kept for the module's life: the namespace, the built-ins
// module its lookups fall back to, and the built-in `range`.
PyObject* module_dict = nullptr;
PyObject* builtins = nullptr;
PyObject* builtin_range = nullptr;
bool initialising_as_main = false;

constexpr const char* source_file = "mirelkast.cpp";

host::Namespace module_namespace() { return host::Namespace(module_dict, builtins); }

// Each function keeps its own parameter list; its body gets the bound
// objects unchanged, with no type checks at the boundary.
constexpr std::array<const char*, 3> cut_params = {"in_dir", "name", "out_dir"};
constexpr std::array<const char*, 1> export_bbox_params = {"in_dir"};

PyObject* cut_entry(PyObject*, PyObject* args, PyObject* kwds) {
    return shell::call_boundary("mirelkast.cut", source_file, __LINE__, module_dict, [&] {
        auto a = shell::bind_arguments("cut", cut_params, args, kwds);
        return crop::cut(module_namespace(), a[0], a[1], a[2]);
    });
}

PyObject* export_bbox_entry(PyObject*, PyObject* args, PyObject* kwds) {
    return shell::call_boundary("mirelkast.export_bbox", source_file, __LINE__, module_dict, [&] {
        auto a = shell::bind_arguments("export_bbox", export_bbox_params, args, kwds);
        return crop::export_bbox(module_namespace(), a[0]);
    });
}

PyMethodDef cut_def = {"cut", reinterpret_cast<PyCFunction>(cut_entry), METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef export_bbox_def = {"export_bbox", reinterpret_cast<PyCFunction>(export_bbox_entry),
                               METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

void bind(const char* name, Ref value) {
    check_status(PyDict_SetItemString(module_dict, name, value.get()));
}

Ref function_object(PyMethodDef* def) {
    Ref module_name = host::str("mirelkast");
    return check(PyCFunction_NewEx(def, nullptr, module_name.get()));
}

// `__import__(name, globals, globals, fromlist, -1)`, the import statement's
// own call, so the host's import rules (and any replaced __import__) apply.
Ref import(const char* name, PyObject* fromlist) {
    Ref importer = host::attribute(Ref::borrow(builtins), "__import__");
    return host::call(importer, {host::str(name).get(), module_dict, module_dict, fromlist, host::integer(-1).get()});
}

Ref import_from(const char* package, const char* name) {
    Ref fromlist = host::tuple({host::str(name).get()});
    Ref module = import(package, fromlist.get());
    Ref value = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %.230s", name);
    }
    return check(value.release());
}

// The module's statements, in order. Each step binds before the next runs,
// so a failing step leaves what was bound so far.
void run_module_body(PyObject* module) {
    if (initialising_as_main) check_status(PyObject_SetAttrString(module, "__name__", host::str("__main__").get()));

    builtin_range = PyObject_GetAttrString(builtins, "range");
    if (!builtin_range) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", "range");
        throw PythonError();
    }

    bind("os", import("os", Py_None));
    bind("sys", import("sys", Py_None));
    bind("time", import("time", Py_None));
    bind("cv2", import("cv2", Py_None));
    bind("np", import("numpy", Py_None));
    bind("etree", import_from("xml", "etree"));
    bind("ElementTree", import_from("xml.etree", "ElementTree"));
    bind("cut", function_object(&cut_def));
    bind("export_bbox", function_object(&export_bbox_def));

    // Script entry: as the main program, export the dataset named on the
    // command line (the output root rule of export_bbox reads item 2).
    host::Namespace ns = module_namespace();
    if (host::equals(ns.lookup("__name__"), "__main__")) {
        bind("in_dir", host::item(host::attribute(ns.lookup("sys"), "argv"), 1));
        host::call(ns.lookup("export_bbox"), {ns.lookup("in_dir").get()});
    }

    bind("__test__", check(PyDict_New()));
}

}  // namespace

int check_version(const char* runtime_version) {
    char built_for[4];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char running[4];
    std::snprintf(running, sizeof running, "%.3s", runtime_version);
    if (built_for[0] == running[0] && built_for[2] == running[2]) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", built_for,
                  "mirelkast", running);
    return PyErr_WarnEx(nullptr, message, 1);
}

bool init_as_main() {
    initialising_as_main = true;
    initmirelkast();
    initialising_as_main = false;
    return !PyErr_Occurred();
}

}  // namespace mirelkast

extern "C" MIRELKAST_EXPORT void initmirelkast(void) {
    using namespace mirelkast;
    // A warning turned into an error fails the import before the module exists.
    if (check_version(Py_GetVersion()) < 0) return;
    PyObject* module = Py_InitModule4("mirelkast", no_methods, nullptr, nullptr, PYTHON_API_VERSION);
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init mirelkast");
        return;
    }
    // Borrowed from sys.modules, which keeps the module (and its dict) alive.
    // Held as owned for the module's life: the function bodies run against it.
    Py_XDECREF(module_dict);
    module_dict = PyModule_GetDict(module);
    Py_INCREF(module_dict);
    builtins = PyImport_AddModule("__builtin__");  // borrowed: it lives as long as the interpreter
    try {
        if (!builtins) throw PythonError();
        check_status(PyObject_SetAttrString(module, "__builtins__", builtins));
        run_module_body(module);
        return;
    } catch (PythonError&) {
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    shell::add_traceback("init mirelkast", source_file, __LINE__, module_dict);
}
