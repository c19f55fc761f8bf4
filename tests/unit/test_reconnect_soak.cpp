// Reconnect soak: 1,000 open/close cycles against a board server inside the
// test and 1,000 connects that are refused. Afterwards the process holds as
// many descriptors (handles on Windows) as before, the library holds no
// network start-up, and its resident memory has not grown after a warm-up.
//
// Each test prints its figures on one line.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/console.h"
#include "hvx.h"
#include "net.h"
#include "platform/platform.h"
#include "process_stats.h"
#include "sanitizers.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int cycles = 1000;
constexpr int warm_up = 100;
constexpr long long growth_bound = 1 << 20;  // resident memory after the warm-up
constexpr std::uint32_t adc_config = 0x02040200;  // 2 chips, 125 MHz, divider 5

// Under Wine the process's handle count also moves with Wine's own work
// (measured: see the figures line); elsewhere nothing is allowed.
long handle_slack() { return net::running_under_wine() ? 8 : 0; }


double mib(long long bytes) { return double(bytes) / (1024.0 * 1024.0); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A board server reduced to what an open and one register read need: one
// connection at a time, replies from fixed buffers, nothing recorded, so
// that the soak measures the library and not the harness. (ScriptedPeer
// keeps every request it saw, which grows with the cycles.)
class MiniServer {
public:
    MiniServer() : listener_(net::listen_loopback(&port_)), thread_([this] { serve(); }) {}
    ~MiniServer() {
        stop_.store(true);
        thread_.join();
        net::close_sock(listener_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits (bounded) until the server has closed its side of n connections.
    bool wait_closed(int n) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(5), [&] { return closed_ >= n; });
    }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        while (!stop_.load()) {
            const int ready = net::wait_readable(listener_, 20);
            if (ready <= 0) continue;
            net::Sock c = net::accept_one(listener_);
            if (c == net::bad_sock) continue;
            serve_client(c);
            net::close_sock(c);
            {
                std::lock_guard<std::mutex> l(mu_);
                ++closed_;
            }
            cv_.notify_all();
        }
    }

    // Answers every complete request until the client closes, or leaves it
    // idle while the next one is waiting (a client whose socket the library
    // never closed would otherwise stall the soak instead of failing it).
    void serve_client(net::Sock c) {
        std::uint8_t buf[4096];
        int held = 0;
        while (!stop_.load()) {
            const int ready = net::wait_readable(c, 20);
            if (ready == 0) {
                if (net::wait_readable(listener_, 0) > 0) return;
                continue;
            }
            const int n = ready < 0 ? -1 : net::recv_some(c, buf + held, int(sizeof buf) - held);
            if (n <= 0) return;
            held += n;
            int at = 0;
            while (held - at >= 12) {
                const std::uint32_t cmd = le32(buf + at + 4);
                const std::uint32_t third = le32(buf + at + 8);
                const int total = 12 + int(payload_size(cmd, third));
                if (total > int(sizeof buf)) return;  // not a request of this soak
                if (held - at < total) break;
                std::uint32_t word = 0;
                if (cmd == 0) word = 0x00010004;  // version
                if (cmd == 1 && le32(buf + at + 12) == REG_ADC_CONFIG) word = adc_config;
                std::uint8_t reply[4] = {std::uint8_t(word), std::uint8_t(word >> 8),
                                         std::uint8_t(word >> 16), std::uint8_t(word >> 24)};
                if (net::send_all(c, reply, 4) < 0) return;
                requests_.fetch_add(1);
                at += total;
            }
            std::memmove(buf, buf + at, std::size_t(held - at));
            held -= at;
        }
    }

    static std::uint32_t le32(const std::uint8_t *p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }

    std::uint16_t port_ = 0;
    net::Sock listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    int closed_ = 0;
    std::thread thread_;
};

// What the process holds, before the cycles, after the warm-up and at the
// end: the library's network start-ups, descriptors and resident memory.
struct Footprint {
    int startups_before = net_startups(), startups_after = 0;
    long handles_before = open_handles(), handles_warm = 0, handles_after = 0;
    long long rss_warm = 0, rss_after = 0;

    void at_warm_up() {
        rss_warm = resident_bytes();
        handles_warm = open_handles();
    }
    void at_end() {
        rss_after = resident_bytes();
        handles_after = open_handles();
        startups_after = net_startups();
    }
    // The middle of a figures line; `cycle` names what was repeated.
    std::string figures(const char *cycle) const {
        char line[320];
        std::snprintf(line, sizeof line,
                      "descriptors %ld -> %ld (%ld after %d), network start-ups held %d -> %d, resident %.2f MiB "
                      "after %d %s -> %.2f MiB after %d (%+.1f KiB)",
                      handles_before, handles_after, handles_warm, warm_up, startups_before, startups_after,
                      mib(rss_warm), warm_up, cycle, mib(rss_after), cycles, double(rss_after - rss_warm) / 1024.0);
        return line;
    }
    void expect_nothing_left() const {
        EXPECT_EQ(startups_after, startups_before);
        EXPECT_LE(handles_after, handles_before + handle_slack());
        EXPECT_GE(handles_after, handles_before - handle_slack());
#if !HVX_TEST_ASAN
        EXPECT_LT(rss_after - rss_warm, growth_bound);
#endif
    }
};

void skip_without_figures() {
    if (open_handles() < 0 || resident_bytes() < 0)
        GTEST_SKIP() << "this system gives no descriptor count or resident memory";
}

}  // namespace

TEST(ReconnectSoak, OpenCloseCyclesLeaveNothingBehind) {
    skip_without_figures();
    if (IsSkipped()) return;
    count_disconnects();
    MiniServer server;
    Footprint held;
    const auto t0 = Clock::now();

    for (int i = 0; i < cycles; ++i) {
        if (i == warm_up) held.at_warm_up();
        ASSERT_EQ(hvx_open(IF_REMOTE, server.target().c_str()), 1) << "cycle " << i;
        ASSERT_EQ(adc_settings.adcnum, 2) << "cycle " << i << ": the settings reload went unanswered";
        ASSERT_EQ(hvx_remote_version(), 0x00010004u) << "cycle " << i;
        hvx_close();
        ASSERT_EQ(net_startups(), held.startups_before) << "cycle " << i;
    }
    const auto elapsed = Clock::now() - t0;
    // The server's side of the last connection is closed before counting.
    const bool all_closed = server.wait_closed(cycles);
    held.at_end();

    std::printf("reconnect soak, %d open/close cycles: %s, %d requests answered, %.2f s\n", cycles,
                held.figures("cycles").c_str(), server.requests(), seconds(elapsed));
    EXPECT_TRUE(all_closed) << "the library left a connection open";
    EXPECT_EQ(server.requests(), 2 * cycles);
    EXPECT_EQ(disconnects, 0);
    held.expect_nothing_left();
}

TEST(ReconnectSoak, RefusedConnectsLeaveNothingBehind) {
    skip_without_figures();
    if (IsSkipped()) return;
    count_disconnects();
    // A port with nothing listening: a socket bound to it but not listening
    // keeps it so while the soak runs (no other program can take it, and the
    // library's own connects never get it as their local port), and every
    // connect to it is refused at once.
    const RefusingPort refusing;
    const std::string target = refusing.target();

    Footprint held;
    int expected_disconnects = 0;
    const auto t0 = Clock::now();

    for (int i = 0; i < cycles; ++i) {
        if (i == warm_up) held.at_warm_up();
        hvx::core::console_capture_begin();
        const int opened = hvx_open(IF_REMOTE, target.c_str());
        const std::string out = hvx::core::console_capture_end();
        ASSERT_EQ(opened, 0) << "cycle " << i;
        ASSERT_EQ(out, "Connect error : Server is not running.\n") << "cycle " << i;
        // A failed connect leaves its socket and start-up stored; each of the
        // three ways of leaving such a connection gives them back.
        switch (i % 3) {
        case 0:  // closed
            hvx_close();
            break;
        case 1:  // the first request fails at its send: the failure path
            ASSERT_EQ(hvx_reg_read(REG_FPGA_VERSION), 0xFFFFFFFFu) << "cycle " << i;
            ++expected_disconnects;
            break;
        default:  // replaced by the next open
            break;
        }
        ASSERT_EQ(disconnects, expected_disconnects) << "cycle " << i;
    }
    hvx_close();
    const auto elapsed = Clock::now() - t0;
    held.at_end();

    std::printf("reconnect soak, %d refused connects: %s, %.2f s\n", cycles, held.figures("connects").c_str(),
                seconds(elapsed));
    held.expect_nothing_left();
}
