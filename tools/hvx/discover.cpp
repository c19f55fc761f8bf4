// list: finds board servers by probing addresses of a subnet with one
// CMD_VERSION exchange each. Many probes run at once on non-blocking
// sockets, each bounded by --timeout, so a /16 ends in bounded time.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
// Winsock's SOCKET is an unsigned type, so a socket is compared with no_socket here and not tested
// for being negative.
constexpr socket_t no_socket = INVALID_SOCKET;
#define hvx_poll WSAPoll
#define hvx_closesocket closesocket
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t no_socket = -1;
#define hvx_poll ::poll
#define hvx_closesocket ::close
#endif

#include <nlohmann/json.hpp>

#include "common.h"
#include "verbs.h"

namespace hvx::cli {

namespace {

constexpr int min_prefix = 16;            // larger subnets are refused
// Also the size of the poll set. The worst case follows from it: a /16 with one port is 65534
// probes, or 256 rounds of 256, about 128 s at 500 ms each when nothing answers.
constexpr size_t probes_in_flight = 256;  // probes in flight at once

struct Subnet {
    std::uint32_t first = 0, last = 0;  // host order, inclusive
};

std::string ip_text(std::uint32_t a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

std::uint32_t parse_ipv4(const std::string &text, const std::string &what) {
    unsigned p[4];
    char tail;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &p[0], &p[1], &p[2], &p[3], &tail) != 4 || p[0] > 255 ||
        p[1] > 255 || p[2] > 255 || p[3] > 255 || text.find_first_not_of("0123456789.") != std::string::npos)
        throw UsageError(what + ": '" + text + "' is not an IPv4 address");
    return p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// "a.b.c.d/n" or a single address. The network and broadcast addresses of a
// subnet of 4 or more addresses are not probed.
Subnet parse_subnet(const std::string &text) {
    const auto slash = text.find('/');
    // Without a slash, substr takes the whole text and the prefix stays 32, a single address.
    const std::uint32_t addr = parse_ipv4(text.substr(0, slash), "--subnet");
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        prefix = int(parse_int(p, "--subnet prefix", 0, 32));
    }
    if (prefix < min_prefix)
        throw UsageError("--subnet: /" + std::to_string(prefix) + " is larger than /16 (65536 addresses); give a "
                         "smaller subnet");
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    Subnet s{addr & mask, (addr & mask) | ~mask};
    if (prefix <= 30) {
        ++s.first;
        --s.last;
    }
    return s;
}

std::vector<int> parse_ports(const std::string &text) {
    std::vector<int> ports;
    size_t pos = 0;
    // The comparison is <= so that an empty text or a trailing comma still yields an empty item,
    // which parse_int then refuses as not being a number.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const size_t dash = item.find('-');
        const long long a = parse_int(item.substr(0, dash), "--port", 1, 65535);
        const long long b = dash == std::string::npos ? a : parse_int(item.substr(dash + 1), "--port", 1, 65535);
        if (b < a) throw UsageError("--port: descending range '" + item + "'");
        // "1069,5000-5003" adds 1069 and then 5000, 5001, 5002 and 5003, five ports in all.
        for (long long p = a; p <= b; ++p) ports.push_back(int(p));
        pos = comma + 1;
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    // Checked after duplicates are removed, so overlapping ranges count once.
    if (ports.size() > 64) throw UsageError("--port: at most 64 ports");
    return ports;
}

struct Found {
    std::uint32_t addr;
    int port;
    unsigned version;
};

// One connection attempt and its state: while sent is false it waits for the connect to complete,
// afterwards it collects the reply. The struct is copied between vectors and has no destructor, so
// the socket must be closed through close_probe when the probe is dropped.
struct Probe {
    socket_t fd = no_socket;
    std::uint32_t addr = 0;
    int port = 0;
    // On the now_seconds() clock. One deadline covers the connect, the request and the reply
    // together.
    double deadline = 0;
    bool sent = false;
    unsigned char reply[4] = {};
    size_t got = 0;
};

void close_probe(Probe &p) {
    if (p.fd != no_socket) hvx_closesocket(p.fd);
    p.fd = no_socket;
}

// Must be called straight after the failing socket call, before anything else can change the error
// code. EINPROGRESS is the normal result of a non-blocking connect.
bool would_block() {
#if defined(_WIN32)
    return WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR;
#endif
}

// Starts the connect; false when it failed at once.
bool start_probe(Probe &p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (p.fd == no_socket) return false;
#if defined(_WIN32)
    u_long nb = 1;
    ioctlsocket(p.fd, FIONBIO, &nb);
#else
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(p.port));
    sa.sin_addr.s_addr = htonl(p.addr);
    // A connect that succeeds at once needs no special case: the socket polls as writable and
    // step_probe goes on from there.
    if (::connect(p.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && !would_block()) {
        close_probe(p);
        return false;
    }
    return true;
}

// One step of a probe whose socket is ready. Returns false when it is over.
bool step_probe(Probe &p, short revents, std::vector<Found> &found) {
    // Poll reports the end of a non-blocking connect as writability, for failure as well as
    // success, so SO_ERROR is read to tell them apart.
    if (!p.sent) {
        if (!(revents & POLLOUT) || (revents & (POLLERR | POLLHUP))) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 || err != 0)
            return false;
        // CMD_VERSION: magic "HX10", command 0, third word 4, no payload.
        const unsigned char req[12] = {'H', 'X', '1', '0', 0, 0, 0, 0, 4, 0, 0, 0};
#if defined(MSG_NOSIGNAL)
        // Without this flag, sending to a peer that has already closed would raise SIGPIPE, which
        // by default ends the whole process.
        const int flags = MSG_NOSIGNAL;
#else
        const int flags = 0;
#endif
        // The 12 bytes go out in one call; a partial send ends the probe, as there is no state for
        // resuming it.
        if (::send(p.fd, reinterpret_cast<const char *>(req), sizeof req, flags) != int(sizeof req)) return false;
        p.sent = true;
        return true;
    }
    // A hang-up or error is also followed by recv, since reply bytes may still be waiting and recv
    // tells the real outcome.
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    const auto n = ::recv(p.fd, reinterpret_cast<char *>(p.reply + p.got), int(sizeof p.reply - p.got), 0);
    // Zero means the peer closed before four bytes arrived, which ends the probe. A negative
    // result ends it too, unless the socket merely had nothing to read yet.
    if (n <= 0) return n < 0 && would_block();
    p.got += size_t(n);
    if (p.got < sizeof p.reply) return true;
    // The version is little-endian: bytes 02 01 00 00 give 0x00000102.
    const unsigned v = unsigned(p.reply[0]) | unsigned(p.reply[1]) << 8 | unsigned(p.reply[2]) << 16 |
                       unsigned(p.reply[3]) << 24;
    // A complete reply also returns false: the probe is over, and the caller closes its socket in
    // either case.
    found.push_back({p.addr, p.port, v});
    return false;
}

// Keeps a window of live probes: refill it, poll it, step the ready ones, drop those that finished
// or ran out of time, and repeat until every address and port pair was started and none is live.
std::vector<Found> probe_all(const Subnet &net, const std::vector<int> &ports, int timeout_ms) {
#if defined(_WIN32)
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    std::vector<Found> found;
    std::vector<Probe> live;
    std::uint64_t next = 0;
    const std::uint64_t total = (std::uint64_t(net.last) - net.first + 1) * ports.size();
    std::vector<pollfd> fds;
    while (next < total || !live.empty()) {
        while (live.size() < probes_in_flight && next < total) {
            Probe p;
            // The counter runs through all ports of one address before the next address. With two
            // ports, next = 5 is address first + 2 and the second port.
            p.addr = net.first + std::uint32_t(next / ports.size());
            p.port = ports[size_t(next % ports.size())];
            ++next;
            p.deadline = now_seconds() + timeout_ms / 1000.0;
            // A probe that fails at once takes no slot, so the loop goes straight on to the next
            // pair.
            if (start_probe(p)) live.push_back(p);
        }
        // fds[i] belongs to live[i]. It is rebuilt each round because finished probes leave gaps
        // and the wanted event changes once the request is sent.
        fds.assign(live.size(), pollfd{});
        double soonest = 1e300;
        for (size_t i = 0; i < live.size(); ++i) {
            fds[i].fd = live[i].fd;
            fds[i].events = live[i].sent ? POLLIN : POLLOUT;
            soonest = std::min(soonest, live[i].deadline);
        }
        const double wait = std::max(0.0, soonest - now_seconds());
        // Waits until the nearest deadline but at most 51 ms. The added 1 ms makes up for
        // truncation: 0.4 ms left would become a timeout of 0 and make the loop spin.
        const int rc = fds.empty() ? 0 : hvx_poll(fds.data(), decltype(fds.size())(fds.size()), int(std::min(wait, 0.05) * 1000) + 1);
        const double now = now_seconds();
        std::vector<Probe> keep;
        keep.reserve(live.size());
        for (size_t i = 0; i < live.size(); ++i) {
            bool going = true;
            // The ready socket is stepped before its deadline is checked, so a reply that is
            // already there when time runs out still counts.
            if (rc > 0 && fds[i].revents) going = step_probe(live[i], fds[i].revents, found);
            if (going && now >= live[i].deadline) going = false;
            if (going) keep.push_back(live[i]);
            else close_probe(live[i]);
        }
        live.swap(keep);
    }
    // Replies come in any order; sorting by address and then port makes the output repeatable.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.addr != b.addr ? a.addr < b.addr : a.port < b.port;
    });
    return found;
}

struct ListOptions {
    std::string subnet, ports = "1069";
    int timeout_ms = 500;
    bool json = false;
};

int run_list(const ListOptions &o) {
    std::string subnet = o.subnet;
    if (subnet.empty()) {
        // The host of the default target.
        const std::string &t = globals().target;
        subnet = t.substr(0, t.find(':'));
        // Parsed here just to replace the error by one that points to --subnet, as the user may
        // not have typed this host. parse_subnet parses it again.
        try {
            (void)parse_ipv4(subnet, "the target's host");
        } catch (const UsageError &) {
            throw UsageError("list: the target's host '" + subnet + "' is not an IPv4 address; give --subnet");
        }
    }
    const Subnet net = parse_subnet(subnet);
    const auto ports = parse_ports(o.ports);
    const std::uint64_t addresses = std::uint64_t(net.last) - net.first + 1;
    progress("list: probing %llu address%s x %d port%s (%s), %d ms each\n", (unsigned long long)addresses,
             addresses == 1 ? "" : "es", int(ports.size()), ports.size() == 1 ? "" : "s", subnet.c_str(), o.timeout_ms);
    const double t0 = now_seconds();
    const auto found = probe_all(net, ports, o.timeout_ms);
    const double seconds = now_seconds() - t0;
    if (o.json) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto &f : found) {
            char v[16];
            std::snprintf(v, sizeof v, "0x%08x", f.version);
            arr.push_back({{"target", ip_text(f.addr) + ":" + std::to_string(f.port)},
                           {"address", ip_text(f.addr)},
                           {"port", f.port},
                           {"server_version", v}});
        }
        // With nothing found this still prints an empty array, so standard output stays valid JSON
        // even though the verb then ends with the board error status.
        std::printf("%s\n", arr.dump(2).c_str());
    } else {
        for (const auto &f : found)
            std::printf("%-21s server 0x%08x\n", (ip_text(f.addr) + ":" + std::to_string(f.port)).c_str(), f.version);
    }
    // Flushed before the closing note, so that results precede it when both streams go to the same
    // place.
    std::fflush(stdout);
    progress("list: %d board server%s answered in %.1f s\n", int(found.size()), found.size() == 1 ? "" : "s", seconds);
    if (found.empty()) throw BoardError("no board server answered on " + subnet);
    return exit_ok;
}

}  // namespace

void add_discover_verbs(CLI::App &app, Action &run) {
    auto *sub = app.add_subcommand("list", "Find board servers: one version exchange with each address of a "
                                           "subnet (at most a /16)");
    // Shared ownership keeps the options alive after this function returns: the parser stores
    // references to the fields, and the callback holds a copy of the pointer.
    auto o = std::make_shared<ListOptions>();
    sub->add_option("--subnet", o->subnet, "IPv4 subnet as ADDRESS/PREFIX, prefix 16-32 (default: the target's host)");
    sub->add_option("--port", o->ports, "Port or list of ports, e.g. 1069 or 1069,5000-5003")->capture_default_str();
    sub->add_option("--timeout", o->timeout_ms, "Time in ms each address has to answer")
        ->capture_default_str()
        ->check(CLI::Range(1, 60000));
    sub->add_flag("--json", o->json, "Print a JSON array instead of text");
    on_selected(sub, run, [o] { return run_list(*o); });
}

}  // namespace hvx::cli
