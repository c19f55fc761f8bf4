// hvx-sim against clients that do their worst within the protocol: giant
// table reads and thousands of connections under an address-space limit, a
// frame as large as the memory beside a client timing its register reads,
// connections that hold slots while doing nothing, and floods of repeated
// problems. The simulator must stay up, serve the others, and say what it
// did.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_child.h"

using namespace hvx::sim;
using namespace sim_test;

namespace {

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// 8 Mi one-byte items two bytes apart, so that no two pieces merge.
Bytes giant_table() {
    constexpr std::uint32_t item_count = 8u << 20;
    Bytes b = request(CMD_MEM_READ_TABLE, 8 * item_count, {});
    b.resize(12 + 8 * std::size_t(item_count));
    for (std::uint32_t i = 0; i < item_count; ++i) {
        put_le32(&b[12 + 8 * std::size_t(i)], capture_start + 2 * i);
        put_le32(&b[16 + 8 * std::size_t(i)], 1);
    }
    return b;
}

constexpr rlim_t address_space_limit = rlim_t(1536) << 20;  // 1.5 GiB of address space

// A sanitizer's shadow memory takes terabytes of address space: a limit
// on it cannot be set for the simulator built with one.
#define SKIP_UNDER_SANITIZERS()                                                       \
    if (HVX_TEST_ASAN || HVX_TEST_TSAN) GTEST_SKIP() << "address-space limit under a sanitizer"

// Eight giant table reads at once: under 1.5 GiB all are served; under
// 1 GiB those that find no memory are closed, one log line each, and the
// others and the simulator go on.
TEST(SimUnderLimits, GiantTableReadsAtOnceAreServedOrClosedAlone) {
    SKIP_UNDER_SANITIZERS();
    const Bytes req = giant_table();
    for (rlim_t limit : {address_space_limit, rlim_t(1024) << 20}) {
        SCOPED_TRACE(limit >> 20);
        SimChild sim({}, {}, Limits{limit});
        ASSERT_NE(sim.port(), 0);
        std::atomic<int> right{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i)
            clients.emplace_back([&] {
                Conn c(sim.port());
                Bytes got;
                if (c.ok() && c.send(req) && c.recv(got, 8u << 20) &&
                    std::all_of(got.begin(), got.end(), [](std::uint8_t v) { return v == 0; }))
                    ++right;
            });
        for (auto &t : clients) t.join();
        Conn after(sim.port());
        EXPECT_EQ(word(after, reg_read(REG_FPGA_VERSION)), 0x00050101u);
        ASSERT_EQ(sim.stop(), 0) << sim.err();
        const std::size_t closed = count_of(sim.err(), "out of memory for its request; closing the connection") +
                                   count_of(sim.err(), "refusing a connection: cannot start serving it");
        std::printf("[limits] %llu MiB: %d of 8 giant table reads served, %zu closed\n",
                    (unsigned long long)(limit >> 20), right.load(), closed);
        if (limit == address_space_limit) EXPECT_EQ(right.load(), 8) << sim.err();
        EXPECT_GT(right.load(), 0);
        EXPECT_EQ(std::size_t(right.load()) + closed, 8u) << sim.err();
    }
}

TEST(SimUnderLimits, ConnectionsBeyondTheThreadsThatFitAreRefusedAlone) {
    SKIP_UNDER_SANITIZERS();
    SimChild sim({"--max-connections", "1024"}, {}, Limits{address_space_limit});
    ASSERT_NE(sim.port(), 0);
    std::vector<std::unique_ptr<Conn>> conns;
    int served = 0, refused = 0;
    for (int i = 0; i < 400 && sim.alive(); ++i) {
        auto c = std::make_unique<Conn>(sim.port());
        if (!c->ok()) break;
        const std::uint32_t v = word(*c, reg_read(REG_FPGA_VERSION));
        if (v == 0x00050101u)
            ++served;
        else
            ++refused;
        conns.push_back(std::move(c));
    }
    ASSERT_TRUE(sim.alive()) << "after " << served << " connections served";
    EXPECT_GT(refused, 0) << "every connection fitted: the limit does not bite";
    std::printf("[limits] %d connections served, %d refused under a 1.5 GiB address-space limit\n", served,
                refused);
    conns.clear();
    // The refused ones took nothing with them: a new client is served once
    // the threads of the closed connections are gone.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::uint32_t v = 0;
    while (v != 0x00050101u && Clock::now() < deadline) {
        Conn c(sim.port());
        v = word(c, reg_read(REG_FPGA_VERSION));
    }
    EXPECT_EQ(v, 0x00050101u);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_GT(count_of(sim.err(), "refusing a connection: cannot start serving it"), 0u) << sim.err();
}

// Register reads timed while `attack` runs on another connection; the
// simulator is then stopped with SIGTERM in the middle of it.
struct Probe {
    std::vector<double> ms;
    double p99() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 1e9 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
};

void probe_beside(const char *name, const std::function<void(std::uint16_t, std::atomic<bool> &)> &attack) {
    SimChild sim({});
    ASSERT_NE(sim.port(), 0);
    Conn good(sim.port());
    ASSERT_EQ(word(good, reg_read(REG_FPGA_VERSION)), 0x00050101u);
    std::atomic<bool> started{false};
    std::thread attacker([&] { attack(sim.port(), started); });
    while (!started) std::this_thread::yield();
    Probe probe;
    bool all_right = true;
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until && all_right) {
        const auto t0 = Clock::now();
        all_right = word(good, reg_read(REG_FPGA_VERSION)) == 0x00050101u;
        probe.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const auto t_stop = Clock::now();
    const int status = sim.stop();
    const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_stop).count();
    attacker.join();
    const double p99 = probe.p99();
    std::printf("[probe] beside %s: %zu register reads, p99 %.3f ms, max %.3f ms; SIGTERM to exit %.1f ms\n", name,
                probe.ms.size(), p99, probe.ms.back(), stop_ms);
    EXPECT_TRUE(all_right);
    EXPECT_LT(p99, 1000.0) << name;  // about 3.5 s when one long job held the lock
    EXPECT_LT(stop_ms, 3000.0) << name;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(sim.err(), "peer closed"), 0u) << sim.err();
}

TEST(SimFairness, AGiantFrameDoesNotStallOtherClients) {
    probe_beside("a 512 MiB frame", [](std::uint16_t port, std::atomic<bool> &started) {
        Conn c(port);
        for (auto [index, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {REG_CH_MASK, 1}, {REG_CAP_LENGTH, 256u << 20}, {REG_CAP_COUNT, 1},
                 {REG_CAP_ADDR, board_base}, {REG_EXTTRIG, 2}, {REG_CAP_CTRL, 1}})
            word(c, reg_write(index, value));
        // Due 100 us after the start; this read has it stored first.
        c.send(mem_read(window_bytes - 256, 256));
        started = true;
        Bytes got;
        c.recv(got, 256);
    });
}

TEST(SimSlots, IdleConnectionsMakeRoomAndHalfRequestsTimeOut) {
    // The bounds leave room for a busy machine (sanitizers, parallel tests): the
    // worker must never look idle for a whole --idle-evict.
    SimChild sim({"--max-connections", "3", "--idle-evict", "1", "--request-timeout", "1"});
    ASSERT_NE(sim.port(), 0);
    // A worker that never pauses for long, an idle one and a half request.
    std::atomic<bool> stop{false}, worker_ok{true};
    std::thread worker([&] {
        Conn c(sim.port());
        while (!stop)
            if (word(c, reg_read(REG_FPGA_VERSION)) != 0x00050101u) worker_ok = false;
    });
    Conn idle(sim.port());
    ASSERT_EQ(word(idle, reg_read(REG_FPGA_VERSION)), 0x00050101u);
    Conn half(sim.port());
    ASSERT_TRUE(half.send(Bytes{'H', 'X', '1', '0', 1, 0}));

    // Two newcomers: one takes the half request's slot once it timed out,
    // the other the idle connection's once it has been idle 1 s.
    std::vector<std::unique_ptr<Conn>> newcomers;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (newcomers.size() < 2 && Clock::now() < deadline) {
        auto c = std::make_unique<Conn>(sim.port());
        if (word(*c, reg_read(REG_FPGA_VERSION)) == 0x00050101u) newcomers.push_back(std::move(c));
    }
    EXPECT_EQ(newcomers.size(), 2u);
    EXPECT_TRUE(half.sees_close());
    EXPECT_TRUE(idle.sees_close());
    stop = true;
    worker.join();
    EXPECT_TRUE(worker_ok) << "a working connection was cut";

    // With a slot free, an idle connection is never cut.
    newcomers.pop_back();
    ::poll(nullptr, 0, 2000);  // idle for twice --idle-evict
    EXPECT_EQ(word(*newcomers[0], reg_read(REG_FPGA_VERSION)), 0x00050101u);

    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count_of(sim.err(), "evicted to make room for a new connection"), 1u) << sim.err();
    EXPECT_EQ(count_of(sim.err(), "has not arrived whole (--request-timeout)"), 1u) << sim.err();
}

TEST(SimLogs, RepeatedProblemsAreLimitedWithACountOfTheRest) {
    SimChild sim({});
    ASSERT_NE(sim.port(), 0);
    Conn c(sim.port());
    constexpr int request_count = 2000;
    Bytes burst;
    for (int i = 0; i < request_count; ++i) {
        Bytes r = mem_read(window_bytes - 16, 32);  // half of it past the window
        burst.insert(burst.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(c.send(burst));
    Bytes got;
    ASSERT_TRUE(c.recv(got, 32u * request_count));
    c.close();
    EXPECT_EQ(sim.stop(), 0);
    const std::size_t logged = count_of(sim.err(), "leaves the window");
    EXPECT_GT(logged, 0u);
    EXPECT_LE(logged, 40u) << "within the few seconds of this test";
    // Every problem is either logged or counted.
    std::size_t dropped = 0;
    for (std::size_t pos = sim.err().find("more problem lines dropped"); pos != std::string::npos;
         pos = sim.err().find("more problem lines dropped", pos + 1)) {
        const std::size_t colon = sim.err().rfind(": ", pos);
        dropped += std::stoul(sim.err().substr(colon + 2));
    }
    EXPECT_EQ(logged + dropped, std::size_t(request_count)) << sim.err();
}

TEST(SimLogs, StoppingSaysItClosedTheConnectionsItself) {
    SimChild sim({});
    ASSERT_NE(sim.port(), 0);
    Conn idle(sim.port()), half(sim.port());
    ASSERT_EQ(word(idle, reg_read(REG_FPGA_VERSION)), 0x00050101u);
    ASSERT_TRUE(half.send(Bytes{'H', 'X', '1', '0', 1, 0, 0, 0}));
    ASSERT_EQ(word(idle, reg_read(REG_FPGA_VERSION)), 0x00050101u);  // the half request has arrived
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count_of(sim.err(), "peer"), 0u) << sim.err();
    EXPECT_EQ(count_of(sim.err(), "the simulator is stopping; closing the connection in the middle of a request"), 1u)
        << sim.err();
}

}  // namespace

namespace {

TEST(SimSlots, AReplyThePeerDoesNotReadEndsItsConnection) {
    SimChild sim({"--request-timeout", "0.3"});
    ASSERT_NE(sim.port(), 0);
    Conn stuck(sim.port());
    ASSERT_TRUE(stuck.send(mem_read(0, 256u << 20)));  // far more than the socket buffers hold
    Conn good(sim.port());
    ASSERT_EQ(word(good, reg_read(REG_FPGA_VERSION)), 0x00050101u);
    // The stuck connection's thread ends; the good one's stays.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (sim.status_field("Threads") > 2 && Clock::now() < deadline) ::poll(nullptr, 0, 5);
    EXPECT_EQ(sim.status_field("Threads"), 2);
    EXPECT_EQ(word(good, reg_read(REG_FPGA_VERSION)), 0x00050101u);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count_of(sim.err(), "the peer took no reply bytes for 0.3 s"), 1u) << sim.err();
}

// --busy-poll changes only how the server waits: pipelined and alternating
// requests are answered alike, a half request still times out, and a
// spinning server stops at once.
TEST(SimBusyPoll, AnswersAlikeAndStopsWhileSpinning) {
    SimChild sim({"--busy-poll", "1000", "--request-timeout", "0.3"});
    ASSERT_NE(sim.port(), 0);
    Conn c(sim.port());
    for (std::uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(word(c, reg_write(REG_EXTTRIG, i)), 1u);
        ASSERT_EQ(word(c, reg_read(REG_EXTTRIG)), i);
    }
    Bytes burst;
    for (std::uint32_t i = 0; i < 100; ++i) {
        Bytes w = reg_write(2000 + i, i + 1), r = reg_read(2000 + i);
        burst.insert(burst.end(), w.begin(), w.end());
        burst.insert(burst.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(c.send(burst));
    Bytes got;
    ASSERT_TRUE(c.recv(got, 800));
    for (std::uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(get_le32(&got[8 * i]), 1u);
        EXPECT_EQ(get_le32(&got[8 * i + 4]), i + 1);
    }
    Conn half(sim.port());
    ASSERT_TRUE(half.send(Bytes{'H', 'X', '1', '0'}));
    EXPECT_TRUE(half.sees_close());
    const auto t0 = Clock::now();
    EXPECT_EQ(sim.stop(), 0);
    std::printf("[busy-poll] SIGTERM to exit %.1f ms with a spinning connection\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(count_of(sim.err(), "has not arrived whole"), 1u) << sim.err();
}

}  // namespace
