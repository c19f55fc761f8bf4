/*
 * Runs a simulator as a child process and learns its port from the child's standard output, or, on
 * Windows, takes the port from an environment variable and starts nothing. When the constructor
 * fails, port_ stays 0 and why_ holds the reason. On POSIX a positive pid_ marks a child that has
 * not been reaped: stop and kill_and_wait reap it, set pid_ to -1 and then join the thread that
 * drains the pipe, so a second call returns false.
 */
#include "sim_process.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace hvx::test {

std::string SimProcess::path() {
    if (const char *p = std::getenv("HVX_SIM")) return p;
#if defined(HVX_SIM_PATH)
    return HVX_SIM_PATH;
#else
    return "hvx-sim";
#endif
}

std::string SimProcess::target() const { return "127.0.0.1:" + std::to_string(port_); }

#if defined(_WIN32)

SimProcess::SimProcess(std::vector<std::string> options) {
    const char *t = std::getenv("HVX_SIM_TARGET");
    if (!t) {
        why_ = "no simulator: HVX_SIM_TARGET is not set";
        return;
    }
    if (!options.empty()) {
        why_ = "needs a simulator started with its own options (not under Wine)";
        return;
    }
    const char *colon = std::strrchr(t, ':');
    port_ = colon ? std::uint16_t(std::atoi(colon + 1)) : 1069;
}

SimProcess::~SimProcess() = default;
bool SimProcess::stop() { return false; }
bool SimProcess::kill_and_wait(int, int) { return false; }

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
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its copy of the write end, or reads from the pipe would not see
    // end of file when the child exits.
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
    // The thread copies the descriptor and from here on owns it, closing it at end of file.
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
    // The join comes after waitpid because the drain loop runs until the write end closes, which
    // the child's exit brings about.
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
        // WNOHANG keeps the wait from blocking, so that the deadline is checked about once a
        // millisecond.
        ended = waitpid(pid_t(pid_), &status, WNOHANG) == pid_t(pid_);
        if (!ended) usleep(1000);
    }
    if (!ended) {
        kill(pid_t(pid_), SIGKILL);
        waitpid(pid_t(pid_), &status, 0);
    }
    pid_ = -1;
    if (drain_.joinable()) drain_.join();
    // Unlike stop, this ignores the exit status: true means that the child ended in time.
    return ended;
}

#endif

}  // namespace hvx::test
