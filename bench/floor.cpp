#include "floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bench_env.h"

namespace hvx::bench::floor {

namespace {

void put_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Writes the 12 bytes that start every request. The third word is the number of bytes that follow
// the header: 4 for a round trip, 8 for bulk, 8 per item for gather.
void frame_header(std::uint8_t *out, std::uint32_t command, std::uint32_t third) {
    out[0] = 'H';
    out[1] = 'X';
    out[2] = '1';
    out[3] = '0';
    put_le32(out + 4, command);
    put_le32(out + 8, third);
}

// One send call for the whole message; a blocking send returns short only
// when interrupted, and then the rest goes out with the next call.
bool send_whole(int fd, const std::uint8_t *p, std::size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into a false return; otherwise SIGPIPE would
        // end the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

}  // namespace

void configure_server_socket(int fd) {
    // hvx-sim's settings on an accepted connection: no Nagle delay for the
    // small replies and a large send buffer for the bulk ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sndbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

Pages::~Pages() {
    if (data_) ::munmap(data_, size_);
}

// Drops the old block before mapping the new one, so the contents are never carried over and a
// failure leaves the object empty. Zero bytes succeeds with no block.
bool Pages::allocate(std::size_t n) {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    if (n == 0) return true;
    void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    ::madvise(p, n, MADV_HUGEPAGE);
#endif
    data_ = static_cast<std::uint8_t *>(p);
    size_ = n;
    return true;
}

Server::Server(Kind kind, std::size_t memory_bytes, int spin_us) : kind_(kind), spin_us_(spin_us) {
    if (kind_ == Kind::bulk || kind_ == Kind::gather) {
        if (!memory_.allocate(memory_bytes)) return;  // no port: the benchmark reports it
        std::uint8_t *m = memory_.data();
        for (std::size_t i = 0; i < memory_.size(); ++i) m[i] = std::uint8_t(i * 7 + (i >> 12));
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
    // The shutdown wakes a blocked accept(), and the close waits for the join so that the thread
    // never uses a descriptor number that has been reused. A thread busy with a connection gets
    // back to accept() only when that connection ends, so clients have to hang up first.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

// Handles one connection at a time; further clients wait in the listen backlog until the current
// one closes.
void Server::serve() {
    pin_this_thread(cpu_plan().server);
    for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        configure_server_socket(fd);
        serve_connection(fd);
        ::close(fd);
    }
}

// Spins on non-blocking receives for up to spin_us_ after the last byte that
// arrived, then waits in poll() until the peer sends again.
bool Server::receive_spinning(int fd, void *dst, std::size_t len) {
    using Clock = std::chrono::steady_clock;
    auto *p = static_cast<std::uint8_t *>(dst);
    auto since = Clock::now();
    const auto budget = std::chrono::microseconds(spin_us_);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= std::size_t(n);
            since = Clock::now();
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (Clock::now() - since < budget) continue;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        since = Clock::now();
    }
    return true;
}

void Server::serve_connection(int fd) {
    std::uint8_t head[20];
    for (;;) {
        switch (kind_) {
        case Kind::spin: {
            if (!receive_spinning(fd, head, 16)) return;
            std::uint8_t reply[4];
            put_le32(reply, get_le32(head + 12) ^ 0x5a5a5a5au);
            if (!send_whole(fd, reply, 4)) return;
            break;
        }
        case Kind::round_trip: {
            if (!receive_all(fd, head, 16)) return;
            std::uint8_t reply[4];
            put_le32(reply, get_le32(head + 12) ^ 0x5a5a5a5au);
            if (!send_whole(fd, reply, 4)) return;
            break;
        }
        case Kind::bulk: {
            if (!receive_all(fd, head, 20)) return;
            std::uint64_t addr = get_le32(head + 12), size = get_le32(head + 16);
            if (addr + size > memory_.size()) return;
            if (!send_whole(fd, memory_.data() + addr, size)) return;
            break;
        }
        case Kind::gather: {
            if (!receive_all(fd, head, 12)) return;
            std::uint32_t table_bytes = get_le32(head + 8);
            if (table_bytes % 8 != 0 || table_bytes > (64u << 20)) return;
            request_.resize(table_bytes);
            if (!receive_all(fd, request_.data(), table_bytes)) return;
            std::uint64_t total = 0;
            for (std::uint32_t i = 0; i < table_bytes; i += 8) {
                std::uint64_t addr = get_le32(&request_[i]);
                std::uint64_t size = get_le32(&request_[i + 4]);
                if (size > (1u << 20) || addr + size > memory_.size()) return;
                total += size;
            }
            if (reply_.size() < total) {
                if (!reply_.allocate(std::size_t(total))) return;
                std::memset(reply_.data(), 0, reply_.size());  // touched before it is timed
            }
            std::uint8_t *out = reply_.data();
            for (std::uint32_t i = 0; i < table_bytes; i += 8) {
                std::uint32_t addr = get_le32(&request_[i]);
                std::uint32_t size = get_le32(&request_[i + 4]);
                std::memcpy(out, memory_.data() + addr, size);
                out += size;
            }
            if (!send_whole(fd, reply_.data(), total)) return;
            break;
        }
        }
    }
}

ServerProcess start_server_process(std::size_t bulk_bytes, std::size_t gather_bytes, int spin_us) {
    ServerProcess p;
    int ports[2], control[2];
    if (::pipe(ports) != 0) return p;
    if (::pipe(control) != 0) {
        ::close(ports[0]);
        ::close(ports[1]);
        return p;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ports[0]);
        ::close(control[1]);
        pin_this_thread(cpu_plan().server);  // the servers' threads inherit it
        {
            Server rt(Kind::round_trip, 0), bulk(Kind::bulk, bulk_bytes), gather(Kind::gather, gather_bytes),
                    spin(Kind::spin, 0, spin_us);
            std::uint16_t out[kinds] = {rt.port(), bulk.port(), gather.port(), spin.port()};
            if (::write(ports[1], out, sizeof out) != ssize_t(sizeof out)) ::_exit(1);
            ::close(ports[1]);
            char c;
            while (::read(control[0], &c, 1) > 0) {
            }
            ::_exit(0);  // the servers' threads end with the process
        }
    }
    ::close(ports[1]);
    ::close(control[0]);
    if (pid < 0) {
        ::close(ports[0]);
        ::close(control[1]);
        return p;
    }
    p.pid = pid;
    p.control = control[1];
    std::uint16_t in[kinds] = {};
    std::size_t got = 0;
    while (got < sizeof in) {
        ssize_t n = ::read(ports[0], reinterpret_cast<char *>(in) + got, sizeof in - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(ports[0]);
    if (got == sizeof in)
        for (int i = 0; i < kinds; ++i) p.port[i] = in[i];
    return p;
}

void stop_server_process(ServerProcess &p) {
    // Close before waiting: the child exits only when this pipe ends, so the reverse order would
    // wait forever.
    if (p.control >= 0) ::close(p.control);
    if (p.pid > 0) ::waitpid(pid_t(p.pid), nullptr, 0);
    p = ServerProcess{};
}

// Returns a connected descriptor that the caller owns and gives back with close_client(), or -1.
int connect_client(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_message(int fd, const void *data, std::size_t len) {
    return send_whole(fd, static_cast<const std::uint8_t *>(data), len);
}

// Large replies arrive in pieces, so it reads on until len bytes are there. False on an error or
// when the peer closes early; dst may then be partly filled.
bool receive_all(int fd, void *dst, std::size_t len) {
    auto *p = static_cast<std::uint8_t *>(dst);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

bool receive_all_spin(int fd, void *dst, std::size_t len) {
    auto *p = static_cast<std::uint8_t *>(dst);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= std::size_t(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

void close_client(int fd) {
    if (fd >= 0) ::close(fd);
}

void frame_round_trip(std::uint8_t out[16], std::uint32_t index) {
    frame_header(out, 1, 4);
    put_le32(out + 12, index);
}

void frame_bulk(std::uint8_t out[20], std::uint32_t address, std::uint32_t size) {
    frame_header(out, 3, 8);
    put_le32(out + 12, address);
    put_le32(out + 16, size);
}

// Builds the table in the order the reply is to have: channel, then frame, then block. The server
// copies items in table order, so the client receives each channel's samples in one run.
std::vector<std::uint8_t> frame_gather(int channels, int length, int frames) {
    const int blocks = (length + 127) / 128;
    const std::size_t items = std::size_t(channels) * std::size_t(frames) * std::size_t(blocks);
    std::vector<std::uint8_t> req(12 + 8 * items);
    frame_header(req.data(), 6, std::uint32_t(8 * items));
    std::uint8_t *p = req.data() + 12;
    for (int k = 0; k < channels; ++k) {
        for (int j = 0; j < frames; ++j) {
            for (int b = 0; b < blocks; ++b) {
                std::uint64_t slot = std::uint64_t(j) * std::uint64_t(blocks) + std::uint64_t(b);
                // In memory the channels alternate block by block. With 4 channels and 8 blocks
                // per frame, channel index 2, frame 1, block 0 has slot 8 and address 1152 + 256 *
                // (8 * 4 + 2) = 9856.
                std::uint32_t addr = std::uint32_t(1152 + 256 * (slot * std::uint64_t(channels) + std::uint64_t(k)));
                int rest = length - 128 * b;
                put_le32(p, addr);
                // Only the last block of a frame can be short: length 200 gives 256 bytes, then 2
                // * 72 = 144. Addresses still advance by whole blocks.
                put_le32(p + 4, std::uint32_t(rest >= 128 ? 256 : 2 * rest));
                p += 8;
            }
        }
    }
    return req;
}

}  // namespace hvx::bench::floor
