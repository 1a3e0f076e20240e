// The extension module `mirelkast`: its one exported entry, initmirelkast,
// and what the command-line program needs to start it as the main program.
#pragma once

#include <Python.h>

#if defined(_WIN32)
#define MIRELKAST_EXPORT __declspec(dllexport)
#else
#define MIRELKAST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" MIRELKAST_EXPORT void initmirelkast(void);

namespace mirelkast {

// Compares the version the module was built for with the first three
// characters of `runtime_version` (character 0 and character 2) and, on a
// difference, issues the mismatch warning. Returns -1 when the warning was
// turned into an error (which is then set), else 0.
int check_version(const char* runtime_version);

// Initialises the module as the main program: `__name__` is "__main__"
// during the import, so the script entry exports the dataset named by
// sys.argv[1]. Returns false with the error set when the import failed.
bool init_as_main();

}  // namespace mirelkast
