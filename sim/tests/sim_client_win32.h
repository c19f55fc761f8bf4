// The raw client of sim_child.h on Winsock, for the Windows build of the
// server tests: one connection with a 10 s receive and send time-out on
// every call. Errors are reported as errno values (ECONNRESET for a reset).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "protocol.h"

namespace sim_test {

using namespace hvx::sim;
using Bytes = std::vector<std::uint8_t>;

class Conn {
public:
    explicit Conn(std::uint16_t port) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        DWORD ms = 10000;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Conn() {
        if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
        WSACleanup();
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool ok() const { return ok_; }
    bool send(const Bytes &b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const int r = ::send(fd_, reinterpret_cast<const char *>(b.data() + done), int(b.size() - done), 0);
            if (r <= 0) return false;
            done += std::size_t(r);
        }
        return true;
    }
    // Exactly n bytes, or false (end of stream, error, time-out).
    bool recv(std::uint8_t *p, std::size_t n) {
        while (n > 0) {
            const int r = ::recv(fd_, reinterpret_cast<char *>(p), int(n), 0);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }
    // Up to n bytes, stopping early at the end of the stream or an error
    // (as an errno value in *error, 0 for the end); *calls counts the
    // receive calls that delivered data.
    Bytes recv_upto(std::size_t n, int *calls = nullptr, int *error = nullptr) {
        Bytes out(n);
        std::size_t got = 0;
        int c = 0;
        while (got < n) {
            const int r = ::recv(fd_, reinterpret_cast<char *>(out.data() + got), int(n - got), 0);
            if (r <= 0) {
                if (error) *error = r < 0 ? errno_of(WSAGetLastError()) : 0;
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
        char b;
        const int r = ::recv(fd_, &b, 1, 0);
        return r == 0 || (r < 0 && errno_of(WSAGetLastError()) == ECONNRESET);
    }

private:
    static int errno_of(int wsa) {
        switch (wsa) {
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        default: return wsa;
        }
    }

    SOCKET fd_ = INVALID_SOCKET;
    bool ok_ = false;
};

}  // namespace sim_test
