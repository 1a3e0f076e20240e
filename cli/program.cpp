#include "cli/program.h"

#include "cli/embedding.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#include <malloc.h>
#endif

namespace mirelkast::program {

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

void open_closed_standard_descriptors() {
#if defined(_WIN32)
    // A process started without a standard handle has no valid one.
    const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        HANDLE handle = GetStdHandle(standard[fd]);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
        int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null < 0) return;  // nothing to put there
        if (null != fd) {
            _dup2(null, fd);
            _close(null);
        }
        SetStdHandle(standard[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
#else
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);  // inherited by workers, as a standard descriptor is
        if (null < 0) return;                  // nothing to put there
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
#endif
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Every picture's decode buffers are freed when its crops are written.
    // By default glibc then trims them off the top of the heap, and the next
    // decode faults the same megabyte back in (about 240 page faults a
    // picture). Fixed thresholds also stop glibc from serving blocks below
    // 32 MiB by mmap, which would be unmapped on every free.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void quiet_blas_threads() {
    // numpy's OpenBLAS (and OpenCV 5's own) otherwise starts a thread per
    // core, which spins after start-up and costs a tenth to a quarter of
    // the program's CPU; nothing here ever calls BLAS. A value the user set
    // stays.
    const char* name = "OPENBLAS_NUM_THREADS";
    if (std::getenv(name)) return;
#if defined(_WIN32)
    _putenv_s(name, "1");
#else
    setenv(name, "1", 0);
#endif
}

namespace {

#if !defined(_WIN32)
// What the fault handler writes, composed before any fault: the handler
// may only call what is safe in a signal handler (write, raise).
char fault_prefix[160];
std::size_t fault_prefix_size = 0;

void append(char* buffer, std::size_t& size, std::size_t capacity, const char* text) {
    while (*text && size + 1 < capacity) buffer[size++] = *text++;
}

void append_number(char* buffer, std::size_t& size, std::size_t capacity, long value) {
    char digits[24];
    int count = 0;
    unsigned long rest = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest && count < 23);
    if (value < 0 && size + 1 < capacity) buffer[size++] = '-';
    while (count && size + 1 < capacity) buffer[size++] = digits[--count];
}

struct FatalSignal {
    int number;
    const char* name;
};
const FatalSignal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}};

void write_all(const char* data, std::size_t size) {
    while (size) {
        ssize_t written = write(2, data, size);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void on_fault(int number) {
    int saved_errno = errno;
    char line[256];
    std::size_t size = 0;
    const char* name = "?";
    for (const FatalSignal& fatal : fatal_signals)
        if (fatal.number == number) name = fatal.name;
    append(line, size, sizeof line, fault_prefix);
    append_number(line, size, sizeof line, static_cast<long>(getpid()));
    append(line, size, sizeof line, ") crashed: signal ");
    append_number(line, size, sizeof line, number);
    append(line, size, sizeof line, " (");
    append(line, size, sizeof line, name);
    append(line, size, sizeof line, ")\n");
    write_all(line, size);
#if defined(__GLIBC__)
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, 2);
#endif
    errno = saved_errno;
    // The default action now, by the same signal: the parent sees it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    raise(number);
}
#endif

// The interpreter whose environment (stdlib, site-packages with cv2 and
// numpy) the program runs in: an environment's interpreter beside the
// executable when it was installed into one (bin/ or Scripts/), or the one
// of the environment whose site-packages holds it (a repaired Linux wheel
// installs the program as <prefix>/lib/pythonX.Y/site-packages/
// mirelkast.scripts/, run by a script of the same name in <prefix>/bin/,
// so that it finds the libraries grafted beside it); otherwise the one it
// was built against. The interpreter finds its prefix from this name as it
// would from its own.
std::string environment_interpreter(const char* argv0) {
#if defined(_WIN32)
    const char* name = "python.exe";
#else
    const char* name = "python";
#endif
    std::error_code ec;
    fs::path folder = own_executable(argv0).parent_path();
    fs::path beside = folder / name;
    if (fs::is_regular_file(beside, ec)) return beside.string();
    fs::path site_packages = folder.parent_path();
    if (folder.filename() == "mirelkast.scripts" && site_packages.filename() == "site-packages") {
        fs::path in_prefix = site_packages.parent_path().parent_path().parent_path() / "bin" / name;
        if (fs::is_regular_file(in_prefix, ec)) return in_prefix.string();
    }
    return MIRELKAST_PYTHON;
}

}  // namespace

void install_fault_handler(const char* program) {
#if !defined(_WIN32)
    fault_prefix_size = 0;
    append(fault_prefix, fault_prefix_size, sizeof fault_prefix, program);
    append(fault_prefix, fault_prefix_size, sizeof fault_prefix, " (process ");
    fault_prefix[fault_prefix_size] = '\0';
#if defined(__GLIBC__)
    // The first backtrace loads the unwinder: here, not in the handler.
    void* frame = nullptr;
    backtrace(&frame, 1);
#endif
    // A stack of its own, so that a stack overflow is reported too.
    static char alternate_stack[64 * 1024];
    stack_t stack {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    for (const FatalSignal& fatal : fatal_signals) sigaction(fatal.number, &action, nullptr);
#else
    (void)program;
#endif
}

Interpreter::Interpreter(int argc, char** argv) {
    embedding::start_embedded(environment_interpreter(argv[0]).c_str(), argc, argv);
}

Interpreter::~Interpreter() { Py_Finalize(); }

int status_of_error() {
    // PyErr_Print would end the process itself on SystemExit, before the
    // output is flushed: take the code here, by the same rules.
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();
        return 1;
    }
    ErrorScope error;
    Ref raised = error.take_value();
    Ref code = raised ? Ref::steal(PyObject_GetAttrString(raised.get(), "code")) : Ref();
    if (!code) {
        PyErr_Clear();
        code = std::move(raised);
    }
    if (!code || code.is_none()) return 0;
    if (embedding::is_integer(code.get())) return static_cast<int>(PyLong_AsLong(code.get()));
    // Any other code is a message: shown on standard error, status 1.
    PyObject* err = PySys_GetObject(const_cast<char*>("stderr"));
    if (err && err != Py_None) {
        Ref stream = Ref::borrow(err);
        if (PyFile_WriteObject(code.get(), stream.get(), Py_PRINT_RAW) == 0) PyFile_WriteString("\n", stream.get());
    }
    PyErr_Clear();
    return 1;
}

bool interrupt_pending() {
    return embedding::interrupt_ends_by_signal && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
}

int end_by_interrupt() {
#if defined(_WIN32)
    return static_cast<int>(0xC000013AL);  // STATUS_CONTROL_C_EXIT, as Python's own main returns
#else
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return 128 + SIGINT;  // the signal is blocked: the status a shell shows for it
#endif
}

int flush_output(int status) {
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));
    if (!out || out == Py_None) return status;
    Ref stream = Ref::borrow(out);
    Ref flushed = Ref::steal(PyObject_CallMethod(stream.get(), const_cast<char*>("flush"), nullptr));
    if (flushed) return status;
    int error_status = status_of_error();
    return status != 0 ? status : (error_status != 0 ? error_status : 1);
}

}  // namespace mirelkast::program
