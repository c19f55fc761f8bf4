// The simulator's platform layer on POSIX systems.
#include "sim_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace hvx::sim::net {

// send_buffers passes Buffer arrays to the kernel as iovec without copying. Reordering or resizing
// the fields must fail the build here, not send wrong memory.
static_assert(sizeof(Buffer) == sizeof(iovec) && offsetof(Buffer, len) == offsetof(iovec, iov_len),
              "Buffer is laid out as iovec");

bool startup(std::string &) { return true; }

int last_error() { return errno; }
std::string error_text(int err) { return std::strerror(err); }
bool is_interrupted(int err) { return err == EINTR; }
bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
// An expired SO_SNDTIMEO reports the same codes as a call that would block, so only the kind of
// call that failed tells the two apart.
bool is_send_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

Socket listen_tcp(const std::string &host, std::uint16_t port, std::string &bound_host,
                  std::uint16_t &bound_port, std::string &error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton accepts dotted addresses only; other names go through the resolver, whose first
    // IPv4 result is used.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            error = "cannot resolve " + host + " to an IPv4 address";
            return invalid_socket;
        }
        a.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return invalid_socket;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // The message is built before the socket is closed, since close may overwrite errno.
        error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return invalid_socket;
    }
    if (::listen(fd, 64) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::close(fd);
        return invalid_socket;
    }
    // Reads back the address actually bound. With port 0 the kernel has picked a free port, and
    // this is how the caller learns it. `a` is overwritten, so the request is gone after this.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    char name[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, name, sizeof name);
    bound_host = name;
    bound_port = ntohs(a.sin_port);
    return fd;
}

Socket accept_conn(Socket listener) {
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? invalid_socket : fd;
}

bool is_quiet_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EAGAIN; }

void close_socket(Socket s) { ::close(int(s)); }

void reset_socket(Socket s) {
    linger lg{1, 0};  // close with RST
    ::setsockopt(int(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(int(s));
}

void shutdown_socket(Socket s) { ::shutdown(int(s), SHUT_RDWR); }

void tune_connection(Socket s, int sndbuf, double send_timeout_s) {
    const int fd = int(s);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    timeval tv{};
    // Splits the time into whole seconds and microseconds: 5.5 becomes 5 and 500000. If both came
    // out as zero, the socket would have no send time-out at all.
    tv.tv_sec = time_t(send_timeout_s);
    tv.tv_usec = suseconds_t((send_timeout_s - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long send_some(Socket s, const void *p, std::size_t len) { return long(::send(int(s), p, len, MSG_NOSIGNAL)); }
long recv_some(Socket s, void *p, std::size_t len) { return long(::recv(int(s), p, len, 0)); }
long recv_nowait(Socket s, void *p, std::size_t len) { return long(::recv(int(s), p, len, MSG_DONTWAIT)); }

std::size_t max_buffers() { return IOV_MAX; }

long send_buffers(Socket s, const Buffer *bufs, std::size_t count) {
    msghdr m{};
    // The cast drops const only because msghdr has no const form; sendmsg does not write to the
    // array. The layout assertion above makes the reinterpretation valid.
    m.msg_iov = reinterpret_cast<iovec *>(const_cast<Buffer *>(bufs));
    m.msg_iovlen = count;
    return long(::sendmsg(int(s), &m, MSG_NOSIGNAL));
}

int wait_readable(Socket s, int timeout_ms) {
    pollfd p{int(s), POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    // A hang-up or socket error also counts as readable, so the caller's next receive returns at
    // once and reports it.
    return r > 0 ? 1 : 0;
}

Waker::~Waker() {
    if (read_end_ >= 0) ::close(int(read_end_));
    if (write_end_ >= 0) ::close(int(write_end_));
}

bool Waker::open(std::string &error) {
    int fds[2];
    // Non-blocking matters for wake(), which may run in a signal handler and must not stall on a
    // full pipe. A full pipe is already readable, so losing that byte loses no wake-up.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    read_end_ = fds[0];
    write_end_ = fds[1];
    return true;
}

void Waker::wake() {
    if (write_end_ >= 0) {
        char c = 'x';
        // write is async-signal-safe. Nothing reads the byte back, so the wake-up is permanent:
        // from then on each wait_accept that polls successfully returns 2.
        ssize_t r = ::write(int(write_end_), &c, 1);
        (void)r;
    }
}

int wait_accept(Socket listener, const Waker &waker) {
    pollfd p[2] = {{int(listener), POLLIN, 0}, {int(waker.read_end_), POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) return errno == EINTR ? 0 : -1;
    // Checked before the listener, so a stop request wins over a connection that is pending at the
    // same time.
    if (p[1].revents) return 2;
    return (p[0].revents & POLLIN) ? 1 : 0;
}

namespace {
void (*stop_fn)() = nullptr;
// Runs `stop_fn` in signal context on each SIGTERM or SIGINT, so that function must restrict
// itself to async-signal-safe work.
void on_signal(int) {
    if (stop_fn) stop_fn();
}
}  // namespace

void on_stop_request(void (*fn)()) {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    // Stored before the handlers are installed, so a signal arriving in between cannot find a
    // missing function.
    stop_fn = fn;
    // The flags stay zero, without SA_RESTART, so a blocking call cut short by a stop signal can
    // fail with EINTR instead of resuming.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void stopped() {}

void tune_heap() {
#ifdef M_ARENA_MAX
    // One heap arena per connection thread would reserve 64 MiB of address
    // space each; a few shared ones let many more connections fit a limit.
    mallopt(M_ARENA_MAX, 4);
#endif
}

std::vector<std::string> command_line(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

unsigned long process_id() { return (unsigned long)::getpid(); }

// POSIX rename replaces the target atomically, but both paths must be on the same file system.
bool replace_file(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

std::FILE *open_for_write(const std::string &path) { return std::fopen(path.c_str(), "w"); }

void remove_file(const std::string &path) { std::remove(path.c_str()); }

}  // namespace hvx::sim::net
