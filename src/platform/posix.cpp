// POSIX implementation of the platform layer (Linux). It gives the calls
// Winsock's semantics where the two differ: sends never raise SIGPIPE,
// interrupted calls are retried, and resolver failures for an unknown host
// report Winsock's host-not-found number.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace hvx::platform {

namespace {

// Start-ups not yet balanced by a clean-up (see net_cleanup).
std::atomic<int> startups{0};

int fd_of(Socket s) { return static_cast<int>(s); }

// Descriptors are non-negative ints, so a larger handle would change its value in fd_of; the
// public calls that take a socket check this before converting.
bool valid(Socket s) { return s != invalid_socket && s <= Socket(0x7FFFFFFF); }

}  // namespace

int net_startup() {
    startups.fetch_add(1);
    return 0;
}

void net_cleanup() {
    int held = startups.load();
    // A failed exchange reloads held, so the loop tries again with the current count and stops at
    // 0; two callers racing for a count of 1 leave 0, not -1.
    while (held > 0 && !startups.compare_exchange_weak(held, held - 1)) {
    }
}

int net_startups_held() { return startups.load(); }

Socket socket_create() {
    // Close-on-exec is set in the same call, so a program started from another thread can't
    // inherit the descriptor in between.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return invalid_socket;
    return static_cast<Socket>(fd);
}

namespace {

int connect_blocking(int fd, const sockaddr_in &a) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background; wait for its outcome.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        // Waits without a limit of its own: the system's connect bound ends the attempt and wakes
        // the poll. Calling connect again could fail with EALREADY.
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
        return 0;
    }
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Non-blocking connect bounded by timeout_ms, then back to blocking mode.
int connect_bounded(int fd, const sockaddr_in &a, int timeout_ms) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
        } else {
            // The deadline is fixed once on the monotonic clock, so a poll repeated after a signal
            // waits only for the rest: with 500 ms and a signal after 200, the next poll gets 300.
            long long deadline = now_ms() + timeout_ms;
            result = -1;
            for (;;) {
                long long left = deadline - now_ms();
                if (left <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                int r = ::poll(&p, 1, static_cast<int>(left));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    result = 0;
                break;
            }
        }
    }
    // flags was read before O_NONBLOCK was added, so this undoes it after success and failure
    // alike. Failing here fails the connect, since socket_send and socket_recv would report a
    // would-block as an error.
    if (::fcntl(fd, F_SETFL, flags) != 0) result = -1;
    return result;
}

}  // namespace

int socket_connect(Socket s, const std::uint8_t addr[4], std::uint16_t port, int timeout_ms) {
    if (!valid(s) || addr == nullptr) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr.s_addr, addr, 4);
    int fd = fd_of(s);
    return timeout_ms > 0 ? connect_bounded(fd, a, timeout_ms) : connect_blocking(fd, a);
}

int socket_send(Socket s, const void *data, int len) {
    if (!valid(s) || len < 0 || (data == nullptr && len > 0)) return -1;
    for (;;) {
        ssize_t n = ::send(fd_of(s), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int socket_recv(Socket s, void *data, int len) {
    if (!valid(s) || len < 0 || (data == nullptr && len > 0)) return -1;
    for (;;) {
        ssize_t n = ::recv(fd_of(s), data, static_cast<std::size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int socket_set_timeouts(Socket s, int ms) {
    if (!valid(s)) return -1;
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    const int r = ::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int w = ::setsockopt(fd_of(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return r == 0 && w == 0 ? 0 : -1;
}

int socket_close(Socket s) {
    if (!valid(s)) return -1;
    return ::close(fd_of(s));
}

int socket_set_nodelay(Socket s, bool on) {
    if (!valid(s)) return -1;
    int v = on ? 1 : 0;
    return ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : -1;
}

int socket_get_nodelay(Socket s) {
    if (!valid(s)) return -1;
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return -1;
    return v != 0 ? 1 : 0;
}

int socket_readable(Socket s, int timeout_ms) {
    if (!valid(s)) return -1;
    for (;;) {
        pollfd p{fd_of(s), POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0 && timeout_ms > 0) errno = ETIMEDOUT;
        return r > 0 ? 1 : 0;
    }
}

int socket_pending(Socket s) {
    if (!valid(s)) return -1;
    int n = 0;
    if (::ioctl(fd_of(s), FIONREAD, &n) != 0) return -1;
    return n;
}

#include "platform/ipv4_common.h"

Resolved resolve_ipv4(const char *host) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        switch (rc) {
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
            r.error = resolve_host_not_found;
            break;
        default:
            r.error = rc;
            break;
        }
        return r;
    }
    return read_first_result(res);
}

long long perf_counter() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The unit is nanoseconds, so perf_frequency must stay at 1e9 for differences to convert
    // correctly.
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long perf_frequency() { return 1000000000LL; }

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a retry after a signal sleeps only the rest.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace hvx::platform
