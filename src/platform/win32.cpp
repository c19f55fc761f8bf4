// Windows implementation of the platform layer: Winsock 2, the performance
// counter, Sleep, and the library's load entry point.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace hvx::platform {

namespace {

// Start-ups not yet balanced by a clean-up (see net_cleanup).
std::atomic<int> startups{0};
WSADATA startup_record;

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }

bool valid(Socket s) { return s != invalid_socket; }

}  // namespace

int net_startup() {
    int rc = ::WSAStartup(MAKEWORD(2, 0), &startup_record);
    // Only a successful start-up is counted, since WSACleanup must be paired with successful calls
    // only.
    if (rc != 0) return rc;
    startups.fetch_add(1);
    return 0;
}

void net_cleanup() {
    int held = startups.load();
    while (held > 0) {
        // The count is taken down before WSACleanup runs, so of two racing callers with a count of
        // 1 just one cleans up; the other finds held reloaded as 0 and leaves.
        if (startups.compare_exchange_weak(held, held - 1)) {
            ::WSACleanup();
            return;
        }
    }
}

int net_startups_held() { return startups.load(); }

Socket socket_create() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return invalid_socket;
    return static_cast<Socket>(s);
}

namespace {

// Non-blocking connect bounded by timeout_ms, then back to blocking mode.
int connect_bounded(SOCKET s, const sockaddr_in &a, int timeout_ms) {
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return -1;
    int result = 0;
    if (::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        result = -1;
        // The normal answer of a connect still under way; other errors are final.
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            // Winsock reports a failed connect in the except set, not as writable; watching it
            // ends the wait at once on a refusal instead of after the full timeout.
            FD_SET(s, &failed);
            timeval tv{};
            // select takes seconds and microseconds: 2500 ms gives 2 and 500000.
            tv.tv_sec = timeout_ms / 1000;
            tv.tv_usec = (timeout_ms % 1000) * 1000;
            int r = ::select(0, nullptr, &writable, &failed, &tv);
            if (r > 0 && FD_ISSET(s, &writable)) {
                int err = 0;
                int len = sizeof err;
                // Writable alone is not taken as success; SO_ERROR must read 0 too. A timeout
                // skips this and leaves result at -1.
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) ==
                        0 &&
                    err == 0)
                    result = 0;
            }
        }
    }
    u_long blocking = 0;
    // Runs after success and failure alike. A socket left non-blocking could make later sends and
    // receives fail with WSAEWOULDBLOCK, so failing here counts as a failed connect.
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) result = -1;
    return result;
}

}  // namespace

int socket_connect(Socket s, const std::uint8_t addr[4], std::uint16_t port, int timeout_ms) {
    if (!valid(s) || addr == nullptr) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = ::htons(port);
    std::memcpy(&a.sin_addr.s_addr, addr, 4);
    if (timeout_ms > 0) return connect_bounded(sock_of(s), a, timeout_ms);
    return ::connect(sock_of(s), reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

int socket_send(Socket s, const void *data, int len) {
    if (!valid(s) || len < 0 || (data == nullptr && len > 0)) return -1;
    int n = ::send(sock_of(s), static_cast<const char *>(data), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int socket_recv(Socket s, void *data, int len) {
    if (!valid(s) || len < 0 || (data == nullptr && len > 0)) return -1;
    int n = ::recv(sock_of(s), static_cast<char *>(data), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int socket_set_timeouts(Socket s, int ms) {
    if (!valid(s)) return -1;
    DWORD t = ms > 0 ? static_cast<DWORD>(ms) : 0;
    const int r = ::setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO,
                               reinterpret_cast<const char *>(&t), sizeof t);
    const int w = ::setsockopt(sock_of(s), SOL_SOCKET, SO_SNDTIMEO,
                               reinterpret_cast<const char *>(&t), sizeof t);
    return r == 0 && w == 0 ? 0 : -1;
}

int socket_close(Socket s) {
    if (!valid(s)) return -1;
    return ::closesocket(sock_of(s));
}

int socket_set_nodelay(Socket s, bool on) {
    if (!valid(s)) return -1;
    BOOL v = on ? TRUE : FALSE;
    return ::setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&v),
                        sizeof v) == 0
               ? 0
               : -1;
}

int socket_get_nodelay(Socket s) {
    if (!valid(s)) return -1;
    char v[4] = {0, 0, 0, 0};
    int len = sizeof v;
    if (::getsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, v, &len) != 0) return -1;
    return v[0] != 0 ? 1 : 0;
}

int socket_readable(Socket s, int timeout_ms) {
    if (!valid(s)) return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock_of(s), &readable);
    timeval tv{};
    if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
    }
    int r = ::select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0 && timeout_ms > 0) ::WSASetLastError(WSAETIMEDOUT);
    return r > 0 ? 1 : 0;
}

int socket_pending(Socket s) {
    if (!valid(s)) return -1;
    u_long n = 0;
    if (::ioctlsocket(sock_of(s), FIONREAD, &n) != 0) return -1;
    return static_cast<int>(n);
}

#include "platform/ipv4_common.h"

Resolved resolve_ipv4(const char *host) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        r.error = rc;
        return r;
    }
    return read_first_result(res);
}

long long perf_counter() {
    LARGE_INTEGER v;
    ::QueryPerformanceCounter(&v);
    return v.QuadPart;
}

long long perf_frequency() {
    LARGE_INTEGER v;
    ::QueryPerformanceFrequency(&v);
    // The frequency is fixed at system start, so counts taken at different times can be divided by
    // the same value.
    return v.QuadPart;
}

// A negative ms would become a very long wait as a DWORD, so it is cut to 0, which only gives up
// the rest of the time slice.
void sleep_ms(int ms) { ::Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

}  // namespace hvx::platform

// The load entry point does no work for any reason and reports success;
// nothing is released at unload.
extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
