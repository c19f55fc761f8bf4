// Event capture: the ring drain over both readers (a local window read in
// place, and the host copy fetched over the network in one exchange), wrapped
// and split records, bad headers, untrusted ring geometry, the event walk of
// a finished run, and the run itself against the board model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/capture.h"
#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::acquisition::DrainState;
using hvx::acquisition::ring_drain;
using Ops = std::vector<RegOp>;

namespace {

// Address of the window's first byte as the registers give it. The board model's memory and the
// table reads use offsets from here, so offset 1152, the ring start, is address 0x20000480.
constexpr std::uint32_t base = 0x20000000;

// Stores the low byte first. The caller must have sized b to at least at + 2 bytes.
void put16(Bytes &b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// An event record as the board stores it: header words 0-11, then the
// payload padded to a multiple of 4 samples.
Bytes event_record(int channel, std::uint16_t samples, std::uint64_t ts, std::uint16_t seed,
                   std::uint16_t word0 = 0) {
    // Rounds up to a multiple of 4: 5 samples become 8, while 8 and 0 stay. The record is then 24
    // + 2 * 8 = 40 bytes for 5 samples, and 24 bytes for none.
    std::size_t padded = (std::size_t(samples) + 3) & ~std::size_t(3);
    Bytes r(24 + 2 * padded, 0);
    // Low four bits hold the marker 1, and the channel minus one starts at bit 4: channel 3 gives
    // 0x21, channel 32 gives 0x1F1. A nonzero word0 replaces the whole word, which is how tests
    // build bad headers.
    put16(r, 0, word0 != 0 ? word0 : std::uint16_t(1 | ((channel - 1) << 4)));
    put16(r, 2, samples);
    // The timestamp takes words 2 to 4, lowest word first, so bits 48 and up of ts are dropped.
    put16(r, 4, std::uint16_t(ts));
    put16(r, 6, std::uint16_t(ts >> 16));
    put16(r, 8, std::uint16_t(ts >> 32));
    // Each of these words differs from its neighbours, so a field read from the wrong place is
    // noticed: seed 0x10 puts 0x15 in word 5 and 0x19 in word 9.
    for (int w = 5; w <= 9; ++w) put16(r, 2 * std::size_t(w), std::uint16_t(seed + w));
    put16(r, 20, 0xAAAA);
    put16(r, 22, 0x5555);
    for (std::size_t i = 0; i < padded; ++i) put16(r, 24 + 2 * i, std::uint16_t(seed * 16 + i));
    return r;
}

// The ring in a byte image of the window's first bytes, with the board's
// write cursor: records continue at the ring start after the ring end.
struct Ring {
    // Byte offset just past the last ring byte, counted from the window start and not from the
    // ring start.
    std::uint32_t end_off;
    std::vector<std::uint8_t> mem;
    std::uint32_t w = 1152;

    // The image is at least 4096 bytes even for a tiny ring; the bytes past end_off stay zero.
    explicit Ring(std::uint32_t end) : end_off(end), mem(std::max<std::uint32_t>(end, 4096), 0) {}
    // n is an end index into b, not a count. put(r, 30) followed by put(r, ~0, 30) writes one
    // record in two parts. Nothing checks whether the overwritten ring bytes were drained.
    void put(const Bytes &b, std::size_t n = ~std::size_t(0), std::size_t from = 0) {
        for (std::size_t i = from; i < b.size() && i < n; ++i) {
            mem[w] = b[i];
            // Wraps as soon as the end is reached, so cur() does not return the ring end itself. A
            // test that wants that address must pass it to publish().
            if (++w == end_off) w = 1152;
        }
    }
    std::uint32_t cur() const { return base + w; }
    std::uint32_t ring_end() const { return base + end_off; }
};

enum class Reader { local, remote };

// Runs every test on both readers. The usual order is Ring::put, publish(), drain(), then checks
// on events, output and st. fetches() adds a check of the traffic for the remote reader.
class Drain : public OpenPeerWithParam<Reader> {
protected:
    BoardModel board;
    std::uint32_t regs[64] = {};
    // Carries the walk's position from one drain() to the next. A test that starts over on a new
    // ring must reset it.
    DrainState st;
    std::vector<Bytes> events;
    std::string output;
    std::size_t requests_seen = 0;

    void SetUp() override {
        if (GetParam() == Reader::remote) {
            start(board.handler());
            requests_seen = peer->requests().size();
        } else {
            use_local_windows(regs, nullptr);
        }
    }
    // cur and end replace the ring's own values, for write addresses and ring ends that Ring would
    // not produce. The remote board receives a copy of the image, so later put() calls need
    // another publish(). The local window points into r.mem, so the ring must outlive the drains
    // that read it.
    void publish(Ring &r, std::optional<std::uint32_t> cur = {}, std::optional<std::uint32_t> end = {}) {
        std::uint32_t c = cur ? *cur : r.cur();
        std::uint32_t e = end ? *end : r.ring_end();
        if (GetParam() == Reader::remote) {
            board.write_memory(0, r.mem.data(), r.mem.size());
            board.set(REG_CAP_ADDR, c);
            board.set(REG_RING_END, e);
        } else {
            use_local_windows(regs, r.mem.data());
            regs[REG_CAP_ADDR] = c;
            regs[REG_RING_END] = e;
        }
    }
    // Copies the bytes, so events does not depend on the record's memory after the callback
    // returns.
    static void collect(void *data, int bytes, void *user) {
        auto *self = static_cast<Drain *>(user);
        const auto *p = static_cast<const std::uint8_t *>(data);
        self->events.emplace_back(p, p + bytes);
    }
    int drain(bool with_callback = true) {
        hvx::core::console_capture_begin();
        int r = ring_drain(st, with_callback ? collect : nullptr, this);
        output = hvx::core::console_capture_end();
        return r;
    }
    // Memory requests since the last call (remote only): each a table read
    // given as its items.
    std::vector<std::vector<std::uint32_t>> fetches() {
        std::vector<std::vector<std::uint32_t>> out;
        // With the local reader there is no peer and the result is empty. Tests can therefore call
        // this in both modes to discard traffic or expect none, and check a non-empty list under
        // remote() only.
        if (!peer) return out;
        auto all = peer->requests();
        for (std::size_t i = requests_seen; i < all.size(); ++i) {
            EXPECT_NE(all[i].command, 3u) << "a drain reads the ring with table reads only";
            // The words are (offset, bytes) pairs: {1272, 16, 1152, 56} is one request that reads
            // two spans.
            if (all[i].command == 6) out.push_back(all[i].words);
        }
        requests_seen = all.size();
        return out;
    }
    bool remote() const { return GetParam() == Reader::remote; }
};

using Fetches = std::vector<std::vector<std::uint32_t>>;

}  // namespace

INSTANTIATE_TEST_SUITE_P(Readers, Drain, testing::Values(Reader::local, Reader::remote),
                         [](const testing::TestParamInfo<Reader> &i) {
                             return i.param == Reader::local ? std::string("local") : std::string("remote");
                         });

TEST_P(Drain, PlainSpanDeliversCompleteRecordsOnly) {
    Ring ring(4096);
    const Bytes r0 = event_record(1, 5, 100, 1), r1 = event_record(2, 8, 200, 2),
                r2 = event_record(3, 0, 300, 3), r3 = event_record(4, 20, 400, 4);
    ring.put(r0);
    ring.put(r1);
    ring.put(r2);
    ring.put(r3, 30);  // the fourth is being written
    publish(ring);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(events, (std::vector<Bytes>{r0, r1, r2}));
    EXPECT_EQ(events[0].size(), 40u);  // L = 5: P = 8
    // mesp counts 16-bit words from the window start. The ring start is 1152 / 2 = 576, and the
    // records of 40, 40 and 24 bytes add 20, 20 and 12, giving 628. The unfinished fourth record
    // does not move it.
    EXPECT_EQ(st.mesp, 576 + 20 + 20 + 12);
    EXPECT_EQ(st.prev_capture_addr, base + 1286);
    EXPECT_EQ(st.evcount, 3);
    // One request covers everything up to the write address, including the incomplete part: 40 +
    // 40 + 24 + 30 = 134 bytes.
    if (remote()) EXPECT_EQ(fetches(), (Fetches{{1152, 134}}));

    ring.put(r3, ~std::size_t(0), 30);
    publish(ring);
    events.clear();
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events, (std::vector<Bytes>{r3}));
    EXPECT_EQ(st.mesp, (1152 + 104 + 64) / 2);
    // The next read starts at the walk's position, 628 * 2 = 1256, and not at the previous write
    // address 1286. The 30 bytes fetched before are read again with the remaining 34.
    if (remote()) EXPECT_EQ(fetches(), (Fetches{{1256, 64}}));
}

TEST_P(Drain, UnchangedWriteAddressReachesNothing) {
    Ring ring(4096);
    ring.put(event_record(1, 4, 1, 1));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events.size(), 1u);
    // Discards the first drain's request, so the check at the end speaks for the second drain
    // alone.
    fetches();
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(st.mesp, 576 + 16);
    EXPECT_TRUE(fetches().empty());
}

TEST_P(Drain, RecordSplitAtTheRingEndIsJoined) {
    // Ring end 16 bytes after the third record: the fourth (P + 12 = 20 words)
    // has 16 bytes before the end and 24 after the ring start.
    for (bool with_callback : {true, false}) {
        SCOPED_TRACE(with_callback ? "callback" : "no callback");
        // Both passes share the fixture, so the walk must go back to the ring start along with the
        // new ring.
        st = DrainState{};
        events.clear();
        Ring ring(1152 + 3 * 40 + 16);
        const Bytes r3 = event_record(5, 8, 0xABCDEF012345ull, 9), r4 = event_record(6, 4, 7, 10);
        for (int i = 0; i < 3; ++i) ring.put(event_record(1, 8, i, std::uint16_t(i)));
        publish(ring);
        EXPECT_EQ(drain(with_callback), 1);
        // 576 + 3 * 20 words, which is byte 1272, 16 bytes before the ring end at 1288.
        EXPECT_EQ(st.mesp, 636);
        ring.put(r3);
        ring.put(r4);
        publish(ring);
        EXPECT_EQ(drain(with_callback), 1);
        EXPECT_EQ(output, "");
        // Without a callback nothing is collected, yet position, count and requests must come out
        // the same.
        if (with_callback) {
            ASSERT_EQ(events.size(), 5u);
            EXPECT_EQ(events[3], r3);
            EXPECT_EQ(events[4], r4);
        }
        EXPECT_EQ(st.mesp, 576 + 12 + 16);  // 588 after the split, then r4
        EXPECT_EQ(st.evcount, 5);
        // The second drain gets both spans in one request: 16 bytes up to the ring end, then 24
        // for the rest of r3 and 32 for r4.
        if (remote()) EXPECT_EQ(fetches(), (Fetches{{1152, 120}, {1272, 16, 1152, 56}}));
    }
}

TEST_P(Drain, RecordEndingExactlyAtTheRingEndAfterAWrap) {
    Ring ring(1152 + 3 * 40);
    const Bytes r2 = event_record(2, 8, 2, 2), r3 = event_record(3, 0, 3, 3);
    ring.put(event_record(1, 8, 0, 0));
    ring.put(event_record(1, 8, 1, 1));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ring.put(r2);  // ends at the ring end; the writer goes on at the start
    ring.put(r3);
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], r2);
    EXPECT_EQ(events[3], r3);
    // r2 fills the ring up to its end and leaves no tail to skip, so the walk restarts at 576 and
    // r3 adds 12 words.
    EXPECT_EQ(st.mesp, 576 + 12);
    if (remote()) EXPECT_EQ(fetches(), (Fetches{{1152, 80}, {1232, 40, 1152, 24}}));
}

TEST_P(Drain, WriteAddressAtTheRingEndThenWrapped) {
    // The board reports the ring end itself as its write address: the walk
    // stands exactly at the end and goes on at the ring start after the wrap.
    Ring ring(1152 + 3 * 40);
    for (int i = 0; i < 3; ++i) ring.put(event_record(1, 8, i, std::uint16_t(i)));
    // Ring::cur() would give the ring start here, because its cursor has wrapped already.
    publish(ring, base + ring.end_off);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(st.mesp, (1152 + 120) / 2);
    const Bytes r3 = event_record(4, 0, 3, 3);
    ring.put(r3);
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], r3);
    EXPECT_EQ(st.mesp, 576 + 12);
    // With no bytes left before the end, the second request has no empty first span and reads just
    // the 24 bytes at the ring start.
    if (remote()) EXPECT_EQ(fetches(), (Fetches{{1152, 120}, {1152, 24}}));
}

TEST_P(Drain, HeaderStraddlingTheRingEnd) {
    // The first record ends at 1192 and the ring at 1194, which leaves room for a single header
    // word. The sample count has to be read from the ring start.
    Ring ring(1152 + 40 + 2);
    const Bytes r1 = event_record(7, 8, 0x1234, 5);
    ring.put(event_record(1, 8, 0, 0));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ring.put(r1);  // word 0 before the ring end, word 1 after the start
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], r1);
    // One of r1's 20 words lies before the ring end, so the walk ends 19 words after the ring
    // start.
    EXPECT_EQ(st.mesp, 576 + 20 - 1);
}

TEST_P(Drain, SplitRecordWaitsUntilItsTailIsWritten) {
    Ring ring(1152 + 3 * 40 + 16);
    for (int i = 0; i < 3; ++i) ring.put(event_record(1, 8, i, std::uint16_t(i)));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    const Bytes r3 = event_record(5, 8, 77, 9), r4 = event_record(6, 4, 78, 10);
    // 26 bytes include the whole 24-byte header, so the record's length is readable while most of
    // its payload is missing.
    ring.put(r3, 26);  // 16 bytes before the end, 10 after the start
    publish(ring);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events.size(), 3u);
    // The position stays on the split record, and wrap_pending records that the writer has passed
    // the ring end before the walk did. The next drain must finish this record before it goes on
    // from the ring start.
    EXPECT_EQ(st.mesp, 636);
    EXPECT_TRUE(st.wrap_pending);
    ring.put(r3, ~std::size_t(0), 26);
    ring.put(r4);
    publish(ring);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], r3);
    EXPECT_EQ(events[4], r4);
    EXPECT_FALSE(st.wrap_pending);
    // 12 words of r3 lie after the ring start and r4 takes 16: 576 + 12 + 16.
    EXPECT_EQ(st.mesp, 604);
}

TEST_P(Drain, BadHeaderStopsTheWalkOnThatRecord) {
    Ring ring(4096);
    const Bytes r0 = event_record(1, 8, 0, 0);
    ring.put(r0);
    ring.put(event_record(2, 8, 1, 1, 0x8011));  // marker 1, but bit 15 set
    ring.put(event_record(3, 8, 2, 2));
    publish(ring);
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(output, "data corrupted! 8011\n");
    EXPECT_EQ(events, (std::vector<Bytes>{r0}));
    // The walk stays on the bad record at 576 + 20. The valid record behind it is not delivered
    // either.
    EXPECT_EQ(st.mesp, 596);
    // evcount includes the bad record, so it is one more than the number of events delivered.
    EXPECT_EQ(st.evcount, 2);
    // Later drains meet the same record again.
    ring.put(event_record(4, 8, 3, 3));
    publish(ring);
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(output, "data corrupted! 8011\n");
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(st.mesp, 596);
}

TEST_P(Drain, UntrustedGeometryEndsTheWalkAsCorrupted) {
    // message holds the address that was rejected, in hex without leading zeros: the ring end in
    // the first four cases, the write address in the others. The last case shows that a ring end
    // of 0x40000000 itself is accepted, while 0x40000002 is not.
    struct Case {
        const char *name;
        std::uint32_t cur, end;
        const char *message;
    };
    const Case cases[] = {
        {"ring_end_at_ring_start", base + 1192, 0x20000480, "data corrupted! 20000480\n"},
        {"ring_end_below_ring_start", base + 1192, 0x20000100, "data corrupted! 20000100\n"},
        {"ring_end_past_the_window", base + 1192, 0x40000002, "data corrupted! 40000002\n"},
        {"ring_end_wrapped_around", base + 1192, 0x00000800, "data corrupted! 800\n"},
        {"write_address_below_ring_start", 0x20000100, base + 2048, "data corrupted! 20000100\n"},
        {"write_address_past_ring_end", base + 2052, base + 2048, "data corrupted! 20000804\n"},
        {"write_address_outside_the_window", 0x60000000, 0x40000000, "data corrupted! 60000000\n"},
    };
    Ring ring(2048);
    ring.put(event_record(1, 8, 0, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh state, so the checks below can compare with the initial
        // values.
        st = DrainState{};
        events.clear();
        publish(ring, c.cur, c.end);
        EXPECT_EQ(drain(), 0);
        EXPECT_EQ(output, c.message);
        EXPECT_TRUE(events.empty());
        // Position and previous write address keep their initial values, and no ring memory is
        // fetched: the addresses are checked before they are used.
        EXPECT_EQ(st.mesp, 576);
        EXPECT_EQ(st.prev_capture_addr, 0x20000480u);
        EXPECT_TRUE(fetches().empty());
    }
}

TEST_P(Drain, RecordLongerThanTheRingIsCorrupted) {
    Ring ring(1152 + 64);
    ring.put(event_record(1, 8, 0, 0));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    // A header of 100 samples (224 bytes) in the 24 bytes before the end of a
    // 64-byte ring: its part after the ring start would pass the ring end.
    ring.put(event_record(1, 100, 1, 1), 24);
    // A write address of 1160 lies below the walk's 1192, so the drain treats the record as split.
    // The 200 payload bytes would have to fit into a ring of 64.
    publish(ring, base + 1160);
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(output, "data corrupted! 1\n");
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(st.mesp, 596);
}

TEST_P(Drain, WalkBeyondAShrunkenRingEndIsCorrupted) {
    Ring ring(2048);
    ring.put(event_record(1, 8, 0, 0));
    ring.put(event_record(1, 0, 1, 1));
    publish(ring);
    EXPECT_EQ(drain(), 1);
    // 576 + 20 + 12, which is byte 1216 and so past the ring end of 1200 published next.
    EXPECT_EQ(st.mesp, 608);
    fetches();
    // The ring end now lies before the walk's position, and the writer wrapped.
    publish(ring, base + 1160, base + 1200);
    EXPECT_EQ(drain(), 0);
    // The value printed is the new ring end, base + 1200. Both addresses are plausible on their
    // own; it is the walk's position that no longer fits.
    EXPECT_EQ(output, "data corrupted! 200004b0\n");
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(st.mesp, 608);
    EXPECT_TRUE(fetches().empty());
}

TEST(DrainNoInterface, ReadsNothing) {
    DrainState st;
    hvx::core::console_capture_begin();
    // Returns 1 as for a good drain, so the result alone does not tell that there was nothing to
    // read.
    EXPECT_EQ(ring_drain(st, nullptr, nullptr), 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "");
    EXPECT_EQ(st.mesp, 576);
}

using DrainCutShort = OpenPeer;

TEST_F(DrainCutShort, TableReadThePeerClosedMidReplyWalksNothing) {
    // The peer closes half-way through the second drain's table read: the
    // request itself succeeds, but the copy holds old bytes, so the drain must
    // deliver nothing from it (before, it walked the stale copy and handed
    // over records already delivered).
    BoardModel board;
    ScriptedPeer::Handler model = board.handler();
    // Stays false through the first drain, which must complete so that the local copy holds old
    // records.
    std::atomic<bool> cut{false};
    start([&](const Request &r) {
        Reply reply = model(r);
        if (cut && r.command == 6) reply.closing_after(int(reply.bytes.size() / 2));
        return reply;
    });

    // The timestamp identifies a record here, because record i is written with timestamp i. The
    // list then shows both the order and any record delivered twice.
    struct Seen {
        std::vector<std::uint64_t> ts;
    } seen;
    auto collect = [](void *data, int, void *user) {
        const auto *p = static_cast<const std::uint8_t *>(data);
        std::uint64_t ts = 0;
        // Bytes 4 to 9 of the record, lowest first, are the 48 bits that event_record stores in
        // words 2 to 4.
        for (int i = 0; i < 6; ++i) ts |= std::uint64_t(p[4 + i]) << (8 * i);
        static_cast<Seen *>(user)->ts.push_back(ts);
    };
    // Room for 12 records of 40 bytes; the 8 written here do not wrap.
    Ring ring(1152 + 12 * 40);
    auto publish = [&] {
        board.write_memory(0, ring.mem.data(), ring.mem.size());
        board.set(REG_CAP_ADDR, ring.cur());
        board.set(REG_RING_END, ring.ring_end());
    };
    for (int i = 0; i < 4; ++i) ring.put(event_record(1, 8, std::uint64_t(i), std::uint16_t(i)));
    publish();
    DrainState st;
    hvx::core::console_capture_begin();
    EXPECT_EQ(ring_drain(st, collect, &seen), 1);
    // Four new records; the half-filled copy still holds the tail of the
    // first drain's, which a stale walk would deliver a second time.
    for (int i = 4; i < 8; ++i) ring.put(event_record(1, 8, std::uint64_t(i), std::uint16_t(i)));
    publish();
    cut = true;
    // A lost connection is not corruption, so the result is still 1. connection_lost() is what
    // tells the two apart.
    EXPECT_EQ(ring_drain(st, collect, &seen), 1);
    const std::string out = hvx::core::console_capture_end();
    EXPECT_EQ(out.find("corrupted"), std::string::npos) << out;
    EXPECT_EQ(seen.ts, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // The second drain counted nothing, so a later walk would not take the missed records as
    // delivered.
    EXPECT_EQ(st.evcount, 4);
    EXPECT_TRUE(hvx::acquisition::connection_lost());
}

// --- the walk over a finished run ---------------------------------------

namespace {

// Tests of the walk that follows a run. rec is the cursor that hvx_evcap_get_next moves: open()
// places it on the ring start, and a test writes records into the board's memory and sets evnum
// before walking.
class GetNext : public OpenPeer {
protected:
    BoardModel board;
    std::size_t requests_seen = 0;
    capture_info rec{};

    void open() {
        start(board.handler());
        requests_seen = peer->requests().size();
        std::memset(&rec, 0, sizeof rec);
        // In 16-bit words, like DrainState::mesp: 576 is byte offset 1152.
        rec.ev_pos = 576;
        rec.mem_base = base;
    }
    // Returns every request since the last call without filtering by command, so a count checked
    // on it covers other traffic too.
    std::vector<Request> memory_reads() {
        auto all = peer->requests();
        std::vector<Request> out(all.begin() + long(requests_seen), all.end());
        requests_seen = all.size();
        return out;
    }
};

}  // namespace

TEST_F(GetNext, WalksTheStoredEventsAndDescribesEach) {
    open();
    // The three cover a padded payload, the highest channel and an empty payload with all 48
    // timestamp bits set.
    const Bytes r0 = event_record(3, 5, 0x123456789ABCull, 0x10), r1 = event_record(32, 8, 7, 0x20),
                r2 = event_record(1, 0, 0xFFFFFFFFFFFFull, 0x30);
    Bytes all = r0;
    all.insert(all.end(), r1.begin(), r1.end());
    all.insert(all.end(), r2.begin(), r2.end());
    board.write_memory(1152, all.data(), all.size());
    rec.evnum = 3;

    capture_event ev{};
    std::uint8_t data[64];
    ASSERT_EQ(hvx_evcap_get_next(&rec, &ev, data), 1);
    EXPECT_EQ(ev.index, 0);
    EXPECT_EQ(ev.tag, 0x21);
    EXPECT_EQ(ev.channel, 3);
    EXPECT_EQ(ev.samples, 5);
    EXPECT_EQ(ev.timestamp, 0x123456789ABCull);
    EXPECT_EQ(ev.word5, 0x15);
    EXPECT_EQ(ev.word6, 0x16);
    EXPECT_EQ(ev.word8, 0x18);
    EXPECT_EQ(ev.word9, 0x19);
    // position is where the event itself starts, while rec.ev_pos below has already moved on to
    // the next one.
    EXPECT_EQ(ev.position, 576);
    // The payload arrives with its padding: 16 bytes for 5 samples. A caller's buffer must be
    // sized for the padded count.
    EXPECT_EQ(Bytes(data, data + 16), Bytes(r0.begin() + 24, r0.end()));
    EXPECT_EQ(rec.ev_pos, 596);
    EXPECT_EQ(rec.ev_index, 1);
    auto reads = memory_reads();
    ASSERT_EQ(reads.size(), 2u);
    // Header and payload are separate reads, the second at 1152 + 24 = 1176.
    EXPECT_EQ(reads[0].words, (std::vector<std::uint32_t>{1152, 24}));
    EXPECT_EQ(reads[1].words, (std::vector<std::uint32_t>{1176, 16}));

    ASSERT_EQ(hvx_evcap_get_next(&rec, &ev, nullptr), 1);  // no payload read
    EXPECT_EQ(ev.index, 1);
    EXPECT_EQ(ev.tag, 0x1F1);
    EXPECT_EQ(ev.channel, 32);
    EXPECT_EQ(ev.position, 596);
    EXPECT_EQ(memory_reads().size(), 1u);

    ASSERT_EQ(hvx_evcap_get_next(&rec, &ev, data), 1);
    EXPECT_EQ(ev.samples, 0);
    EXPECT_EQ(ev.timestamp, 0xFFFFFFFFFFFFull);
    EXPECT_EQ(ev.position, 616);
    memory_reads();

    // Set to a nonzero value so the check below proves that the call clears it when there are no
    // more events.
    ev.samples = 99;
    EXPECT_EQ(hvx_evcap_get_next(&rec, &ev, data), 0);  // evnum reached
    EXPECT_EQ(ev.samples, 0);
    // 616 plus the 12 words of the empty third event. The failing call moved neither the position
    // nor the index.
    EXPECT_EQ(rec.ev_pos, 628);
    EXPECT_EQ(rec.ev_index, 3);
}

TEST_F(GetNext, BadHeaderIsReportedAndNotPassed) {
    open();
    // The low four bits of 0x0012 are 2, not the marker 1. The temporary record lives until the
    // end of this statement, long enough for write_memory to read its 32 bytes.
    board.write_memory(1152, event_record(1, 4, 0, 0, 0x0012).data(), 32);
    rec.evnum = 5;
    capture_event ev{};
    ev.samples = 9;
    // The second round shows that the record is met again: position and index do not move past a
    // bad header.
    for (int i = 0; i < 2; ++i) {
        hvx::core::console_capture_begin();
        EXPECT_EQ(hvx_evcap_get_next(&rec, &ev, nullptr), 0);
        EXPECT_EQ(hvx::core::console_capture_end(), "corrupted! 12\n");
        EXPECT_EQ(ev.samples, 0);
        EXPECT_EQ(rec.ev_pos, 576);
        EXPECT_EQ(rec.ev_index, 0);
    }
}

TEST_F(GetNext, WaveformRunRecordHasNoEvents) {
    open();
    // A valid record is present at the ring start, so it must be evnum 0 that ends the walk.
    board.write_memory(1152, event_record(1, 4, 0, 0).data(), 32);
    rec = capture_info{};  // as hvx_capture_execute leaves it: evnum 0
    capture_event ev{};
    EXPECT_EQ(hvx_evcap_get_next(&rec, &ev, nullptr), 0);
    EXPECT_EQ(ev.samples, 0);
}

TEST_F(GetNext, RecordReachingPastTheWindowIsCorrupted) {
    open();
    // A valid header 40 bytes below the window end whose 16-sample payload
    // would pass it.
    const std::uint32_t at = 0x20000000 - 40;
    // Only the 40 bytes that fit are written. The whole record would take 24 + 32 = 56.
    board.write_memory(at, event_record(2, 16, 0, 0).data(), 40);
    rec.evnum = 1;
    rec.ev_pos = int(at / 2);
    capture_event ev{};
    std::uint8_t data[32];
    // The fill shows that the payload buffer is left untouched when the record is refused.
    std::memset(data, 0xEE, sizeof data);
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_evcap_get_next(&rec, &ev, data), 0);
    EXPECT_EQ(hvx::core::console_capture_end(), "corrupted! 11\n");
    EXPECT_EQ(ev.samples, 0);
    // The position stays on the refused record. The message above shows its word 0, 0x11 for
    // channel 2, although that header is valid in itself.
    EXPECT_EQ(rec.ev_pos, int(at / 2));
    EXPECT_EQ(Bytes(data, data + 32), Bytes(32, 0xEE));
}

// --- the run ---------------------------------------------------------------

namespace {

// A board that publishes a ring when a start value is written, and ends the
// run by itself after a number of reads of the control register.
class EvcapRun : public OpenPeer {
protected:
    BoardModel board;
    // To be filled before run(): the start write copies it into the board's memory.
    Ring ring{4096};
    int run_reads = 0;            // CAP_CTRL reads after the start that keep the run bit
    std::uint32_t run_extra = 0;  // bits left behind when the run ends (0x8: error)
    // True from the start write until the run ends, whether by itself or by a software stop. It
    // keeps the control reads and writes made before the start from being taken for the end of a
    // run.
    bool running = false;
    int reads = 0;
    std::vector<Bytes> events;
    std::function<void(const Bytes &)> on_event;

    // Installs the hooks, then connects. REG_EVCOUNT is set to 2 whatever the ring holds, so
    // info.evnum can be told apart from the number of events delivered.
    void open(std::uint32_t adc_config = 0x01000100) {
        board.set(REG_ADC_CONFIG, adc_config);
        board.set(REG_EVCOUNT, 2);
        board.on_write = [this](int index, std::uint32_t v) {
            if (index != REG_CAP_CTRL) return;
            if (v & 1u) {
                running = true;
                reads = 0;
                // Published at the start and not earlier, because the library itself writes
                // REG_CAP_ADDR while it programs the run and would overwrite the cursor.
                board.write_memory(0, ring.mem.data(), ring.mem.size());
                board.set(REG_CAP_ADDR, ring.cur());
                board.set(REG_RING_END, ring.ring_end());
            } else if (running) {
                running = false;
                board.set(REG_CAP_CTRL, v | run_extra);
            }
        };
        board.on_read = [this](int index) -> std::uint32_t {
            // With run_reads 0 the first poll after the start finds the run ended. With 1000, a
            // thousand polls still see the run bit. reads advances while running only.
            if (index == REG_CAP_CTRL && running && reads++ >= run_reads) {
                running = false;
                board.set(REG_CAP_CTRL, run_extra);  // the board's end state
            }
            return board.get(index);
        };
        start(board.handler());
        // Drops the register traffic of opening, so board.ops() begins with the run's first
        // access.
        board.clear_ops();
    }
    static void collect(void *data, int bytes, void *user) {
        auto *self = static_cast<EvcapRun *>(user);
        const auto *p = static_cast<const std::uint8_t *>(data);
        self->events.emplace_back(p, p + bytes);
        // Called after the copy is stored, so a test can act from inside the delivery, for example
        // to abort.
        if (self->on_event) self->on_event(self->events.back());
    }
    // Returns the run's record and puts the console output in *out, which must not be null.
    capture_info run(unsigned mask, int length, int mode, std::string *out) {
        hvx::core::console_capture_begin();
        capture_info info = hvx_evcap_execute(mask, length, mode, collect, this);
        *out = hvx::core::console_capture_end();
        return info;
    }
    Ops ops_after_start() const { return board.ops_after_start(); }
};

const char *flag_down = "#capture start flag goes down. (terminated by software)\n";

}  // namespace

TEST_F(EvcapRun, ProgramsTheRunAndDrainsAtTheEnd) {
    const Bytes r0 = event_record(1, 5, 10, 1), r1 = event_record(8, 8, 20, 2);
    ring.put(r0);
    ring.put(r1);
    // With this configuration the clock is 100 and the divider 4, hence the 25.0 expected below.
    open(0x01030100);
    board.set(REG_GPS_TIME, 77);
    std::string out;
    // The mask has 9 bits, but this configuration allows 8 channels, so 0xFF is programmed and
    // reported.
    capture_info info = run(0x1FF, 100, 4, &out);
    EXPECT_EQ(out, flag_down);
    // The full order matters. Control is read first to refuse a second run, then cleared, and the
    // start value 7 is written after every other setting. Once the polls see the run bit down, the
    // final drain reads write address and ring end; control is read again for the error bit before
    // the event count.
    EXPECT_EQ(board.ops(),
              (Ops{R(REG_ADC_CONFIG), R(REG_GPS_TIME), R(REG_GPS_10NS), R(REG_GPS_MAXCOUNT),
                   R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0), W(REG_CAP_LENGTH, 100),
                   W(REG_CAP_ADDR, 0x20000480), W(REG_CH_MASK, 0xFF), W(REG_TIME48, 0),
                   W(REG_TIME48, 1), R(REG_TIME48), W(REG_TIME48, 3), R(REG_TIME48),
                   W(REG_TIME48, 5), R(REG_TIME48), W(REG_CAP_COUNT, 152500), W(REG_CAP_CTRL, 7),
                   R(REG_CAP_CTRL), R(REG_CAP_CTRL), R(REG_CAP_ADDR), R(REG_RING_END),
                   R(REG_CAP_CTRL), R(REG_EVCOUNT)}));
    EXPECT_EQ(events, (std::vector<Bytes>{r0, r1}));
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(info.mask, 0xFFu);
    EXPECT_EQ(info.chnum, 8);
    EXPECT_EQ(info.length, 100);
    EXPECT_EQ(info.evnum, 2);
    EXPECT_EQ(info.count, 0);
    EXPECT_EQ(info.mode, 4);
    EXPECT_EQ(info.bits, 0);
    EXPECT_EQ(info.clock_mhz, 100);
    EXPECT_EQ(info.divider, 4);
    EXPECT_DOUBLE_EQ(info.sampling_mhz, 25.0);
    EXPECT_EQ(info.gps_time, 77);
    // The record comes back positioned on the first event with mem_base set, so it can go straight
    // into hvx_evcap_get_next.
    EXPECT_EQ(info.ev_pos, 576);
    EXPECT_EQ(info.ev_index, 0);
    EXPECT_EQ(info.mem_base, 0x20000000u);
    EXPECT_GT(info.start_time, 0);
    EXPECT_GE(info.end_time, info.start_time);
    // The record walks the same events afterwards.
    capture_event ev{};
    ASSERT_EQ(hvx_evcap_get_next(&info, &ev, nullptr), 1);
    EXPECT_EQ(ev.timestamp, 10u);
    ASSERT_EQ(hvx_evcap_get_next(&info, &ev, nullptr), 1);
    EXPECT_EQ(ev.channel, 8);
    EXPECT_EQ(hvx_evcap_get_next(&info, &ev, nullptr), 0);
}

TEST_F(EvcapRun, LengthCountAndStartValuePerMode) {
    struct Case {
        const char *name;
        std::uint32_t adc_config;
        int length, mode;
        std::uint32_t cap_length, cap_count, start;
    };
    // The 18bit configurations double the programmed length, 100 to 200, but not the count. In
    // mode 4 the count is 100 * 1525 = 152500; in mode 5 it equals the length. 1001 goes through
    // as it is.
    const Case cases[] = {
        {"mode4", 0x01000100, 100, 4, 100, 152500, 7},
        {"mode4_18bit", 0x19000100, 100, 4, 200, 152500, 7},
        {"mode5", 0x01000100, 100, 5, 100, 100, 15},
        {"mode5_18bit", 0x19000100, 100, 5, 200, 100, 15},
        {"not_rounded", 0x01000100, 1001, 5, 1001, 1001, 15},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.set(REG_ADC_CONFIG, c.adc_config);
        board.clear_ops();
        std::string out;
        capture_info info = run(0x1, c.length, c.mode, &out);
        EXPECT_EQ(info.status, RUN_OK);
        // The record keeps the caller's length, even when the register got twice that.
        EXPECT_EQ(info.length, c.length);
        // Gives the first value written to the register since clear_ops(). 0xBAD stands for no
        // write at all, and no case expects it.
        auto written = [&](int index) {
            for (const RegOp &op : board.ops())
                if (op.kind == 'w' && op.index == index) return op.value;
            return 0xBADu;
        };
        EXPECT_EQ(written(REG_CAP_LENGTH), c.cap_length);
        EXPECT_EQ(written(REG_CAP_COUNT), c.cap_count);
        Ops ops = board.ops();
        // Control is written with 0 before the start, so the search asks for the run bit.
        auto start = std::find_if(ops.begin(), ops.end(), [](const RegOp &op) {
            return op.kind == 'w' && op.index == REG_CAP_CTRL && (op.value & 1u);
        });
        ASSERT_NE(start, ops.end());
        EXPECT_EQ(start->value, c.start);
    }
}

TEST_F(EvcapRun, ModeOtherThan4Or5IsRefusedWithoutWriting) {
    open(0x02000100);
    for (int mode : {3, 0, 1, 6, -1}) {
        SCOPED_TRACE(mode);
        board.clear_ops();
        std::string out;
        capture_info info = run(0x3FFFF, 50, mode, &out);
        EXPECT_EQ(out, "");
        EXPECT_EQ(info.status, RUN_ERROR);
        // The refused mode is not stored, while mask, channel count and length are filled in
        // already.
        EXPECT_EQ(info.mode, 0);
        EXPECT_EQ(info.mask, 0xFFFFu);
        EXPECT_EQ(info.chnum, 16);
        EXPECT_EQ(info.length, 50);
        EXPECT_EQ(info.mem_base, 0u);
        // Reading the configuration is the sole access, so refusing a mode cannot disturb a run in
        // progress.
        EXPECT_EQ(board.ops(), (Ops{R(REG_ADC_CONFIG)}));
    }
}

TEST_F(EvcapRun, RunInProgressIsRefused) {
    open();
    // Bit 0 is set before the call, which is what marks a run as active.
    board.set(REG_CAP_CTRL, 0x7);
    std::string out;
    capture_info info = run(0x1, 50, 5, &out);
    EXPECT_EQ(out, "another run\n");
    EXPECT_EQ(info.status, RUN_BUSY);
    EXPECT_EQ(info.mode, 5);
    // The access list ends with the control read: nothing is written to the board that is still
    // running.
    EXPECT_EQ(board.ops(), (Ops{R(REG_ADC_CONFIG), R(REG_GPS_TIME), R(REG_GPS_10NS),
                                R(REG_GPS_MAXCOUNT), R(REG_CAP_CTRL)}));
}

TEST_F(EvcapRun, Bit4StopsTheRun) {
    ring.put(event_record(1, 4, 1, 1));
    open();
    board.on_read = [this](int index) -> std::uint32_t {
        // While the run lasts, each control read gives 0x17, the run bit together with bit 4. The
        // on_write hook from open() clears running when the library stops the run.
        if (index == REG_CAP_CTRL && running) board.set(REG_CAP_CTRL, 0x11 | 0x6);
        return board.get(index);
    };
    std::string out;
    capture_info info = run(0x1, 50, 4, &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(events.size(), 1u);
    // The stop writes 0x17 without bit 0, so 0x16: the other bits are kept. The drain comes after
    // the stop.
    EXPECT_EQ(ops_after_start(), (Ops{R(REG_CAP_CTRL), R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0x16),
                                      R(REG_CAP_ADDR), R(REG_RING_END), R(REG_CAP_CTRL),
                                      R(REG_EVCOUNT)}));
}

TEST_F(EvcapRun, ErrorBitAtTheEndGivesRunErrorWithoutEvnum) {
    ring.put(event_record(1, 4, 1, 1));
    open();
    run_extra = 0x8;
    std::string out;
    capture_info info = run(0x1, 50, 5, &out);
    EXPECT_EQ(out, flag_down);
    EXPECT_EQ(info.status, RUN_ERROR);
    // The board holds a count of 2, but it is not read once the error bit is seen.
    EXPECT_EQ(info.evnum, 0);
    EXPECT_EQ(events.size(), 1u);  // the final drain still delivers
}

TEST_F(EvcapRun, InterruptStopsTheRunThenDrains) {
    ring.put(event_record(1, 4, 1, 1));
    ring.put(event_record(2, 4, 2, 2));
    open();
    // Keeps the run bit up for far longer than the test needs, so the interrupt is what ends the
    // run.
    run_reads = 1000;
    // Raised before the run starts. The request is still pending at the first poll, since starting
    // a run does not clear it.
    hvx_interrupt();
    std::string out;
    capture_info info = run(0x1, 50, 4, &out);
    EXPECT_EQ(out, "#CTRL+C pushed abort\n");
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(info.evnum, 2);
    EXPECT_EQ(events.size(), 2u);
    // One poll, then the start value 7 without its run bit, and the drain after that: records
    // written before the stop are still delivered.
    EXPECT_EQ(ops_after_start(), (Ops{R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0x6), R(REG_CAP_ADDR),
                                      R(REG_RING_END), R(REG_CAP_CTRL), R(REG_EVCOUNT)}));
}

TEST_F(EvcapRun, CorruptedRecordGivesRunCorrupted) {
    ring.put(event_record(1, 4, 1, 1));
    // 0x0003 lacks the marker 1. This record is reported and the one before it is delivered.
    ring.put(event_record(1, 4, 2, 2, 0x0003));
    open();
    std::string out;
    capture_info info = run(0x1, 50, 4, &out);
    EXPECT_EQ(out, std::string(flag_down) + "data corrupted! 3\n");
    EXPECT_EQ(info.status, RUN_CORRUPTED);
    // Unlike the error bit, corruption still lets the board's event count be read.
    EXPECT_EQ(info.evnum, 2);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(EvcapRun, AbortFromTheEventCallbackDuringAPeriodicDrain) {
    // The run goes on until the drain after about a second; its first event
    // aborts the run, the drain finishes its walk and reports progress, and
    // the next poll ends the run.
    ring.put(event_record(1, 4, 1, 1));
    ring.put(event_record(2, 4, 2, 2));
    open();
    // Large enough that the board does not end the run by itself within the test.
    run_reads = 1 << 30;
    board.set(REG_EV_TOTAL, 7);
    board.set(REG_EVCOUNT, 5);
    const std::uint32_t cur = ring.cur();
    // prev keeps the hook from open(), which publishes the ring and must still run. The counter is
    // set after the start write because the library writes REG_CAP_COUNT itself before starting.
    // 15258 is printed as 10 seconds.
    board.on_write = [this, prev = board.on_write](int index, std::uint32_t v) {
        prev(index, v);
        if (index == REG_CAP_CTRL && (v & 1u)) board.set(REG_CAP_COUNT, 15258);  // elapsed counter
    };
    // Called for the first event already, yet both events arrive: the abort takes effect at the
    // next poll and not inside the walk.
    on_event = [](const Bytes &) { hvx_capture_abort(); };
    std::string out;
    capture_info info = run(0x1, 50, 4, &out);
    char progress[128];
    std::snprintf(progress, sizeof progress,
                  "Elapsed 10.000000[s] , data count=7 5 addr=%x\n#capture aborted.\n", cur);
    EXPECT_EQ(out, progress);
    EXPECT_EQ(info.status, RUN_ABORTED);
    // The board's count is 5, as the progress line shows, but an aborted run does not take it
    // over.
    EXPECT_EQ(info.evnum, 0);
    EXPECT_GT(info.end_time, 0);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(EvcapRun, LostConnectionEndsWithRunError) {
    ring.put(event_record(1, 4, 1, 1));
    open();
    run_reads = 1 << 30;
    count_disconnects();
    board.intercept = [this](const Request &r) -> std::optional<Reply> {
        // Resets the connection on a control read after the start. The earlier control read, which
        // looks for another run, still gets its answer.
        if (r.command == 1 && r.words.at(0) == REG_CAP_CTRL && running) return Reply::rst();
        return std::nullopt;
    };
    std::string out;
    capture_info info = run(0x1, 50, 4, &out);
    EXPECT_EQ(out, "!");  // the receive loop's marker; no corrupted record
    EXPECT_EQ(info.status, RUN_ERROR);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(events.empty());
}

// The batched run: records copied into the caller's buffers, handed over
// when the next one does not fit and at the end of each drain.
namespace {

struct Batch {
    Bytes data;
    int records, drain_end;
    // Kept for its address, to tell which buffer a call delivered from. The contents are in data.
    const void *buffer;
};

// The batches list is the complete sequence of callback calls, so an empty list means that the
// callback is not called.
struct BatchCase {
    const char *name;
    int capacity;       // of the first buffer
    int next_capacity;  // of each buffer handed back; 0 ends the deliveries
    bool second_buffer; // hand back another buffer instead of the same one
    std::vector<std::pair<int, int>> batches;  // (records, drain_end) of each call
};

struct BatchSinkUser {
    std::vector<Batch> calls;
    const BatchCase *c = nullptr;
    std::vector<std::uint8_t> first, second;

    // Copies the batch before returning, because the same buffer may be filled again next. The
    // returned buffer and *capacity together describe where the following records go; null ends
    // the deliveries.
    static void *on_batch(void *data, int bytes, int records, int drain_end, int *capacity, void *user) {
        auto *self = static_cast<BatchSinkUser *>(user);
        const auto *p = static_cast<const std::uint8_t *>(data);
        self->calls.push_back({Bytes(p, p + bytes), records, drain_end, data});
        *capacity = self->c->next_capacity;
        if (self->c->next_capacity == 0) return nullptr;
        return self->c->second_buffer ? self->second.data() : data;
    }
};

}  // namespace

TEST_F(EvcapRun, BatchedRunHandsOverFullBuffersAndDrainEnds) {
    const Bytes r0 = event_record(1, 4, 10, 1), r1 = event_record(2, 4, 20, 2), r2 = event_record(3, 8, 30, 3);
    // The capacities in the cases rest on these sizes. 70 holds the first two records, 64 bytes,
    // but not the third at 104 in total; 104 is an exact fit; 20 is less than any record.
    ASSERT_EQ(r0.size() + r1.size(), 64u);
    ASSERT_EQ(r2.size(), 40u);
    const BatchCase cases[] = {
        {"two fit, the third goes to the reused buffer", 70, 70, false, {{2, 0}, {1, 1}}},
        {"each buffer handed back is another", 70, 70, true, {{2, 0}, {1, 1}}},
        {"all fit: one call at the drain's end", 104, 104, false, {{3, 1}}},
        {"a null return ends the deliveries", 70, 0, false, {{2, 0}}},
        {"a buffer smaller than a record delivers nothing", 20, 20, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ring = Ring{4096};
        ring.put(r0);
        ring.put(r1);
        ring.put(r2);
        // Reconnects for each case, so the hooks, the register contents and the run state start
        // afresh.
        open();
        BatchSinkUser user;
        user.c = &c;
        user.first.assign(std::size_t(c.capacity), 0);
        user.second.assign(std::size_t(c.next_capacity), 0);
        hvx::core::console_capture_begin();
        capture_info info = hvx_evcap_execute_batched(0x7, 100, 4, user.first.data(), c.capacity,
                                                      BatchSinkUser::on_batch, &user);
        EXPECT_EQ(hvx::core::console_capture_end(), flag_down);
        EXPECT_EQ(info.status, RUN_OK);
        EXPECT_EQ(info.evnum, 2);  // as hvx_evcap_execute: the board's count
        std::vector<std::pair<int, int>> got;
        Bytes delivered;
        for (const auto &b : user.calls) {
            got.emplace_back(b.records, b.drain_end);
            delivered.insert(delivered.end(), b.data.begin(), b.data.end());
        }
        // A full buffer is handed over with drain_end 0 as soon as the next record does not fit.
        // The rest follows with drain_end 1.
        EXPECT_EQ(got, c.batches);
        Bytes expected;
        int n = 0;
        for (const auto &b : c.batches) n += b.first;
        // The records delivered are a prefix of the three in ring order, so the first n joined
        // together give the expected bytes, whatever the split into batches.
        for (const Bytes *r : {&r0, &r1, &r2})
            if (n-- > 0) expected.insert(expected.end(), r->begin(), r->end());
        EXPECT_EQ(delivered, expected);
        // Just the first two cases make a second call: one returns the same buffer, the other a
        // different one.
        if (user.calls.size() == 2)
            EXPECT_EQ(user.calls[1].buffer, c.second_buffer ? user.second.data() : user.first.data());
    }
}

TEST(EvcapBatched, NullBufferOrCallbackDeliversNothing) {
    std::uint8_t buf[256];
    hvx::core::console_capture_begin();
    // The user pointer is null as well, and on_batch would dereference it, so this also relies on
    // the callback not being called.
    capture_info a = hvx_evcap_execute_batched(0x1, 50, 4, nullptr, 256, BatchSinkUser::on_batch, nullptr);
    capture_info b = hvx_evcap_execute_batched(0x1, 50, 7, buf, 256, nullptr, nullptr);
    // The message appears once although two runs were requested: the first went through to its
    // end, the second was refused for its mode before starting.
    EXPECT_EQ(hvx::core::console_capture_end(), flag_down);
    EXPECT_EQ(a.status, RUN_OK);
    EXPECT_EQ(b.status, RUN_ERROR);  // the mode is checked as by hvx_evcap_execute
}

TEST(EvcapNoInterface, RunEndsAtTheFirstPoll) {
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x1, 50, 4, nullptr, nullptr);
    // With no interface, control does not show the run bit, so the run ends as if the board had
    // stopped, with RUN_OK and no events.
    EXPECT_EQ(hvx::core::console_capture_end(), flag_down);
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(info.evnum, 0);
    EXPECT_EQ(info.ev_pos, 576);
}
