#include "interrupt.h"

#include <atomic>
#include <csignal>

#include <hvx.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace hvx::cli {

namespace {

std::atomic<int> g_presses{0};

#if defined(_WIN32)
BOOL WINAPI on_console_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (g_presses.fetch_add(1) >= 1) return FALSE;  // second press: default handling ends us
    hvx_interrupt();
    return TRUE;
}
#else
struct sigaction g_previous;

void on_sigint(int) {
    if (g_presses.fetch_add(1) >= 1) {
        // Second press: give up on a clean end.
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        return;
    }
    hvx_interrupt();
}
#endif

}  // namespace

InterruptScope::InterruptScope() {
    g_presses = 0;
    // A flag left over from an earlier run would abort this one at its first poll.
    (void)is_crtlc_pushed();
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_ctrl, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_previous);
#endif
}

InterruptScope::~InterruptScope() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_ctrl, FALSE);
#else
    sigaction(SIGINT, &g_previous, nullptr);
#endif
}

bool InterruptScope::pressed() { return g_presses.load() > 0; }

}  // namespace hvx::cli
