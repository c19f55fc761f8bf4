// hvx-sim under load and under attack, as a separate process: 32 clients at
// once each checking every reply byte, and a storm of malformed requests and
// vanishing clients, each of which must end its own connection with one log
// line while a well-behaved client keeps getting correct replies and the
// simulator's resident memory stays flat.
//
// Every wait has a deadline: sockets carry receive and send time-outs, the
// simulator's start-up is read with poll, and a client pool that does not
// finish in time gets the simulator killed (which unblocks every socket) and
// fails the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"
#include "protocol.h"
#include "sim_child.h"



using namespace hvx::sim;
using namespace sim_test;

namespace {

// ------------------------------------------------- the capture in memory

// One waveform run in ADC test mode gives the memory a pattern every reader
// can check: 4 channels, 256 samples (2 blocks) per frame, 256 frames from
// window byte 1152. Block b of frame j of the k-th channel lies at
// 1152 + 256 * ((j * 2 + b) * 4 + k).
constexpr std::uint32_t frame_count = 256, channel_count = 4, blocks_per_frame = 2;
constexpr std::uint32_t capture_bytes = frame_count * blocks_per_frame * channel_count * 256;

std::uint32_t block_offset(std::uint32_t frame, std::uint32_t block, std::uint32_t k) {
    return capture_start + 256 * ((frame * blocks_per_frame + block) * channel_count + k);
}

// The 256 bytes expected at one block (channel k + 1, 16-bit test pattern).
void expected_block(std::uint32_t frame, std::uint32_t block, std::uint32_t k, std::uint8_t *out) {
    for (int i = 0; i < 128; ++i)
        put_le16(out + 2 * i, hvx_sim_test_pattern(int(k) + 1, int(frame), int(128 * block) + i, 16));
}

// Expected bytes of the window range [offset, offset + size) within the capture.
Bytes expected_range(std::uint32_t offset, std::uint32_t size) {
    Bytes out(size);
    std::uint8_t blk[256];
    for (std::uint32_t pos = offset; pos < offset + size;) {
        const std::uint32_t rel = pos - capture_start, slot = rel / 256, in = rel % 256;
        const std::uint32_t k = slot % channel_count, b = (slot / channel_count) % blocks_per_frame,
                            j = slot / channel_count / blocks_per_frame;
        expected_block(j, b, k, blk);
        const std::uint32_t n = std::min(256 - in, offset + size - pos);
        std::memcpy(out.data() + (pos - offset), blk + in, n);
        pos += n;
    }
    return out;
}

// Starts the run and waits (polling REG_CAP_CTRL, deadline 10 s) until it ended.
bool make_capture(Conn &c) {
    const std::uint32_t cfg = word(c, reg_read(REG_ADC_CONFIG));
    if (word(c, reg_write(REG_ADC_CONFIG, cfg | 2u)) != 1) return false;
    for (auto [index, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {REG_CAP_LENGTH, 256}, {REG_CH_MASK, 0xF}, {REG_CAP_COUNT, frame_count},
             {REG_CAP_ADDR, ring_start_addr}, {REG_EXTTRIG, 2}, {REG_CAP_CTRL, 1}})
        if (word(c, reg_write(index, value)) != 1) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const std::uint32_t ctrl = word(c, reg_read(REG_CAP_CTRL));
        if (ctrl == 0xDEADBEEFu) return false;
        if (!(ctrl & 1u)) return !(ctrl & 8u);
    }
    return false;
}

// Runs fn(i) on n threads and waits at most `limit` for all of them. On a
// time-out the simulator is killed, which ends every blocked receive, and the
// result is false.
bool run_bounded(int n, std::chrono::seconds limit, SimChild &sim, const std::function<void(int)> &fn) {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            fn(i);
            std::lock_guard<std::mutex> lock(mu);
            ++finished;
            cv.notify_all();
        });
    bool in_time;
    {
        std::unique_lock<std::mutex> lock(mu);
        in_time = cv.wait_for(lock, limit, [&] { return finished == n; });
    }
    if (!in_time) sim.stop(SIGKILL);
    for (auto &t : threads) t.join();
    return in_time;
}

// Lines of the simulator's standard error, by the connection they name.
std::map<int, std::vector<std::string>> lines_by_conn(const std::string &err, std::vector<std::string> &other) {
    std::map<int, std::vector<std::string>> by;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        int id = 0;
        if (std::sscanf(line.c_str(), "hvx-sim: conn %d:", &id) == 1)
            by[id].push_back(line);
        else
            other.push_back(line);
    }
    return by;
}

}  // namespace

// ------------------------------------------------------------------- load

// 32 clients held open at the same time (limit set to 40), each running 150
// rounds of a mix of register writes and reads on registers of its own,
// deterministic reads, block and table reads of its own frames and the
// status block, and checking every byte of every reply.
TEST(SimLoad, ThirtyTwoClientsAtOnceGetEveryReplyRight) {
    SimChild sim({"--max-connections", "40", "--trigger-rate", "100000"});
    ASSERT_GT(sim.port(), 0) << "hvx-sim did not report its port";
    {
        Conn setup(sim.port());
        ASSERT_TRUE(setup.ok());
        ASSERT_TRUE(make_capture(setup));
    }
    constexpr int client_count = 32, round_count = 150;
    std::latch all_connected(client_count);
    std::atomic<int> connected{0};
    std::vector<std::string> failure(client_count);
    std::vector<int> requests(client_count, 0);
    const auto t0 = Clock::now();
    const bool in_time = run_bounded(client_count, std::chrono::seconds(30), sim, [&](int t) {
        Conn c(sim.port());
        connected += c.ok();
        // Every client arrives, so that none waits for one that failed.
        all_connected.arrive_and_wait();
        auto fail = [&](const std::string &what, int round) {
            failure[t] = what + " in round " + std::to_string(round);
        };
        if (!c.ok()) return fail("connect", -1);
        std::mt19937 rng(std::uint32_t(t) * 7919u + 1);
        const std::uint32_t first_frame = std::uint32_t(t) * (frame_count / client_count);
        const std::uint32_t k = std::uint32_t(t) % channel_count;
        Bytes got, want(256);
        for (int round = 0; round < round_count; ++round) {
            // Registers of its own (the sparse store: 0x1000 + 16 t .. + 15).
            const std::uint32_t index = 0x1000u + 16u * std::uint32_t(t) + std::uint32_t(round % 16);
            const std::uint32_t value = rng();
            if (word(c, reg_write(index, value)) != 1) return fail("register write reply", round);
            if (word(c, reg_read(index)) != value) return fail("register read-back", round);
            requests[t] += 2;
            // Values that do not change.
            if (word(c, reg_read(REG_FPGA_VERSION)) != 0x00050101u) return fail("REG_FPGA_VERSION", round);
            if (word(c, reg_read(REG_GPS_MAXCOUNT)) != 99999999u) return fail("REG_GPS_MAXCOUNT", round);
            if (word(c, request(CMD_VERSION, 4, {})) != 0x00010004u) return fail("CMD_VERSION", round);
            requests[t] += 3;
            // A block read of a random span of its own frames.
            const std::uint32_t lo = block_offset(first_frame, 0, 0);
            const std::uint32_t span = 8 * blocks_per_frame * channel_count * 256;
            const std::uint32_t off = lo + rng() % (span / 2), size = 1 + rng() % (span / 2);
            if (!c.send(mem_read(off, size)) || !c.recv(got, size)) return fail("memory read", round);
            if (got != expected_range(off, size)) return fail("memory read bytes", round);
            ++requests[t];
            // A table read of its channel's blocks in a shuffled order, with
            // a short item (size 0 to 255) among them.
            std::vector<TableItem> items;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> which;
            for (std::uint32_t j = first_frame; j < first_frame + 8; ++j)
                for (std::uint32_t b = 0; b < blocks_per_frame; ++b) which.push_back({j, b});
            std::shuffle(which.begin(), which.end(), rng);
            std::size_t total = 0;
            for (std::size_t i = 0; i < which.size(); ++i) {
                const std::int32_t sz = i == 3 ? std::int32_t(rng() % 256) : 256;
                items.push_back({block_offset(which[i].first, which[i].second, k), sz});
                total += std::size_t(sz);
            }
            if (!c.send(table(items)) || !c.recv(got, total)) return fail("table read", round);
            std::size_t pos = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                expected_block(which[i].first, which[i].second, k, want.data());
                if (!std::equal(got.begin() + long(pos), got.begin() + long(pos + std::size_t(items[i].size)),
                                want.begin()))
                    return fail("table item " + std::to_string(i) + " bytes", round);
                pos += std::size_t(items[i].size);
            }
            ++requests[t];
            // The status block every few rounds: its fixed words.
            if (round % 10 == 0) {
                if (!c.send(request(CMD_GET_STATUS, 4, {})) || !c.recv(got, 1504)) return fail("status", round);
                if (get_le32(&got[0]) != 0x54535848u || get_le32(&got[4]) != 0x00010004u ||
                    get_le32(&got[8]) != 0x00050101u)
                    return fail("status words", round);
                ++requests[t];
            }
        }
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(in_time) << "a client did not finish within 30 s";
    EXPECT_EQ(connected, client_count);
    for (int t = 0; t < client_count; ++t) EXPECT_EQ(failure[t], "") << "client " << t;
    int total = 0;
    for (int r : requests) total += r;
    std::printf("[load] %d clients, %d requests, all replies checked, %.2f s\n", client_count, total, secs);
    EXPECT_TRUE(sim.alive());
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.err(), "") << "no connection was refused or ended as bad";
}

// ------------------------------------------------------------------ storm

namespace {

// One bad connection: what the client does, and what the simulator's single
// log line for it must say.
struct BadCase {
    const char *name;
    std::function<bool(Conn &)> act;  // false: the client saw something wrong
    const char *log;
};

// Sends the bytes and expects the simulator to end the connection.
std::function<bool(Conn &)> refused(Bytes b) {
    return [b](Conn &c) { return c.send(b) && c.sees_close(); };
}
// Sends the first n bytes of a request, then closes (or resets).
std::function<bool(Conn &)> truncated(Bytes b, std::size_t n, bool reset) {
    b.resize(n);
    return [b, reset](Conn &c) {
        if (!c.send(b)) return false;
        reset ? c.reset() : c.close();
        return true;
    };
}
// Asks for a large reply, takes a little of it, then leaves.
std::function<bool(Conn &)> vanishes_mid_reply(Bytes b, bool reset) {
    return [b, reset](Conn &c) {
        std::uint8_t some[4096];
        if (!c.send(b) || !c.recv(some, sizeof some)) return false;
        reset ? c.reset() : c.close();
        return true;
    };
}

std::vector<BadCase> bad_cases() {
    Bytes big_table;
    {
        std::vector<TableItem> items;
        for (std::uint32_t i = 0; i < 131072; ++i) items.push_back({capture_start + 256 * (i % 2048), 256});
        // 32 MiB of 256-byte blocks (the staging path), more than the socket
        // buffers of both ends hold.
        big_table = table(items);
    }
    return {
        {"bad magic", refused({'H', 'X', '0', '1', 0, 0, 0, 0, 4, 0, 0, 0}), "bad request: wrong magic 48 58 30 31"},
        {"zero magic", refused(Bytes(12, 0)), "bad request: wrong magic 00 00 00 00"},
        {"unknown command", refused(request(0x99, 0, {})), "bad request: unknown command 153"},
        {"unknown command 4", refused(request(4, 4, {1})), "bad request: unknown command 4"},
        {"version with a length", refused(request(CMD_VERSION, 0, {})),
         "bad request: CMD_VERSION with third word 0 (4 expected)"},
        {"write with a huge length", refused(request(CMD_REG_WRITE, 0xFFFFFFF0u, {1, 2})),
         "bad request: CMD_REG_WRITE with third word 4294967280 (8 expected)"},
        {"read with the write's length", refused(request(CMD_REG_READ, 8, {1, 2})),
         "bad request: CMD_REG_READ with third word 8 (4 expected)"},
        {"memory read form 12", refused(request(CMD_MEM_READ, 12, {0, 4, 0})),
         "bad request: CMD_MEM_READ with third word 12 (4 or 8 expected)"},
        {"memory read of 1 GiB", refused(mem_read(0, 0x40000000u)), "CMD_MEM_READ of 1073741824 bytes is larger than the window"},
        {"memory read of 4 GiB - 1", refused(mem_read(0x100, 0xFFFFFFFFu)),
         "CMD_MEM_READ of 4294967295 bytes is larger than the window"},
        {"table not a multiple of 8", refused(request(CMD_MEM_READ_TABLE, 12, {0, 4, 0})),
         "bad request: table length 12 is not a multiple of 8"},
        {"table count too large", refused(request(CMD_MEM_READ_TABLE, 0xFFFFFFF8u, {})),
         "bad request: table of 536870911 items is larger than 8388608 items"},
        {"table sizes overflow 32 bits", refused(table({{0, 0x7FFFFFFF}, {0, 0x7FFFFFFF}, {0, 0x7FFFFFFF}})),
         "CMD_MEM_READ_TABLE asks for 6442450941 bytes, more than the window"},
        {"table one byte over the window", refused(table({{0, 0x10000000}, {0, 0x10000001}})),
         "CMD_MEM_READ_TABLE asks for 536870913 bytes, more than the window"},
        {"table negative size", refused(table({{0, 256}, {0, -256}})), "CMD_MEM_READ_TABLE item 1 has a negative size -256"},
        {"truncated header", truncated(reg_read(1), 5, false), "the peer closed the connection in the middle of a request"},
        {"truncated write", truncated(reg_write(0x2000, 5), 16, false),
         "the peer closed the connection in the middle of a request"},
        {"truncated table", truncated(table(std::vector<TableItem>(1000, {0, 256})), 12 + 100, false),
         "the peer closed the connection in the middle of a request"},
        {"reset mid-request", truncated(reg_write(0x2000, 5), 14, true), "receive failed in the middle of a request"},
        {"leaves a memory read", vanishes_mid_reply(mem_read(0, 64u << 20), false), "the peer went away during a reply of 67108864 bytes"},
        {"resets a memory read", vanishes_mid_reply(mem_read(0, 64u << 20), true), "the peer went away during a reply of 67108864 bytes"},
        {"resets a table read", vanishes_mid_reply(big_table, true), "the peer went away during a reply of 33554432 bytes"},
        // A range that leaves the window is answered (zeros for the part
        // outside) and logged; the connection stays usable.
        {"memory read past the end",
         [](Conn &c) {
             Bytes got;
             if (!c.send(mem_read(0x1FFFFF00u, 0x200)) || !c.recv(got, 0x200)) return false;
             if (got != Bytes(0x200, 0)) return false;
             return word(c, request(CMD_VERSION, 4, {})) == 0x00010004u;
         },
         "CMD_MEM_READ 0x1fffff00 + 512 leaves the window; zeros sent for the rest"},
        {"table item outside the window",
         [](Conn &c) {
             Bytes got;
             if (!c.send(table({{0xFFFFFF00u, 256}, {block_offset(0, 0, 0), 256}})) || !c.recv(got, 512)) return false;
             Bytes want(512, 0);
             expected_block(0, 0, 0, want.data() + 256);
             return got == want;
         },
         "CMD_MEM_READ_TABLE: 1 items leave the window; zeros sent for them"},
    };
}

}  // namespace

// Rounds of every bad case, one connection each, on one thread (so that the
// simulator numbers them in order: the well-behaved client is connection 1,
// bad connection i is i + 2), while the well-behaved client runs checked
// requests throughout.
//
// Memory: the simulator's VmRSS is read after every round, once the
// threads of the round's connections are gone (up to a second's wait). The
// lowest reading of rounds 3-12 (thread stacks, the capture's pages and the
// good client's buffers are in place by then) is compared with the lowest of
// the last 10 rounds; the lowest of several, in case a wait ran out. The
// simulator runs with a fixed allocator mmap threshold of 128 KiB, so that
// the large per-connection buffers (256 KiB receive buffer, 4 MiB staging
// buffer, a table's items and gather list) go back to the system when a
// connection ends, and VmRSS shows what the simulator holds rather than
// what the allocator's per-thread arenas cache (with the default dynamic
// threshold those caches alone reach some 20 MiB and then stay).
TEST(SimStorm, BadRequestsEndOnlyTheirConnectionWithOneLogLineEach) {
    SimChild sim({"--max-connections", "64", "--trigger-rate", "100000"},
                 {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"});
    ASSERT_GT(sim.port(), 0) << "hvx-sim did not report its port";
    Conn good(sim.port());
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(make_capture(good));  // also makes the well-behaved client connection 1

    const std::vector<BadCase> cases = bad_cases();
    // Fewer rounds under AddressSanitizer, where the memory bound is not checked.
    constexpr int round_count = HVX_TEST_ASAN ? 40 : 120;
    constexpr int warm_rounds = 2, sample_rounds = 10;
    std::atomic<bool> storm_over{false};
    std::atomic<long> good_requests{0};
    std::string good_failure;
    std::vector<std::string> bad_failures;
    long rss_warm = -1, rss_end = -1;
    int settled = 0;
    const auto t0 = Clock::now();
    const bool in_time = run_bounded(2, std::chrono::seconds(60), sim, [&](int role) {
        if (role == 0) {
            // The well-behaved client: registers, a memory read and a table
            // read, every byte checked, until the storm is over.
            std::mt19937 rng(5);
            Bytes got;
            for (long i = 0; !storm_over || i < 100; ++i) {
                const std::uint32_t index = 0x3000u + std::uint32_t(i % 64), value = rng();
                if (word(good, reg_write(index, value)) != 1 || word(good, reg_read(index)) != value) {
                    good_failure = "register round trip " + std::to_string(i);
                    return;
                }
                const std::uint32_t off = block_offset(std::uint32_t(i) % (frame_count - 1), 0, 0), size = 4096;
                if (!good.send(mem_read(off, size)) || !good.recv(got, size) || got != expected_range(off, size)) {
                    good_failure = "memory read " + std::to_string(i);
                    return;
                }
                const std::uint32_t j = std::uint32_t(i * 37) % frame_count;
                Bytes want(256);
                expected_block(j, 1, 2, want.data());
                if (!good.send(table({{block_offset(j, 1, 2), 256}})) || !good.recv(got, 256) || got != want) {
                    good_failure = "table read " + std::to_string(i);
                    return;
                }
                good_requests += 4;
            }
            return;
        }
        std::vector<long> rss;
        for (int round = 0; round < round_count; ++round) {
            for (const auto &k : cases) {
                Conn c(sim.port());
                if (!c.ok() || !k.act(c)) bad_failures.push_back(std::string(k.name) + " in round " + std::to_string(round));
            }
            // The accepting thread and the good client's.
            settled += sim.settle(2);
            rss.push_back(sim.rss_kib());
        }
        rss_warm = *std::min_element(rss.begin() + warm_rounds, rss.begin() + warm_rounds + sample_rounds);
        rss_end = *std::min_element(rss.end() - sample_rounds, rss.end());
        storm_over = true;
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(in_time) << "the storm did not finish within 60 s";
    EXPECT_EQ(good_failure, "");
    EXPECT_TRUE(bad_failures.empty()) << bad_failures.size() << " bad clients saw something wrong, first: "
                                      << bad_failures.front();
    good.close();
    EXPECT_TRUE(sim.alive());
    EXPECT_EQ(sim.stop(), 0);

    // One line per bad connection, saying why; none for the good client.
    const int bad_conns = round_count * int(cases.size());
    std::vector<std::string> other;
    auto by = lines_by_conn(sim.err(), other);
    EXPECT_TRUE(other.empty()) << other.size() << " lines naming no connection, first: " << other.front();
    EXPECT_EQ(by.count(1), 0u) << by[1].front();
    int wrong = 0;
    for (int i = 0; i < bad_conns; ++i) {
        const int id = i + 2;
        const BadCase &k = cases[std::size_t(i) % cases.size()];
        auto it = by.find(id);
        const bool right = it != by.end() && it->second.size() == 1 &&
                           it->second[0].find(k.log) != std::string::npos;
        if (!right && ++wrong <= 5)
            ADD_FAILURE() << "conn " << id << " (" << k.name << "): expected one line with \"" << k.log << "\", got "
                          << (it == by.end() ? std::string("none") : it->second[0] + (it->second.size() > 1 ? " (and more)" : ""));
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(by.size(), std::size_t(bad_conns)) << "lines for connections that were not bad";

    // Between the two samples lie some 2,400 bad connections: a leak of
    // 1 KiB per connection would add 2.4 MiB, so the bound is 1 MiB.
    ASSERT_GT(rss_warm, 0);
    ASSERT_GT(rss_end, 0);
    std::printf("[storm] %d bad connections (%zu kinds x %d), %ld checked requests of the good client, %.2f s; "
                "hvx-sim VmRSS (lowest of 10 rounds) %ld KiB after round %d, %ld KiB at the end (%+ld KiB); "
                "%d of %d readings with no bad connection's thread left\n",
                bad_conns, cases.size(), round_count, good_requests.load(), secs, rss_warm, warm_rounds + sample_rounds,
                rss_end, rss_end - rss_warm, settled, round_count);
    if (!HVX_TEST_ASAN) EXPECT_LT(rss_end - rss_warm, 1024) << "hvx-sim's resident memory grew during the storm";
}
