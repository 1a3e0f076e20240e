// Module initialisation, the two function objects and the script entry.
#include "module/mirelkast.h"

#include "crop_export/dataset_export.h"
#include "crop_export/object_crop.h"
#include "module/call_interface.h"
#include "module/host_services.h"
#include "module/interpreter.h"

#include <cstdio>

namespace mirelkast {

namespace {

constexpr const char* source_file = "mirelkast.cpp";

// What the functions of one module object run against, carried by each
// function object as its self: a tuple owning the module and the built-ins
// module that name lookups fall back to, and keeping the built-in `range`
// the module's statements looked up, which the module holds for its whole
// life (nothing reads it back). So each module object's functions use that
// module's namespace, whatever other module objects a second init makes, and
// a re-import that hands out the first module's functions again hands out
// working ones: they keep their module.
enum HomeSlot : Py_ssize_t { home_module, home_builtins, home_range };

Ref make_home(const Ref& module, const Ref& builtins, const Ref& range) {
    return host::tuple({module.get(), builtins.get(), range.get()});  // in HomeSlot order
}

// The namespace a call runs against, owned for the call's whole length.
host::Namespace namespace_of(PyObject* home) {
    return host::Namespace(Ref::borrow(PyModule_GetDict(PyTuple_GET_ITEM(home, home_module))),
                           Ref::borrow(PyTuple_GET_ITEM(home, home_builtins)));
}

// Each function keeps its own parameter list; its body gets the bound
// objects unchanged, with no type checks at the boundary.
constexpr std::array<const char*, 3> cut_params = {"in_dir", "name", "out_dir"};
constexpr std::array<const char*, 1> export_bbox_params = {"in_dir"};

PyObject* cut_entry(PyObject* home, PyObject* args, PyObject* kwds) {
    host::Namespace ns = namespace_of(home);
    return shell::call_boundary("mirelkast.cut", source_file, __LINE__, ns.globals(), [&] {
        auto a = shell::bind_arguments("cut", cut_params, args, kwds);
        return crop::cut(ns, a[0], a[1], a[2]);
    });
}

PyObject* export_bbox_entry(PyObject* home, PyObject* args, PyObject* kwds) {
    host::Namespace ns = namespace_of(home);
    return shell::call_boundary("mirelkast.export_bbox", source_file, __LINE__, ns.globals(), [&] {
        auto a = shell::bind_arguments("export_bbox", export_bbox_params, args, kwds);
        return crop::export_bbox(ns, a[0]);
    });
}

PyMethodDef cut_def = {"cut", reinterpret_cast<PyCFunction>(cut_entry), METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef export_bbox_def = {"export_bbox", reinterpret_cast<PyCFunction>(export_bbox_entry),
                               METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The module being initialised: its namespace and what its statements need.
struct Init {
    Ref module;
    Ref globals;
    Ref builtins;
    bool as_main;  // `__name__` is "__main__" during the statements: the script entry runs

    void bind(const char* name, const Ref& value) const {
        check_status(PyDict_SetItemString(globals.get(), name, value.get()));
    }

    // `__import__(name, globals, globals, fromlist, level)`, the import
    // statement's own call, so the host's import rules (and any replaced
    // __import__) apply.
    Ref import(const char* name, PyObject* fromlist) const {
        Ref importer = host::attribute(builtins, "__import__");
        return host::call(importer, {host::str(name).get(), globals.get(), globals.get(), fromlist,
                                     host::integer(compat::absolute_import_level).get()});
    }

    Ref import_from(const char* package, const char* name) const {
        Ref fromlist = host::tuple({host::str(name).get()});
        Ref from = import(package, fromlist.get());
        Ref value = Ref::steal(PyObject_GetAttrString(from.get(), name));
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_ImportError, "cannot import name %.230s", name);
        }
        return steal_checked(value.release());
    }
};

Ref function_object(PyMethodDef* def, const Ref& home) {
    Ref module_name = host::str("mirelkast");
    return steal_checked(PyCFunction_NewEx(def, home.get(), module_name.get()));
}

// The module's statements, in order. Each step binds before the next runs,
// so a failing step leaves what was bound so far.
void run_module_body(const Init& init) {
    if (init.as_main)
        check_status(PyObject_SetAttrString(init.module.get(), "__name__", host::str("__main__").get()));

    Ref range = Ref::steal(PyObject_GetAttrString(init.builtins.get(), "range"));
    if (!range) host::raise_name_error("range");
    Ref home = make_home(init.module, init.builtins, range);

    init.bind("os", init.import("os", Py_None));
    init.bind("sys", init.import("sys", Py_None));
    init.bind("time", init.import("time", Py_None));
    init.bind("cv2", init.import("cv2", Py_None));
    init.bind("np", init.import("numpy", Py_None));
    init.bind("etree", init.import_from("xml", "etree"));
    init.bind("ElementTree", init.import_from("xml.etree", "ElementTree"));
    init.bind("cut", function_object(&cut_def, home));
    init.bind("export_bbox", function_object(&export_bbox_def, home));

    // Script entry: as the main program, export the dataset named on the
    // command line (the output root rule of export_bbox reads item 2).
    host::Namespace ns(init.globals.copy(), init.builtins.copy());
    if (host::equals(ns.lookup("__name__"), "__main__")) {
        init.bind("in_dir", host::item(host::attribute(ns.lookup("sys"), "argv"), 1));
        host::call(ns.lookup("export_bbox"), {ns.lookup("in_dir").get()});
    }

    init.bind("__test__", steal_checked(PyDict_New()));
}

}  // namespace

int check_version(const char* runtime_version) {
    char built_for[16], running[16];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    if (compat::same_version(runtime_version, running, sizeof running)) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", built_for,
                  "mirelkast", running);
    return PyErr_WarnEx(nullptr, message, 1);
}

namespace {

// The module object, new or, under Python 2, borrowed from sys.modules,
// which the statements' imports can change: owned from here on.
#if PY_MAJOR_VERSION >= 3
// m_size 0: a re-import runs the init again and gets a module of its own,
// instead of a copy of the first module's namespace.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "mirelkast", nullptr, 0, no_methods,
                          nullptr, nullptr, nullptr, nullptr};
Ref create_module() { return Ref::steal(PyModule_Create(&module_def)); }
#else
Ref create_module() {
    return Ref::borrow(Py_InitModule4("mirelkast", no_methods, nullptr, nullptr, PYTHON_API_VERSION));
}
#endif

// The import-time sequence; the module, or nothing with the error set.
// `as_main`: the module is initialised as the main program.
Ref initialise(bool as_main) {
    // A warning turned into an error fails the import before the module exists.
    if (check_version(Py_GetVersion()) < 0) return Ref();
    Ref module = create_module();
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init mirelkast");
        return Ref();
    }
    // The built-ins module is owned too: its sys.modules entry can be
    // swapped while the statements run.
    Init init{module.copy(), Ref::borrow(PyModule_GetDict(module.get())),
              Ref::borrow(PyImport_AddModule(compat::builtins_module)), as_main};
    try {
        if (!init.builtins) throw PythonError();
        check_status(PyObject_SetAttrString(init.module.get(), "__builtins__", init.builtins.get()));
        run_module_body(init);
        return module;
    } catch (...) {
        set_error_from_exception();
    }
    shell::add_traceback("init mirelkast", source_file, __LINE__, init.globals.get());
    return Ref();
}

}  // namespace

bool init_as_main() { return bool(initialise(true)); }

}  // namespace mirelkast

#if PY_MAJOR_VERSION >= 3
extern "C" MIRELKAST_EXPORT PyObject* PyInit_mirelkast(void) { return mirelkast::initialise(false).release(); }
#else
extern "C" MIRELKAST_EXPORT void initmirelkast(void) { mirelkast::initialise(false); }
#endif
