// A remote drain whose new span is longer than drain_piece_bytes fetches it
// in pieces and walks each before fetching the next. These tests hold it to
// the one-exchange drain: over random rings (wraps, records split at the
// ring end or ending exactly there, headers across it, write addresses
// inside a record, bad headers) the same drain results, deliveries, drain
// state and messages for every piece size, each piece fetched once, in
// order, never longer than the bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "acquisition/capture.h"
#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::acquisition::DrainState;
using hvx::acquisition::drain_piece_bytes;
using hvx::acquisition::ring_drain;

namespace {

constexpr std::uint32_t base = 0x20000000;
constexpr std::uint32_t ring_start = 1152;

struct DrainResult {
    int result;
    std::vector<Bytes> events;
    int mesp, evcount;
    bool wrap_pending;
    std::string output;
    bool operator==(const DrainResult &) const = default;
};

// One scenario: the board writes records into a ring of ring_bytes and the
// drains run after each burst, with the write address published as the
// board would (or, for some bursts, inside a record that is still being
// written).
class Scenario {
public:
    Scenario(unsigned seed, std::uint32_t ring_bytes) : seed_(seed), end_off_(ring_start + ring_bytes) {}

    std::vector<DrainResult> run(BoardModel &board) {
        std::mt19937 rng(seed_);
        std::vector<std::uint8_t> mem(end_off_, 0);
        std::uint32_t w = ring_start;  // write cursor
        std::uint64_t ts = 1;
        DrainState st;
        std::vector<DrainResult> out;
        auto put = [&](const Bytes &b, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                mem[w] = b[i];
                if (++w == end_off_) w = ring_start;
            }
        };
        const std::uint32_t ring_bytes = end_off_ - ring_start;
        Bytes pending;  // a record published half written, completed next
        for (int burst = 0; burst < 12; ++burst) {
            // At most half the ring between two drains: the writer never laps.
            std::uint32_t budget = ring_bytes / 2;
            if (!pending.empty()) {
                put(pending, pending.size());
                budget -= std::uint32_t(pending.size());
                pending.clear();
            }
            const int records = int(rng() % 9);
            for (int k = 0; k < records; ++k) {
                const std::uint16_t samples = std::uint16_t(1 + rng() % 90);
                Bytes r = record(int(1 + rng() % 8), samples, ts++, rng() % 23 == 0);
                if (r.size() > budget) break;
                budget -= std::uint32_t(r.size());
                put(r, r.size());
            }
            std::uint32_t cur = w;
            if (rng() % 4 == 0 && budget > 200) {
                // A record half written: the write address stands inside it.
                pending = record(3, 40, ts++, false);
                const std::uint32_t save = w;
                put(pending, 1 + rng() % (pending.size() - 1));
                cur = w;
                w = save;  // the whole record is written with the next burst
            }
            board.write_memory(0, mem.data(), mem.size());
            board.set(REG_CAP_ADDR, base + cur);
            board.set(REG_RING_END, base + end_off_);
            DrainResult d{};
            events_ = &d.events;
            hvx::core::console_capture_begin();
            d.result = ring_drain(st, collect, this);
            d.output = hvx::core::console_capture_end();
            d.mesp = st.mesp;
            d.evcount = st.evcount;
            d.wrap_pending = st.wrap_pending;
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    static Bytes record(int channel, std::uint16_t samples, std::uint64_t ts, bool bad) {
        std::size_t padded = (std::size_t(samples) + 3) & ~std::size_t(3);
        Bytes r(24 + 2 * padded, 0);
        auto put16 = [&](std::size_t at, std::uint16_t v) {
            r[at] = std::uint8_t(v);
            r[at + 1] = std::uint8_t(v >> 8);
        };
        put16(0, bad ? 0x8001 : std::uint16_t(1 | ((channel - 1) << 4)));
        put16(2, samples);
        put16(4, std::uint16_t(ts));
        put16(6, std::uint16_t(ts >> 16));
        put16(8, std::uint16_t(ts >> 32));
        for (std::size_t i = 0; i < padded; ++i) put16(24 + 2 * i, std::uint16_t(ts * 31 + i));
        return r;
    }
    static void collect(void *data, int bytes, void *user) {
        auto *self = static_cast<Scenario *>(user);
        const auto *p = static_cast<const std::uint8_t *>(data);
        self->events_->emplace_back(p, p + bytes);
    }

    unsigned seed_;
    std::uint32_t end_off_;
    std::vector<Bytes> *events_ = nullptr;
};

class DrainPieces : public testing::Test {
protected:
    BoardModel board;
    ScriptedPeer peer{board.handler()};
    void SetUp() override { ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1); }

    // The table reads since request `from`, as (window offset, size) pieces.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces_since(std::size_t from) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        auto all = peer.requests();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].command != 6) continue;
            std::uint32_t total = 0;
            for (std::size_t k = 0; k + 1 < all[i].words.size(); k += 2) {
                out.emplace_back(all[i].words[k], all[i].words[k + 1]);
                total += all[i].words[k + 1];
            }
            EXPECT_LE(total, drain_piece_bytes) << "a piece longer than the bound";
        }
        return out;
    }
};

}  // namespace

TEST_F(DrainPieces, EveryPieceSizeGivesTheOneExchangeDrain) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const std::uint32_t ring_bytes = 600 + 8 * (seed * 37 % 200);
        drain_piece_bytes = 0xFFFFFFFFu;  // every span in one exchange
        const std::vector<DrainResult> reference = Scenario(seed, ring_bytes).run(board);
        for (std::uint32_t piece : {24u, 61u, 333u, 1000u}) {
            drain_piece_bytes = piece;
            const std::vector<DrainResult> got = Scenario(seed, ring_bytes).run(board);
            ASSERT_EQ(got.size(), reference.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].result, reference[i].result) << "seed " << seed << " piece " << piece << " drain " << i;
                EXPECT_EQ(got[i].events, reference[i].events) << "seed " << seed << " piece " << piece << " drain " << i;
                EXPECT_EQ(got[i].mesp, reference[i].mesp) << "seed " << seed << " piece " << piece << " drain " << i;
                EXPECT_EQ(got[i].evcount, reference[i].evcount) << "seed " << seed << " piece " << piece;
                EXPECT_EQ(got[i].wrap_pending, reference[i].wrap_pending) << "seed " << seed << " piece " << piece;
                EXPECT_EQ(got[i].output, reference[i].output) << "seed " << seed << " piece " << piece;
            }
            if (testing::Test::HasFailure()) return;
        }
    }
}

TEST_F(DrainPieces, PiecesCoverTheSpanOnceInOrder) {
    // 100 records of 20 samples (64 bytes each), wrapped once: the span runs
    // from the ring end's last 1600 bytes through 4800 bytes of the start.
    const std::uint32_t end_off = ring_start + 8000;
    std::vector<std::uint8_t> mem(end_off, 0);
    std::uint32_t w = ring_start + 6400;
    for (int k = 0; k < 100; ++k) {
        std::uint8_t r[64] = {};
        r[0] = 1;
        r[2] = 20;
        r[4] = std::uint8_t(k);
        for (int i = 0; i < 64; ++i) {
            mem[w] = r[i];
            if (++w == end_off) w = ring_start;
        }
    }
    DrainState st;
    st.mesp = int((ring_start + 6400) / 2);
    st.prev_capture_addr = base + ring_start + 6400;
    board.write_memory(0, mem.data(), mem.size());
    board.set(REG_CAP_ADDR, base + w);
    board.set(REG_RING_END, base + end_off);
    drain_piece_bytes = 1000;
    const std::size_t before = peer.requests().size();
    int delivered = 0;
    auto count = [](void *, int bytes, void *user) {
        EXPECT_EQ(bytes, 64);
        ++*static_cast<int *>(user);
    };
    ASSERT_EQ(ring_drain(st, count, &delivered), 1);
    EXPECT_EQ(delivered, 100);
    EXPECT_EQ(st.mesp, int(w / 2));

    // Stream order: part a up to the ring end, then part b from the start.
    std::uint64_t expect = ring_start + 6400, total = 0;
    for (auto [addr, size] : pieces_since(before)) {
        if (expect == end_off) expect = ring_start;
        EXPECT_EQ(addr, expect);
        expect += size;
        total += size;
    }
    EXPECT_EQ(total, 6400u);
}
