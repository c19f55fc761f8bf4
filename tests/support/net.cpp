#include "net.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace hvx::test::net {

#if defined(_WIN32)
const Sock bad_sock = INVALID_SOCKET;
void init() {
    // A static local is initialised once even when threads race here. The result is dropped
    // because a failed startup shows up as a failing ::socket call.
    static bool done = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)done;
}
void close_sock(Sock s) { closesocket(s); }
void shutdown_sock(Sock s) { shutdown(s, SD_BOTH); }
// Closing is what wakes a blocked accept here, so close_listener stays empty; a second close could
// hit a handle value already reused.
void stop_listener(Sock s) { closesocket(s); }
void close_listener(Sock) {}
#else
const Sock bad_sock = -1;
void init() {}
void close_sock(Sock s) { ::close(s); }
void shutdown_sock(Sock s) { ::shutdown(s, SHUT_RDWR); }
// The descriptor stays allocated until close_listener, so its number cannot be reused while
// another thread is still inside accept.
void stop_listener(Sock s) { ::shutdown(s, SHUT_RDWR); }
void close_listener(Sock s) { ::close(s); }
#endif

namespace {
Sock bind_ephemeral(std::uint16_t *port, bool listening) {
    init();
    Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == bad_sock) return bad_sock;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (listening && ::listen(s, 8) != 0)) {
        close_sock(s);
        return bad_sock;
    }
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}
}  // namespace

Sock listen_loopback(std::uint16_t *port) { return bind_ephemeral(port, true); }

Sock bind_loopback(std::uint16_t *port) { return bind_ephemeral(port, false); }

Sock accept_one(Sock listener) {
    for (;;) {
        Sock c = ::accept(listener, nullptr, nullptr);
#if !defined(_WIN32)
        if (c == bad_sock && errno == EINTR) continue;
#endif
        return c;
    }
}

Sock connect_loopback(std::uint16_t port) {
    init();
    Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == bad_sock) return bad_sock;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close_sock(s);
        return bad_sock;
    }
    return s;
}

int send_all(Sock s, const void *data, int len) {
    const char *p = static_cast<const char *>(data);
    int done = 0;
    while (done < len) {
#if defined(_WIN32)
        int n = ::send(s, p + done, len - done, 0);
#else
        // Without MSG_NOSIGNAL, sending to a connection the other side has closed would raise
        // SIGPIPE and end the test process.
        int n = int(::send(s, p + done, std::size_t(len - done), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
#endif
        // Callers get either len or -1; how much went out before a failure is not reported.
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}

int recv_some(Sock s, void *data, int len) {
    for (;;) {
#if defined(_WIN32)
        int n = ::recv(s, static_cast<char *>(data), len, 0);
#else
        int n = int(::recv(s, data, std::size_t(len), 0));
        if (n < 0 && errno == EINTR) continue;
#endif
        // Positive is a byte count, which may be less than len; 0 is an orderly close and negative
        // an error.
        return n;
    }
}

void reset_sock(Sock s) {
    linger l{};
    // Linger on with a zero timeout makes the close discard unsent data and send an RST, so bytes
    // that must arrive need time to leave first.
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
    close_sock(s);
}

bool running_under_wine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int unread_bytes(Sock s) {
#if defined(_WIN32)
    u_long n = 0;
    return ::ioctlsocket(s, FIONREAD, &n) == 0 ? int(n) : -1;
#else
    int n = 0;
    return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
#endif
}

void set_nodelay(Sock s) {
    int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int wait_readable(Sock s, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    // 1250 ms becomes 1 s and 250000 us; tv_usec has to stay below one million.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int n = ::select(int(s) + 1, &set, nullptr, nullptr, &tv);
#if !defined(_WIN32)
    // An interrupted wait is reported as a timeout, possibly early, so polling callers simply go
    // round again.
    if (n < 0 && errno == EINTR) return 0;
#endif
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

}  // namespace hvx::test::net
