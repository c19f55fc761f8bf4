// Ctrl+C, SIGTERM and SIGHUP. During a run the handler raises the library's
// interrupt flag (hvx_interrupt), so that the run in progress stops on the
// board, drains what it has and returns normally; the verb then keeps or
// drops its files as it does for Ctrl+C. Outside a run, and at a second
// signal, the temporary output files are removed and the program ends.
#pragma once

namespace hvx::cli {

// Installs the handlers for the whole program (SIGINT, SIGTERM and SIGHUP on
// POSIX, a console control handler on Windows). Called once from main.
void install_signal_handlers();

// Marks the run in progress for the lifetime of the object: the first signal
// then interrupts the run instead of ending the program.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // True once a signal arrived inside the scope.
    static bool pressed();
    // What arrived: "Ctrl+C", "SIGTERM" or "SIGHUP".
    static const char *what();
};

// Temporary files that a signal must not leave behind. The path is copied;
// register returns a slot (or -1 when the table is full), release frees it.
int register_temporary(const char *path);
void release_temporary(int slot);

}  // namespace hvx::cli
