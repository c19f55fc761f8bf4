// hvx-sim as a child process for the tests that drive it over loopback,
// and a raw client with a time-out on every call. Every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "sanitizers.h"

extern char **environ;

namespace sim_test {

using namespace hvx::sim;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ the simulator

// hvx-sim as a child process on 127.0.0.1:0. Its standard output and error
// are drained by threads into strings, so that --log can never block it on a
// full pipe; the port comes from the line it prints once it listens.
struct Limits {
    rlim_t address_space = 0;  // RLIMIT_AS of the child in bytes; 0: none
};

class SimChild {
public:
    explicit SimChild(std::vector<std::string> args, std::vector<std::string> env_extra = {},
                      Limits limits = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        args.insert(args.begin(), {HVX_SIM_BINARY, "--listen", "127.0.0.1:0"});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e) envp.push_back(*e);
        for (auto &e : env_extra) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (limits.address_space == 0) {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
            if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&fa);
        } else {
            // A limit on the child alone: between fork and exec only
            // async-signal-safe calls.
            pid = ::fork();
            if (pid == 0) {
                rlimit rl{limits.address_space, limits.address_space};
                ::setrlimit(RLIMIT_AS, &rl);
                ::dup2(out[1], 1);
                ::dup2(err[1], 2);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
        }
        ::close(out[1]);
        ::close(err[1]);
        pid_ = pid;
        // The first line, within 10 s.
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char ch;
            if (::read(out[0], &ch, 1) != 1) break;
            if (ch == '\n') break;
            line += ch;
        }
        const std::string prefix = "hvx-sim listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) port_ = std::uint16_t(std::stoi(line.substr(prefix.size())));
        out_thread_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
        err_thread_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    }
    ~SimChild() {
        if (pid_ > 0) stop();
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // A field of /proc/PID/status ("VmRSS", "Threads"), -1 when unreadable.
    long status_field(const std::string &name) const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        return -1;
    }
    // Resident memory in KiB.
    long rss_kib() const { return status_field("VmRSS"); }
    // Waits up to a second until the simulator runs at most n threads (the
    // threads of connections that have ended are gone); false on time-out.
    bool settle(long n) const {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (status_field("Threads") > n)
            if (Clock::now() > deadline) return false;
            else std::this_thread::yield();
        return true;
    }

    // SIGTERM, then waits up to 10 s (SIGKILL after that); returns the exit
    // status, 128 + signal for a signal, -1 when it had to be killed. Joins
    // the drain threads, so the output is complete afterwards.
    int stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0, result = -1;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) ::poll(nullptr, 0, 2);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        } else {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
        return result;
    }
    // Only after stop().
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    static void drain(int fd, std::string &into) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            into.append(buf, std::size_t(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread out_thread_, err_thread_;
    std::string out_, err_;
};

// ------------------------------------------------------------------ a client

// One raw connection with a 10 s receive and send time-out on every call.
class Conn {
public:
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool send(const Bytes &b) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t r = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += std::size_t(r);
        }
        return true;
    }
    // Exactly n bytes, or false (end of stream, error, time-out).
    bool recv(std::uint8_t *p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }
    bool recv(Bytes &b, std::size_t n) {
        b.resize(n);
        return recv(b.data(), n);
    }
    // Up to n bytes, stopping early at the end of the stream or an error
    // (its errno in *error, 0 for the end); *calls counts the receive calls
    // that delivered data.
    Bytes recv_upto(std::size_t n, int *calls = nullptr, int *error = nullptr) {
        Bytes out(n);
        std::size_t got = 0;
        int c = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (error) *error = r < 0 ? errno : 0;
                break;
            }
            got += std::size_t(r);
            ++c;
        }
        out.resize(got);
        if (calls) *calls = c;
        return out;
    }
    // A 4-byte reply; 0xDEADBEEF when it did not arrive.
    std::uint32_t reply_word() {
        std::uint8_t b[4];
        return recv(b, 4) ? get_le32(b) : 0xDEADBEEFu;
    }
    // True when the server ends the connection: the next receive sees the
    // end of the stream or a reset (not a time-out).
    bool sees_close() {
        std::uint8_t b;
        for (;;) {
            ssize_t r = ::recv(fd_, &b, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            return r == 0 || (r < 0 && errno == ECONNRESET);
        }
    }
    // Closes with a reset instead of an orderly close.
    void reset() {
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd_);
        fd_ = -1;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Request builders, the framing typed out: magic, command, third word, payload.
inline Bytes request(std::uint32_t command, std::uint32_t third, std::initializer_list<std::uint32_t> payload) {
    Bytes b = {'H', 'X', '1', '0'};
    auto put = [&b](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    put(command);
    put(third);
    for (std::uint32_t v : payload) put(v);
    return b;
}
inline Bytes reg_read(std::uint32_t index) { return request(CMD_REG_READ, 4, {index}); }
inline Bytes reg_write(std::uint32_t index, std::uint32_t value) { return request(CMD_REG_WRITE, 8, {index, value}); }
inline Bytes mem_read(std::uint32_t offset, std::uint32_t size) { return request(CMD_MEM_READ, 8, {offset, size}); }
inline Bytes table(const std::vector<TableItem> &items) {
    Bytes b = request(CMD_MEM_READ_TABLE, std::uint32_t(8 * items.size()), {});
    for (const auto &it : items)
        for (std::uint32_t v : {it.addr, std::uint32_t(it.size)})
            for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}

// One request with a 4-byte reply; 0xDEADBEEF when it did not arrive.
inline std::uint32_t word(Conn &c, const Bytes &req) { return c.send(req) ? c.reply_word() : 0xDEADBEEFu; }


}  // namespace sim_test
