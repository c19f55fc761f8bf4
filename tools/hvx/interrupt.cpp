#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <hvx.h>

#include "common.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace hvx::cli {

namespace {

std::atomic<int> presses{0};
std::atomic<bool> in_run{false};
std::atomic<int> signal_received{0};

// Paths of temporary files, readable from a signal handler: a slot's path
// is complete before its flag is set. Windows keeps them wide, converted
// from UTF-8 when registered.
constexpr int temporary_slots = 64;
constexpr size_t path_max = 4096;
#if defined(_WIN32)
wchar_t temporary_paths[temporary_slots][path_max];
#else
char temporary_paths[temporary_slots][path_max];
#endif
std::atomic<bool> slot_used[temporary_slots];

void remove_temporaries() {
    for (int i = 0; i < temporary_slots; ++i)
        if (slot_used[i].load()) {
#if defined(_WIN32)
            DeleteFileW(temporary_paths[i]);
#else
            unlink(temporary_paths[i]);
#endif
        }
}

// The first signal during a run interrupts it; the library notices at its
// next poll. Returns false when the program is to end now.
bool interrupt_run(int sig) {
    if (!in_run.load() || presses.fetch_add(1) >= 1) return false;
    signal_received = sig;
    // The library names every interrupt "#CTRL+C pushed abort"; for the
    // other signals the tool says what arrived.
    drop_ctrl_c_note(sig != SIGINT);
    hvx_interrupt();
    return true;
}

#if defined(_WIN32)
BOOL WINAPI on_console_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (interrupt_run(SIGINT)) return TRUE;
    remove_temporaries();
    return FALSE;  // default handling ends the program
}
#else
void on_signal(int sig) {
    if (interrupt_run(sig)) return;
    remove_temporaries();
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

}  // namespace

void install_signal_handlers() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_ctrl, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
#endif
}

InterruptScope::InterruptScope() {
    presses = 0;
    signal_received = 0;
    drop_ctrl_c_note(false);
    // A flag left over from an earlier run would abort this one at its first poll.
    (void)is_crtlc_pushed();
    in_run = true;
}

InterruptScope::~InterruptScope() { in_run = false; }

bool InterruptScope::pressed() { return presses.load() > 0; }

const char *InterruptScope::what() {
    switch (signal_received.load()) {
#if !defined(_WIN32)
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
#endif
    default: return "Ctrl+C";
    }
}

int register_temporary(const char *path) {
    if (std::strlen(path) >= path_max) return -1;
    for (int i = 0; i < temporary_slots; ++i) {
        if (slot_used[i].load()) continue;
#if defined(_WIN32)
        if (MultiByteToWideChar(CP_UTF8, 0, path, -1, temporary_paths[i], int(path_max)) == 0) return -1;
#else
        std::memcpy(temporary_paths[i], path, std::strlen(path) + 1);
#endif
        slot_used[i] = true;
        return i;
    }
    return -1;
}

void release_temporary(int slot) {
    if (slot >= 0 && slot < temporary_slots) slot_used[slot] = false;
}

}  // namespace hvx::cli
