// What the two command-line programs share: they own their process, embed
// the interpreter of the program's environment, and end the same way.
//
// A program's main hands its work to run_program:
//
//     int main(int argc, char** argv) {
//         return mirelkast::program::run_program(argc, argv, [] { ...; return 0; });
//     }
//
// Before anything else, a standard descriptor (0, 1 or 2) that the caller
// left closed gets the null device: otherwise the first file the program or
// a worker of it opens would take its number, and a message meant for the
// terminal would go into that file or pipe.
//
// The work runs with the interpreter up and returns the exit status, or
// throws (PythonError with the error set, or any other exception, which
// becomes the Python error it stands for). run_program turns that into the
// status the host's own script runner would give (SystemExit's code, or the
// traceback and 1), then flushes standard output, so that output lost to a
// full disk or a closed pipe is reported and exits 1 rather than vanishing
// during finalisation. After an uncaught KeyboardInterrupt a Python 3
// program, as Python 3 itself, ends by SIGINT with its default action once
// the interpreter is finalised (STATUS_CONTROL_C_EXIT on Windows).
#pragma once

#include "module/ref.h"

#include <filesystem>

namespace mirelkast::program {

// This executable's own path (argv0 made absolute where the system cannot say).
std::filesystem::path own_executable(const char* argv0);

// Opens the null device onto each standard descriptor that is closed.
void open_closed_standard_descriptors();

// Tells the C allocator, where it can be told (glibc), to keep freed memory
// for the next picture instead of handing it back to the system after every
// one. Only a program that owns its process does this; the module never does.
void keep_freed_memory();

// Installs, for the rest of the process and the children it forks, a
// handler of the signals that end a process with a fault (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT): it writes one line naming `program`, its
// process id and the signal to standard error, then the C stack where the
// system can give it, and ends the process by the same signal, so that its
// parent sees the same status. Where Python's faulthandler runs too, it
// writes the Python stack first and then hands the signal on to this one,
// which also covers the interpreter's start and its end, where
// faulthandler is not installed. Nothing on Windows, where the system
// reports the crash itself.
void install_fault_handler(const char* program);

// Sets OPENBLAS_NUM_THREADS=1 unless the environment holds it, before the
// interpreter starts and anything loads OpenBLAS. Only for a program that
// owns its process, as above.
void quiet_blas_threads();

template <class Work>
int run_program(int argc, char** argv, Work&& work);

// -- what run_program is made of ------------------------------------------

// Holds the interpreter for the program's life, started on the environment's
// interpreter (the one beside the executable when installed into an
// environment's bin/ or Scripts/, else the one the program was built
// against). Every object reference is gone before it finalises.
class Interpreter {
public:
    Interpreter(int argc, char** argv);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
};

// The exit status for the error now set: SystemExit's code by the host's
// rules, otherwise the traceback on standard error and 1. Clears the error.
int status_of_error();

// True when the error now set is a KeyboardInterrupt that ends the program
// by SIGINT (Python 3; Python 2 exits 1, as `python2` does).
bool interrupt_pending();

// Ends the process by SIGINT with its default action where the system has
// signals; returns the status that stands for it when the process lives on.
int end_by_interrupt();

// Flushes sys.stdout. When that fails, prints the error and returns 1 in
// place of a zero `status`; otherwise returns `status`.
int flush_output(int status);

template <class Work>
int run_program(int argc, char** argv, Work&& work) {
    open_closed_standard_descriptors();
    keep_freed_memory();
    quiet_blas_threads();
    int status;
    bool interrupted = false;
    {
        Interpreter interpreter(argc, argv);
        try {
            status = work();
        } catch (...) {
            set_error_from_exception();
            interrupted = interrupt_pending();
            status = status_of_error();
        }
        status = flush_output(status);
    }
    return interrupted ? end_by_interrupt() : status;
}

}  // namespace mirelkast::program
