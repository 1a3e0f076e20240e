// mirelkast DATASET [OUT]: runs the module as the main program in an
// embedded interpreter, so its script entry exports DATASET (into OUT when
// given). An uncaught error prints the interpreter's traceback and exits 1.
#include "module/mirelkast.h"

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path own_executable(const char* argv0) {
    std::error_code ec;
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH];
    DWORD size = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (size > 0 && size < MAX_PATH) return fs::path(buffer);
#else
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
#endif
    return fs::absolute(argv0, ec);
}

// The interpreter whose environment (stdlib, site-packages with cv2 and
// numpy) the program runs in: an environment's interpreter beside the
// executable when it was installed into one (bin/ or Scripts/), otherwise
// the one it was built against. The interpreter finds its prefix from this
// name as it would from its own.
std::string environment_interpreter(const char* argv0) {
#if defined(_WIN32)
    const char* name = "python.exe";
#else
    const char* name = "python";
#endif
    std::error_code ec;
    fs::path beside = own_executable(argv0).parent_path() / name;
    if (fs::is_regular_file(beside, ec)) return beside.string();
    return MIRELKAST_PYTHON;
}

// Holds the interpreter for the program's life; every object reference is
// gone before it finalises.
class Interpreter {
public:
    Interpreter(int argc, char** argv) {
        Py_SetProgramName(program_.data());
        Py_Initialize();
        PySys_SetArgvEx(argc, argv, 0);
    }
    ~Interpreter() { Py_Finalize(); }
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    static void set_program(std::string program) { program_ = std::move(program); }

private:
    static std::string program_;  // Python 2 keeps the pointer: it must outlive the interpreter
};

std::string Interpreter::program_;

}  // namespace

int main(int argc, char** argv) {
    Interpreter::set_program(environment_interpreter(argv[0]));
    Interpreter interpreter(argc, argv);
    if (mirelkast::init_as_main()) return 0;
    PyErr_Print();
    return 1;
}
