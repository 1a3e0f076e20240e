// The extension module `mirelkast`: its one exported entry (initmirelkast
// under Python 2, PyInit_mirelkast under Python 3), and what the
// command-line programs need to start it.
#pragma once

#include <Python.h>

#if defined(_WIN32)
#define MIRELKAST_EXPORT __declspec(dllexport)
#else
#define MIRELKAST_EXPORT __attribute__((visibility("default")))
#endif

#if PY_MAJOR_VERSION >= 3
extern "C" MIRELKAST_EXPORT PyObject* PyInit_mirelkast(void);
#define MIRELKAST_MODULE_ENTRY PyInit_mirelkast
#else
extern "C" MIRELKAST_EXPORT void initmirelkast(void);
#define MIRELKAST_MODULE_ENTRY initmirelkast
#endif

namespace mirelkast {

// Compares the version the module was built for with `runtime_version` and,
// on a difference, issues the mismatch warning: under Python 2 characters 0
// and 2 of its first three, under Python 3 the major and minor numbers in
// full (two characters cannot tell 3.1 from 3.12). Returns -1 when the
// warning was turned into an error (which is then set), else 0.
int check_version(const char* runtime_version);

// Initialises the module as the main program: `__name__` is "__main__"
// during the import, so the script entry exports the dataset named by
// sys.argv[1]. Returns false with the error set when the import failed.
bool init_as_main();

}  // namespace mirelkast
