// The simulator's platform layer on Windows: Winsock, VirtualAlloc and the
// console's control handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "sim_net.h"

namespace hvx::sim::net {

namespace {
SOCKET sock(Socket s) { return SOCKET(s); }
// Winsock takes lengths as int, so a call is cut to 1 GiB; that also fits long, which is 32 bits
// on Windows. A longer buffer is therefore sent or received in part, and the caller has to loop on
// the returned count.
int clip(std::size_t len) { return int(std::min<std::size_t>(len, std::size_t(1) << 30)); }

// UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is passed
// explicitly, so n counts no terminator and the string ends exactly at the last character. Empty
// input or a failed conversion gives an empty string.
std::wstring widen(const std::string &s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t *w) {
    // With -1 as length the count includes the terminator, so "ab" measures 3. On failure the
    // string is still made one character long, so that the pop_back below has something to remove
    // and the result is empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n > 0 ? n : 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.pop_back();  // the terminator
    return s;
}
}  // namespace

bool startup(std::string &error) {
    WSADATA wsa;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock is running. Server::listen() calls this before it opens any socket.
    const int r = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (r != 0) {
        error = "cannot start Winsock: " + error_text(r);
        return false;
    }
    return true;
}

int last_error() { return WSAGetLastError(); }

// The socket errors a log line may carry, worded as on POSIX so that the
// logs read the same on both; other errors in the system's words.
std::string error_text(int err) {
    switch (err) {
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEACCES: return "Permission denied";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENOTCONN: return "Transport endpoint is not connected";
    case WSAESHUTDOWN: return "Cannot send after transport endpoint shutdown";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEMFILE: return "Too many open files";
    case WSAEINTR: return "Interrupted system call";
    case WSA_OPERATION_ABORTED: return "Operation aborted";
    default: break;
    }
    char buf[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(err),
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    // n is the length FormatMessageA wrote, 0 when the system knows no text for the code. System
    // messages end in a period and a line break, which are trimmed so that the text can stand
    // inside a log line; an empty result becomes, for example, "error 12345".
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "error " + std::to_string(err);
    return s;
}

bool is_interrupted(int err) { return err == WSAEINTR; }
bool is_would_block(int err) { return err == WSAEWOULDBLOCK; }
// The send timeout set by tune_connection() ends a blocked send with an error; both codes here
// make the server log that the peer took no bytes, instead of that it went away.
bool is_send_timeout(int err) { return err == WSAETIMEDOUT || err == WSAEWOULDBLOCK; }

Socket listen_tcp(const std::string &host, std::uint16_t port, std::string &bound_host,
                  std::uint16_t &bound_port, std::string &error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A dotted address is taken as it stands; only when that parse fails is the name looked up,
    // and then the first IPv4 result is used.
    if (InetPtonA(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            error = "cannot resolve " + host + " to an IPv4 address";
            return invalid_socket;
        }
        // Only the address is copied, so the port set above stays. The copy has to come before
        // freeaddrinfo, which releases the memory res points to.
        a.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // Not inherited by child processes, as SOCK_CLOEXEC on POSIX.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = "socket: " + error_text(WSAGetLastError());
        return invalid_socket;
    }
    // SO_REUSEADDR on Windows would let another program take the port over;
    // exclusive use is what POSIX's SO_REUSEADDR leaves us with.
    BOOL one = TRUE;
    // Must come before bind, since the option has no effect on a socket already bound.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // The message is built before closesocket, which may overwrite the thread's last error.
        error = "cannot bind " + host + ":" + std::to_string(port) + ": " + error_text(WSAGetLastError());
        closesocket(s);
        return invalid_socket;
    }
    if (::listen(s, 64) != 0) {
        error = "listen: " + error_text(WSAGetLastError());
        closesocket(s);
        return invalid_socket;
    }
    int len = sizeof a;
    // Reads the address back because port 0 lets the system choose one: the caller then learns the
    // real port from bound_port. The fields are in network byte order until ntohs.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    char name[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &a.sin_addr, name, sizeof name);
    bound_host = name;
    bound_port = ntohs(a.sin_port);
    return Socket(s);
}

Socket accept_conn(Socket listener) {
    const SOCKET s = accept(sock(listener), nullptr, nullptr);
    // The last error is left in place for Server::run(), which reads it to decide whether the
    // failure is worth a log line.
    if (s == INVALID_SOCKET) return invalid_socket;
    // accept has no flag against inheritance as WSASocketW has, so the handle flag is cleared on
    // the new socket.
    SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
    return Socket(s);
}

// Errors that concern one connection attempt or an interrupted wait, not the listener itself: the
// accept loop goes on without logging them.
bool is_quiet_accept_error(int err) {
    return err == WSAEINTR || err == WSAECONNABORTED || err == WSAECONNRESET || err == WSAEWOULDBLOCK;
}

void close_socket(Socket s) { closesocket(sock(s)); }

void reset_socket(Socket s) {
    // Linger switched on with a time of zero makes closesocket drop unsent data and reset the
    // connection instead of closing it in order.
    linger lg{1, 0};  // close with RST
    setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    closesocket(sock(s));
}

// A thread blocked in a receive on the socket returns: the shutdown ends
// further transfers, the cancel ends the pending call itself.
void shutdown_socket(Socket s) {
    // The handle itself stays open, since another thread may still be using it. Server::reap()
    // joins that thread first and closes afterwards whatever it left open.
    shutdown(sock(s), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

void tune_connection(Socket s, int sndbuf, double send_timeout_s) {
    BOOL one = TRUE;
    // Without this, Nagle's algorithm may hold back a small reply, such as a 4-byte register word,
    // until earlier data is acknowledged.
    setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    setsockopt(sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&sndbuf), sizeof sndbuf);
    // Winsock takes this timeout as a DWORD of milliseconds, where 0 means wait forever; the lower
    // bound of 1 keeps a tiny setting from switching it off. 2.5 s gives 2500, 0.0002 s gives 1.
    DWORD ms = DWORD(std::max(1.0, send_timeout_s * 1000.0));
    setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}

long send_some(Socket s, const void *p, std::size_t len) {
    const int r = send(sock(s), static_cast<const char *>(p), clip(len), 0);
    return r == SOCKET_ERROR ? -1 : long(r);
}

// Returns 0 when the peer has closed in order and -1 on an error, whose code stays in
// last_error().
long recv_some(Socket s, void *p, std::size_t len) {
    const int r = recv(sock(s), static_cast<char *>(p), clip(len), 0);
    return r == SOCKET_ERROR ? -1 : long(r);
}

// Winsock has no per-call non-blocking flag: look first, then receive what
// is there (a blocking receive of data that is there returns at once).
long recv_nowait(Socket s, void *p, std::size_t len) {
    const int r = wait_readable(s, 0);
    if (r < 0) return -1;
    if (r == 0) {
        // Nothing failed in Winsock here, so the code is set by hand: Server::receive() looks at
        // last_error() to tell an empty socket, on which it keeps spinning, from a real failure.
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return recv_some(s, p, len);
}

// The longest gather list the server builds for one send_buffers() call; a longer reply is spread
// over several calls.
std::size_t max_buffers() { return 1024; }

long send_buffers(Socket s, const Buffer *bufs, std::size_t count) {
    // At most 1 GiB a call, so that the count fits the return value.
    constexpr std::size_t call_limit = std::size_t(1) << 30;
    std::vector<WSABUF> w;
    w.reserve(count);
    std::size_t total = 0;
    // Stops once the limit is reached, cutting the last buffer if needed. With three buffers of
    // 512 MiB the first two fill the call and the third is left out; the caller continues from the
    // returned count.
    for (std::size_t i = 0; i < count && total < call_limit; ++i) {
        const std::size_t n = std::min(bufs[i].len, call_limit - total);
        // WSABUF has only a non-const pointer; WSASend reads through it and does not write, so the
        // const_cast is sound.
        w.push_back({ULONG(n), static_cast<char *>(const_cast<void *>(bufs[i].data))});
        total += n;
    }
    DWORD sent = 0;
    if (WSASend(sock(s), w.data(), DWORD(w.size()), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) return -1;
    return long(sent);
}

int wait_readable(Socket s, int timeout_ms) {
    WSAPOLLFD p{sock(s), POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, timeout_ms);
    // An interrupted wait counts as a time-out, so callers must check their own deadline again. A
    // hang-up or socket error makes the poll positive and counts as readable: the receive that
    // follows then reports it.
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// Winsock cannot wait on a pipe: the wake-up is a datagram a socket bound
// to the loopback sends to itself.
Waker::~Waker() {
    // Both ends are the same socket, so closing one is enough; closing write_end_ too would close
    // the handle twice.
    if (read_end_ != invalid_socket) closesocket(sock(read_end_));
}

bool Waker::open(std::string &error) {
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = "socket: " + error_text(WSAGetLastError());
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The order matters: bind with port 0 lets the system pick a port, getsockname fetches it, and
    // connect aims the socket at that very address. After that send needs no destination, and
    // datagrams from other senders are not delivered.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error = "wake-up socket: " + error_text(WSAGetLastError());
        closesocket(s);
        return false;
    }
    read_end_ = write_end_ = Socket(s);
    return true;
}

void Waker::wake() {
    if (write_end_ != invalid_socket) {
        const char c = 'x';
        // wait_accept() polls for this datagram but does not read it, so a single wake stays
        // pending, and one sent before the wait begins is not lost.
        send(sock(write_end_), &c, 1, 0);
    }
}

int wait_accept(Socket listener, const Waker &waker) {
    WSAPOLLFD p[2] = {{sock(listener), POLLRDNORM, 0}, {sock(waker.read_end_), POLLRDNORM, 0}};
    const int r = WSAPoll(p, 2, -1);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    // The waker is looked at first, so a stop wins over a connection that arrives at the same
    // time. 2 means stop, 1 a connection to accept, 0 poll again.
    if (p[1].revents) return 2;
    return (p[0].revents & (POLLRDNORM | POLLERR | POLLHUP)) ? 1 : 0;
}

namespace {
void (*stop_fn)() = nullptr;
// Set by stopped() and polled in on_console_event(), which Windows runs on a thread of its own;
// hence the atomic.
std::atomic<bool> done{false};

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (stop_fn) stop_fn();
        // TRUE marks the event as handled; otherwise the default handler would end the process
        // before the server has stopped.
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: give the server its orderly
        // stop first (Windows allows a few seconds).
        if (stop_fn) stop_fn();
        // At most 400 sleeps of 10 ms, so about 4 s; it leaves earlier once stopped() has been
        // called.
        for (int i = 0; i < 400 && !done.load(); ++i) Sleep(10);
        return TRUE;
    default: return FALSE;
    }
}
}  // namespace

void on_stop_request(void (*fn)()) {
    // Stored before the handler is registered, so that an event arriving at once already finds the
    // function.
    stop_fn = fn;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stopped() { done = true; }

void tune_heap() {}

std::vector<std::string> command_line(int argc, char **argv) {
    int n = 0;
    // The arguments are taken from the wide command line, because argv comes in the ANSI code page
    // and may have lost characters; narrow() turns them into UTF-8, which widen() expects of
    // paths. If the split fails, argv is used as it is.
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(narrow(w[i]));
    // The array and its strings are one block, freed only after every argument has been copied.
    LocalFree(w);
    return args;
}

unsigned long process_id() { return (unsigned long)GetCurrentProcessId(); }

bool replace_file(const std::string &from, const std::string &to) {
    // Replaces an existing target. Copying is not allowed for, so a move to another volume fails
    // and returns false.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// "\n" line ends, as on POSIX.
std::FILE *open_for_write(const std::string &path) { return _wfopen(widen(path).c_str(), L"wb"); }

// The result is ignored: a file that does not exist is no error here.
void remove_file(const std::string &path) { DeleteFileW(widen(path).c_str()); }

}  // namespace hvx::sim::net
