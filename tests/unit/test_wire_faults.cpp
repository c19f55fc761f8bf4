// Faults on the wire, for every reply of the command table: replies that
// arrive in pieces (one byte at a time, or split in two at every offset), a
// peer that closes after every possible count of reply bytes, and a reset in
// the middle of a reply. One table of requests drives all of them; each row
// states the reply, the receive calls the request makes for it, and what the
// request returns when the peer closes after k of its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "hvx.h"
#include "remote/connection.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {


// What a request left behind: its result (int results as their 32-bit
// pattern, pointers zero-extended) and the caller's buffer after the call.
struct Outcome {
    std::uint64_t result = 0;
    Bytes landed;
    bool operator==(const Outcome &o) const { return result == o.result && landed == o.landed; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "result 0x" << std::hex << o.result << std::dec << ", " << o.landed.size() << " bytes";
    return os;
}

testing::AssertionResult same(const Outcome &got, const Outcome &want) {
    if (got == want) return testing::AssertionSuccess();
    auto r = testing::AssertionFailure() << "got " << got << ", want " << want;
    const std::size_t n = std::min(got.landed.size(), want.landed.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got.landed[i] != want.landed[i]) {
            r << "; first differing byte " << i << ": " << int(got.landed[i]) << " vs "
              << int(want.landed[i]);
            break;
        }
    return r;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + 1 + i * 7 + (i >> 8));
    return b;
}

std::uint32_t le32_prefix(const Bytes &b, int k) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && i < k; ++i) v |= std::uint32_t(b[std::size_t(i)]) << (8 * i);
    return v;
}

constexpr std::uint8_t untouched = 0xEE;

struct Row {
    std::string name;
    Bytes reply;
    // Byte counts of the receive calls the request makes for the whole reply.
    std::vector<int> receives;
    // Runs the request (the caller's buffer filled with `untouched` first).
    std::function<Outcome()> call;
    // The outcome when the peer closes after k reply bytes; k = size is whole delivery.
    std::function<Outcome(int k)> after;
    // The result of a failed exchange; none when the request runs no failure path.
    std::optional<std::uint64_t> failure;
    int size() const { return int(reply.size()); }
};

std::uint64_t as_result(int r) { return std::uint32_t(r); }

// A 4-byte reply that is the result; bytes that never arrive read as 0.
Row word_row(std::string name, std::uint8_t seed, std::function<std::uint64_t()> f,
             std::uint64_t failure) {
    Bytes reply = pattern(4, seed);
    return {std::move(name), reply, {4}, [f] { return Outcome{f(), {}}; },
            [reply](int k) { return Outcome{le32_prefix(reply, k), {}}; }, failure};
}

// A 4-byte acknowledgement: read and discarded, the result is 1.
Row ack_row(std::string name, std::uint8_t seed, std::function<int()> f) {
    return {std::move(name), pattern(4, seed), {4}, [f] { return Outcome{as_result(f()), {}}; },
            [](int) { return Outcome{1, {}}; }, 0};
}

// A reply received straight into the caller's buffer of `capacity` bytes:
// the bytes that arrived land in place, the rest stays as it was.
Row block_row(std::string name, Bytes reply, std::vector<int> receives, std::size_t capacity,
              std::function<int(void *)> f, int whole, int closed, std::optional<std::uint64_t> failure) {
    const int n = int(reply.size());
    return {std::move(name), reply, std::move(receives),
            [f, capacity] {
                Bytes buf(capacity, untouched);
                int r = f(buf.data());
                return Outcome{as_result(r), buf};
            },
            [reply, capacity, n, whole, closed](int k) {
                Bytes buf(capacity, untouched);
                std::copy(reply.begin(), reply.begin() + k, buf.begin());
                return Outcome{as_result(k == n ? whole : closed), buf};
            },
            failure};
}

// The length-prefixed status block of total length len: the length word is
// received first, then len - 4 bytes into a cleared 2348-byte scratch block
// (a longer block's surplus received and dropped); the first min(len, 2316)
// bytes are copied out and the length word stored over the first four.
Row upp_row(std::string name, std::uint32_t len, std::vector<int> receives) {
    Bytes reply = le32s({len});
    Bytes rest = pattern(len - 4, 0x60);
    reply.insert(reply.end(), rest.begin(), rest.end());
    constexpr std::size_t capacity = 2316 + 16;
    const int n = int(reply.size());
    return {std::move(name), reply, std::move(receives),
            [] {
                Bytes buf(capacity, untouched);
                int r = hvx_get_upp_status(buf.data());
                return Outcome{as_result(r), buf};
            },
            [reply, n](int k) {
                const std::int32_t got_len = std::int32_t(le32_prefix(reply, k));
                Bytes scratch(2348, 0);
                for (int i = 4; i < k && i < 2348; ++i) scratch[std::size_t(i)] = reply[std::size_t(i)];
                const std::size_t copy = std::min<std::uint32_t>(std::uint32_t(got_len), 2316);
                Bytes buf(capacity, untouched);
                std::copy(scratch.begin(), scratch.begin() + long(copy), buf.begin());
                for (int i = 0; i < 4; ++i) buf[std::size_t(i)] = std::uint8_t(std::uint32_t(got_len) >> (8 * i));
                // 4 plus what the block's receive reported: 0 once the peer closed.
                return Outcome{k == n ? std::uint64_t(n) : 4, buf};
            },
            as_result(-1)};
}

std::vector<Row> command_table() {
    std::vector<Row> rows;
    rows.push_back(word_row("version", 1, [] { return std::uint64_t(hvx_remote_version()); },
                            0xFFFFFFFFu));
    rows.push_back(word_row("reg_read", 2, [] { return std::uint64_t(hvx_reg_read(5)); }, 0xFFFFFFFFu));
    rows.push_back(ack_row("reg_write", 3, [] { return hvx_reg_write(20, 0x12345678); }));
    rows.push_back(word_row("mem_vaddr", 4,
                            [] { return std::uint64_t(reinterpret_cast<std::uintptr_t>(hvx_mem_vaddr(0x40))); },
                            0));
    rows.push_back(ack_row("adc_reset", 5, [] { return hvx_adc_reset(); }));
    rows.push_back(ack_row("adc_freq", 6, [] { return hvx_adc_freq(50); }));
    rows.push_back(word_row("clkphase", 7, [] { return as_result(hvx_remote_clkphase(3)); }, as_result(-1)));
    {
        // Into the caller's 48-byte block; the result is its word 0 as it then stands.
        Row r = block_row("evcap_status", pattern(48, 8), {48}, 48 + 4,
                          [](void *b) { return hvx_evcap_status(static_cast<int *>(b)); }, 0, 0, 9);
        auto block = r.after;
        r.after = [block](int k) {
            Outcome o = block(k);
            o.result = le32_prefix(o.landed, 4);
            return o;
        };
        rows.push_back(r);
    }
    {
        Bytes reply = pattern(48, 9);
        rows.push_back({"evcap_status_null", reply, {48}, [] { return Outcome{as_result(hvx_evcap_status(nullptr)), {}}; },
                        [reply](int k) { return Outcome{le32_prefix(reply, k), {}}; }, 9});
    }
    {
        // 128 bytes into a cleared scratch block; its first 64 reach the caller.
        Bytes reply = pattern(128, 10);
        rows.push_back({"mcaheader", reply, {128},
                        [] {
                            Bytes buf(80, untouched);
                            int r = hvx_get_mcaheader(buf.data());
                            return Outcome{as_result(r), buf};
                        },
                        [reply](int k) {
                            Bytes buf(80, untouched);
                            for (int i = 0; i < 64; ++i) buf[std::size_t(i)] = i < k ? reply[std::size_t(i)] : 0;
                            return Outcome{k == 128 ? 128u : 0u, buf};
                        },
                        as_result(-1)});
    }
    rows.push_back(block_row("get_status", pattern(1504, 11), {1504}, 1504 + 8,
                             [](void *b) { return remote_get_status(b); }, 1, 1, 0));
    rows.push_back(upp_row("upp_status_100", 100, {4, 96}));
    rows.push_back(upp_row("upp_status_2348", 2348, {4, 2344}));
    rows.push_back(upp_row("upp_status_surplus", 2600, {4, 2344, 252}));
    rows.push_back(block_row("mem_read", pattern(64, 12), {64}, 64 + 4,
                             [](void *b) { return hvx_mem_read(0x1000, 64, b); }, 64, 0, as_result(-1)));
    rows.push_back(block_row("table", pattern(64, 13), {64}, 64 + 4,
                             [](void *b) {
                                 const mem_table_item items[2] = {{0x2000, 40}, {0x0100, 24}};
                                 return hvx_mem_read_table(b, items, 2);
                             },
                             2, 2, as_result(-1)));
    // The data request has no reply of its own; the receive that follows takes
    // the next bytes and never ends the connection.
    rows.push_back(block_row("mcadata", pattern(64, 14), {64}, 64 + 4,
                             [](void *b) {
                                 if (hvx_evcap_getdata() != 12) return -100;
                                 return hvx_get_mcadata(b, 64);
                             },
                             64, 0, std::nullopt));
    return rows;
}

// '!' markers the receive loop prints when the reply arrives in pieces ending
// at `ends`: one for every piece boundary strictly inside a receive call (the
// piece before it leaves that call's bytes outstanding).
int marks_for(const std::vector<int> &receives, const std::vector<int> &ends) {
    int marks = 0;
    for (int b : ends) {
        int start = 0;
        for (int m : receives) {
            if (b > start && b < start + m) ++marks;
            start += m;
        }
    }
    return marks;
}

std::vector<int> every_byte(int n) {
    std::vector<int> ends;
    for (int i = 1; i <= n; ++i) ends.push_back(i);
    return ends;
}

// The offsets from..to that a test over the socket tries for a row: every
// one, except under Wine, where a socket exchange costs about 2 ms and a long
// block takes every offset near its ends and its receive-call boundaries and
// every 16th in between (the whole program must stay within a few tens of
// seconds there).
std::vector<int> offsets_to_try(const Row &row, int from, int to) {
    std::vector<int> marks{from, to};
    int start = 0;
    for (int m : row.receives) marks.push_back(start += m);
    const bool sampled = net::running_under_wine() && row.size() > 128;
    std::vector<int> out;
    for (int k = from; k <= to; ++k) {
        bool near = std::any_of(marks.begin(), marks.end(), [k](int b) { return std::abs(k - b) <= 16; });
        if (!sampled || near || k % 16 == 0) out.push_back(k);
    }
    return out;
}

// The scripted byte source: delivers the reply in pieces ending at `ends`,
// never more than a call asks for; 0 (closed) once everything was delivered.
struct Pieces {
    const Bytes *bytes;
    std::vector<int> ends;
    int pos = 0;
    std::size_t piece = 0;

    static int recv(void *context, void *data, int len) {
        auto *p = static_cast<Pieces *>(context);
        if (p->pos >= int(p->bytes->size())) return 0;
        while (p->ends[p->piece] <= p->pos) ++p->piece;
        const int n = std::min(len, p->ends[p->piece] - p->pos);
        std::memcpy(data, p->bytes->data() + p->pos, std::size_t(n));
        p->pos += n;
        return n;
    }
};

// Runs the row's receive calls one after another over the scripted pieces;
// true when every call completed and the reply landed whole, in order.
testing::AssertionResult receive_in_pieces(const Row &row, const std::vector<int> &ends,
                                           std::string *marks) {
    Pieces src{&row.reply, ends};
    Bytes landed;
    console_capture_begin();
    for (int m : row.receives) {
        Bytes dest(std::size_t(m), untouched);
        int r = hvx::remote::receive_loop_with(Pieces::recv, &src, dest.data(), m);
        if (r != m) {
            console_capture_end();
            return testing::AssertionFailure() << "a receive of " << m << " returned " << r;
        }
        landed.insert(landed.end(), dest.begin(), dest.end());
    }
    *marks = console_capture_end();
    if (landed != row.reply) return testing::AssertionFailure() << "the reply landed out of order";
    return testing::AssertionSuccess();
}

// A connection to a scripted peer made with the connect step alone (no
// settings reload), the state set as after an open, every exchange bounded.
class WireFaults : public OpenPeer {
protected:
    std::vector<Row> rows = command_table();

    void SetUp() override {
        start_peer([this](const Request &) {
            std::lock_guard<std::mutex> l(mu_);
            return next_;
        });
        // A request that waits for bytes that never come fails after 3 s
        // (through the failure path, which the checks count) instead of hanging.
        hvx_set_timeout(3000);
    }

    // The reply to every following request.
    void answer(Reply r) {
        std::lock_guard<std::mutex> l(mu_);
        next_ = std::move(r);
    }

    testing::AssertionResult connect() {
        console_capture_begin();
        int ok = connect_step_only(peer->target().c_str());
        std::string said = console_capture_end();
        if (ok != 1) return testing::AssertionFailure() << "connect step: " << said;
        return testing::AssertionSuccess();
    }

    bool connected() const { return socket_stored(); }

    // Waits (bounded) until the client has read every byte sent so far, so
    // that the next piece cannot join the previous one in a single receive.
    // Once a wait runs out (the client stopped reading: a fault the checks
    // report), later waits return at once, so the test fails fast.
    std::function<void()> when_read() const {
        auto gave_up = std::make_shared<bool>(false);
        return [gave_up] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!*gave_up && unread_reply_bytes() > 0) {
                if (std::chrono::steady_clock::now() > deadline) *gave_up = true;
                std::this_thread::yield();
            }
        };
    }

    // Runs the row with its reply in pieces ending at `ends` over the real
    // socket; the result and bytes must be those of whole delivery, and the
    // markers at most those of the exact count (pieces may arrive together).
    // False when this delivery went wrong.
    bool run_in_pieces(const Row &row, const std::vector<int> &ends, Reply reply, int *seen,
                       int *expected) {
        answer(std::move(reply));
        console_capture_begin();
        Outcome got = row.call();
        std::string marks = console_capture_end();
        const int exact = marks_for(row.receives, ends);
        auto same_result = same(got, row.after(row.size()));
        EXPECT_TRUE(same_result);
        EXPECT_EQ(marks.find_first_not_of('!'), std::string::npos) << marks;
        EXPECT_LE(int(marks.size()), exact);
        *seen += int(marks.size());
        *expected += exact;
        return same_result && int(marks.size()) <= exact;
    }

private:
    std::mutex mu_;
    Reply next_;
};

}  // namespace

// Through the seam, where the deliveries are exactly the scripted pieces: one
// '!' for every delivery that leaves bytes outstanding in its receive call.
TEST(WireFaultsSeam, EveryReplyInPiecesMarksEachDeliveryLeavingBytesOutstanding) {
    for (const Row &row : command_table()) {
        SCOPED_TRACE(row.name);
        const int n = row.size();
        std::string marks;
        ASSERT_TRUE(receive_in_pieces(row, every_byte(n), &marks));
        int expected = 0;
        for (int m : row.receives) expected += m - 1;
        EXPECT_EQ(marks, std::string(std::size_t(expected), '!')) << "one byte at a time";
        for (int s = 1; s < n; ++s) {
            ASSERT_TRUE(receive_in_pieces(row, {s, n}, &marks)) << "split at " << s;
            // A split on a receive call's own boundary leaves nothing outstanding.
            ASSERT_EQ(marks, std::string(std::size_t(marks_for(row.receives, {s})), '!')) << "split at " << s;
        }
    }
}

TEST_F(WireFaults, EveryReplyOneByteAtATimeGivesTheWholeDeliveryResult) {
    int seen = 0, expected = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(connect());  // a fresh connection per row: a fault in one stays there
        run_in_pieces(row, every_byte(row.size()), Reply::data(row.reply).in_pieces(1).paced(when_read()),
                      &seen, &expected);
    }
    // Pieces that the client reads before the next is sent arrive on their own;
    // only a badly delayed client sees some of them together.
    EXPECT_GE(2 * seen, expected) << seen << " of " << expected << " markers";
    RecordProperty("markers_seen", seen);
    RecordProperty("markers_exact", expected);
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(connected());
}

TEST_F(WireFaults, EveryReplySplitInTwoAtEveryOffsetGivesTheWholeDeliveryResult) {
    int seen = 0, expected = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(connect());
        for (int s : offsets_to_try(row, 1, row.size() - 1)) {
            SCOPED_TRACE("split at " + std::to_string(s));
            if (!run_in_pieces(row, {s, row.size()}, Reply::data(row.reply).cut_at({s}).paced(when_read()),
                               &seen, &expected))
                break;  // one report per row
        }
    }
    EXPECT_GE(2 * seen, expected) << seen << " of " << expected << " markers";
    RecordProperty("markers_seen", seen);
    RecordProperty("markers_exact", expected);
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(connected());
}

// The peer closes after k reply bytes, for every k up to the whole reply: not
// a failed exchange. Each request returns its own result for the bytes it
// got, the connection stays stored, and the callback does not run.
TEST_F(WireFaults, PeerClosingAfterEveryReplyByteCount) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int k : offsets_to_try(row, 0, row.size())) {
            SCOPED_TRACE("closed after " + std::to_string(k));
            ASSERT_TRUE(connect());
            answer(Reply::data(row.reply).closing_after(k).paced([] {}));
            console_capture_begin();
            Outcome got = row.call();
            std::string marks = console_capture_end();
            auto same_result = same(got, row.after(k));
            EXPECT_TRUE(same_result);
            // The closing receive prints its marker; a whole reply prints none.
            EXPECT_EQ(marks.empty(), k == row.size()) << marks;
            EXPECT_EQ(marks.find_first_not_of('!'), std::string::npos) << marks;
            EXPECT_EQ(disconnects, 0);
            EXPECT_TRUE(connected());
            if (!same_result || disconnects != 0) break;  // one report per row
        }
    }
}

// A reset after k reply bytes, at several k in every request that has a
// failure path: the failure result, the callback once, the connection gone;
// the next request fails at its send, with no second callback and nothing sent.
TEST_F(WireFaults, ResetMidReplyRunsTheFailurePathOnce) {
    if (net::running_under_wine())
        GTEST_SKIP() << "Wine reports a reset as an orderly close at times, when the machine is busy";
    for (const Row &row : rows) {
        if (!row.failure) continue;
        SCOPED_TRACE(row.name);
        const int n = row.size();
        std::set<int> offsets{0, 1, 4, n / 2, n - 1};
        for (int k : offsets) {
            if (k >= n) continue;
            SCOPED_TRACE("reset after " + std::to_string(k));
            ASSERT_TRUE(connect());
            disconnects = 0;
            answer(Reply::data(row.reply).resetting_after(k).paced(when_read()));
            console_capture_begin();
            Outcome got = row.call();
            std::string marks = console_capture_end();
            EXPECT_EQ(got.result, *row.failure);
            // The partial delivery (unless k ends a receive call) and the failing call.
            const int partial = k > 0 ? marks_for(row.receives, {k}) : 0;
            EXPECT_EQ(marks, std::string(std::size_t(partial + 1), '!'));
            EXPECT_EQ(disconnects, 1);
            EXPECT_FALSE(connected());
            EXPECT_EQ(net_startups(), 0);

            const std::size_t received = peer->received().size();
            const int connections = peer->connections();
            console_capture_begin();
            EXPECT_EQ(row.call().result, *row.failure) << "the next request";
            EXPECT_EQ(console_capture_end(), "");
            EXPECT_EQ(disconnects, 1);
            EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
            EXPECT_EQ(peer->received().size(), received);
            EXPECT_EQ(peer->connections(), connections);
        }
    }
}
