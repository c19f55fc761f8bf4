/*
 * Runs the simulator as a child process on a loopback port and learns that port from it, with one
 * implementation for Windows and one for POSIX. The constructor builds the command line, starts
 * the child and waits for the port; if none arrives it records a reason and stops the child, and a
 * zero port_ marks the object as unavailable. On Windows the port comes through a temporary file
 * and the child is held by its process handle; elsewhere it is parsed from standard output, which
 * a thread then keeps draining. Stopping clears the handle or pid, so a repeated stop, such as the
 * destructor's, returns false and does nothing.
 */
#include "sim_process.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace hvx::test {

std::string SimProcess::path() {
    // A variable that is set but empty still wins, because just a null pointer falls through to
    // the built-in choice.
    if (const char *p = std::getenv("HVX_SIM")) return p;
#if defined(HVX_SIM_PATH)
    return HVX_SIM_PATH;
#else
    return "hvx-sim";
#endif
}

std::string SimProcess::target() const { return "127.0.0.1:" + std::to_string(port_); }

#if defined(_WIN32)

namespace {

std::wstring widen(const std::string &s) {
    // The first call measures and the second converts. The length is passed explicitly, so n
    // leaves out the terminator; an empty or unconvertible string gives n = 0 and an empty result.
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()), w.data(), n);
    return w;
}

// One argument quoted for CommandLineToArgvW and the C runtime.
std::wstring quoted(const std::wstring &a) {
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
        } else {
            q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
            slashes = 0;
        }
        q += c;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

bool file_exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

SimProcess::SimProcess(std::vector<std::string> options) {
    const char *t = std::getenv("HVX_SIM_TARGET");
    if (t && options.empty()) {
        const char *colon = std::strrchr(t, ':');
        port_ = colon ? std::uint16_t(std::atoi(colon + 1)) : 1069;
        return;
    }
    const std::wstring exe = widen(path());
    if (!file_exists(exe)) {
        why_ = t ? "needs a simulator started with its own options, and there is no hvx-sim.exe (set HVX_SIM)"
                 : "no simulator: HVX_SIM_TARGET is not set and there is no hvx-sim.exe (set HVX_SIM)";
        return;
    }
    // The port file: a fresh name in the temporary folder, written by the
    // simulator once it listens (through a rename, so never seen partial).
    wchar_t dir[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, dir);
    // The process id separates test programs running at the same time, and the counter separates
    // instances within one program.
    static std::atomic<unsigned> serial{0};
    const std::wstring port_file = std::wstring(dir) + L"hvx-sim-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(serial++) + L".port";
    // A file left by an earlier process with the same id would otherwise be read as this
    // simulator's port.
    DeleteFileW(port_file.c_str());

    std::wstring cmd = quoted(exe) + L" --listen 127.0.0.1:0 --port-file " + quoted(port_file);
    for (const auto &o : options) cmd += L" " + quoted(widen(o));
    // The simulator's output goes nowhere: the port comes from the file,
    // and nothing can block on a full pipe.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The handle is opened as inheritable through sa, since the child receives it by handle
    // inheritance.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = nul;
    si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        why_ = "cannot start " + path() + " (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = long(pi.dwProcessId);

    // Polls for the port file until the simulator has written it, has ended,
    // or the deadline (generous: Wine starts slowly) has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (FILE *f = _wfopen(port_file.c_str(), L"rb")) {
            unsigned port = 0;
            const bool got = std::fscanf(f, "%u", &port) == 1;
            std::fclose(f);
            // Zero is refused because port_ uses it for "not available"; an empty or unparsable
            // file just leads to another poll.
            if (got && port > 0 && port < 65536) {
                port_ = std::uint16_t(port);
                break;
            }
        }
        // This wait is also the 10 ms pause between polls.
        if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) break;  // ended without listening
    }
    DeleteFileW(port_file.c_str());
    if (!port_) {
        why_ = "simulator did not report a port";
        stop();
    }
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::stop() { return kill_and_wait(0); }

bool SimProcess::kill_and_wait(int, int timeout_ms) {
    if (!process_) return false;
    HANDLE h = static_cast<HANDLE>(process_);
    TerminateProcess(h, 1);
    // The exit status is not looked at, just whether the process ended in time. The handle is
    // closed either way, so a timeout cannot be retried.
    const bool ended = WaitForSingleObject(h, DWORD(timeout_ms)) == WAIT_OBJECT_0;
    CloseHandle(h);
    process_ = nullptr;
    pid_ = -1;
    return ended;
}

#else

SimProcess::SimProcess(std::vector<std::string> options) {
    int fds[2];
    if (pipe(fds) != 0) {
        why_ = "pipe failed";
        return;
    }
    std::vector<std::string> args = {path(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change until the spawn has returned.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end, or the reads below would not see end of file when the
    // simulator dies before printing its port.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        why_ = "cannot start " + args[0];
        return;
    }
    pid_ = pid;
    // The simulator prints "hvx-sim listening on 127.0.0.1:PORT" once bound.
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1) {
        if (c == '\n') {
            const std::string key = "listening on ";
            auto at = line.find(key);
            if (at != std::string::npos) {
                auto colon = line.rfind(':');
                port_ = std::uint16_t(std::atoi(line.c_str() + colon + 1));
                break;
            }
            line.clear();
        } else {
            line += c;
        }
    }
    // Later output of the simulator (its --log lines) is read and dropped, so
    // that it never blocks on a full pipe.
    int fd = fds[0];
    // The thread gets its own copy of the descriptor and closes it, so nothing else here may close
    // it once the thread runs.
    drain_ = std::thread([fd] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    });
    if (!port_) {
        why_ = "simulator did not report a port";
        stop();
    }
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::stop() {
    if (pid_ <= 0) return false;
    kill(pid_t(pid_), SIGTERM);
    int status = 0;
    waitpid(pid_t(pid_), &status, 0);
    pid_ = -1;
    // Joined after waitpid, because the thread ends at end of file, which comes once the
    // simulator's end of the pipe is closed; joining first would wait on a live simulator.
    if (drain_.joinable()) drain_.join();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SimProcess::kill_and_wait(int signal, int timeout_ms) {
    if (pid_ <= 0) return false;
    kill(pid_t(pid_), signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child still runs, and its pid once it has been
        // reaped.
        ended = waitpid(pid_t(pid_), &status, WNOHANG) == pid_t(pid_);
        if (!ended) usleep(1000);
    }
    if (!ended) {
        // SIGKILL cannot be caught or ignored, so the blocking wait after it may go without a
        // deadline.
        kill(pid_t(pid_), SIGKILL);
        waitpid(pid_t(pid_), &status, 0);
    }
    pid_ = -1;
    if (drain_.joinable()) drain_.join();
    return ended;
}

#endif

}  // namespace hvx::test
