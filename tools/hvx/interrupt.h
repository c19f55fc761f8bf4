// Ctrl+C during a run: the handler raises the library's interrupt flag
// (hvx_interrupt), so that the run in progress stops on the board, drains what
// it has and returns normally. A second Ctrl+C ends the program at once.
#pragma once

namespace hvx::cli {

// Installs the handler (SIGINT on POSIX, a console control handler on
// Windows) for the lifetime of the object.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // True once Ctrl+C was pressed inside the scope.
    static bool pressed();
};

}  // namespace hvx::cli
