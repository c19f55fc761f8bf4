// Fuzzes the event drain and hvx_evcap_get_next. The input is the ring's
// memory (front: the bytes from window byte 1152 on) and, from its end, the
// capture registers each drain sees (write address, ring end), the event
// count and walk position, and which reader runs: the local window read in
// place, or the remote host copy fetched with table reads (in pieces of a
// size the input picks) from a board model behind the fuzz platform layer,
// optionally inside a whole hvx_evcap_execute run.
//
// The local window is the full 512 MiB reserved range with a guard after it;
// during the drains everything from the page after the ring end on is made
// inaccessible, since no drain may read past the ring end. Every record
// handed to the callback is read byte by byte and checked against the
// record format.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "acquisition/capture.h"
#include "core/console.h"
#include "core/state.h"
#include "fuzz_peer.h"
#include "hvx.h"

namespace {

using hvx::acquisition::capture_start_offset;
using hvx::acquisition::mem_base;
using hvx::acquisition::window_size;

constexpr std::size_t page = 4096;
constexpr std::size_t guard_bytes = 1 << 20;

std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
void put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// The ring's contents: window bytes [1152, 1152 + ring.size()); zeros elsewhere.
std::vector<std::uint8_t> ring;

void model_read(std::uint64_t offset, std::uint8_t *out, std::size_t len) {
    std::memset(out, 0, len);
    const std::uint64_t lo = capture_start_offset, hi = lo + ring.size();
    const std::uint64_t a = offset > lo ? offset : lo;
    const std::uint64_t b = offset + len < hi ? offset + len : hi;
    if (a < b) std::memcpy(out + (a - offset), ring.data() + (a - lo), std::size_t(b - a));
}

// What the registers read as, drain after drain.
struct Step {
    std::uint32_t cur_addr, ring_end;
};

struct Registers {
    std::vector<Step> steps;
    std::size_t step = 0;  // advanced by every read of REG_CAP_ADDR after the first
    bool addr_read = false;
    std::uint32_t adc_config = 0;
    std::uint32_t evcount = 0;
    int run_polls = 0;     // reads of REG_CAP_CTRL that show the run bit (after the first)
    bool ended_by_board = false;
    int ctrl_reads = 0;

    const Step &current() const { return steps[step < steps.size() ? step : steps.size() - 1]; }

    std::uint32_t read(std::uint32_t index) {
        switch (index) {
        case REG_CAP_ADDR:
            if (addr_read && step + 1 < steps.size()) ++step;
            addr_read = true;
            return current().cur_addr;
        case REG_RING_END: return current().ring_end;
        case REG_ADC_CONFIG: return adc_config;
        case REG_EVCOUNT: return evcount;
        case REG_EV_TOTAL: return evcount;
        case REG_CAP_CTRL:
            // Idle when the run is started, then running for a while; the end
            // comes from the board (bit 4) or as the run bit going down.
            if (ctrl_reads++ == 0) return 0;
            if (ctrl_reads <= run_polls) return 0x1;
            return ended_by_board ? 0x11 : 0x0;
        default: return 0;
        }
    }
};
Registers regs;

// The board behind the fake socket: decodes each request (the library sends
// every request with one send call) and queues its reply, served in pieces
// of at most `piece` bytes.
class ModelPeer : public hvx::fuzz::Peer {
public:
    std::size_t piece = 0;  // 0: as much as asked for

    int on_send(const std::uint8_t *d, int len) override {
        if (len < 12 || std::memcmp(d, "HX10", 4) != 0) std::abort();  // the library's framing is broken
        const std::uint32_t cmd = le32(d + 4), third = le32(d + 8);
        const std::uint8_t *w = d + 12;
        const std::size_t words = std::size_t(len - 12) / 4;
        switch (cmd) {
        case CMD_REG_READ: {
            if (words != 1) std::abort();
            std::uint8_t r[4];
            put32(r, regs.read(le32(w)));
            literal(r, 4);
            break;
        }
        case CMD_REG_WRITE: {
            std::uint8_t r[4];
            put32(r, 1);
            literal(r, 4);
            break;
        }
        case CMD_MEM_READ:
            if (third == 4) {
                std::uint8_t r[4];
                put32(r, mem_base + le32(w));
                literal(r, 4);
            } else {
                window(le32(w), le32(w + 4));
            }
            break;
        case CMD_MEM_READ_TABLE:
            if (third != 4 * words || words % 2 != 0) std::abort();
            for (std::size_t i = 0; i < words; i += 2) window(le32(w + 4 * i), le32(w + 4 * i + 4));
            break;
        default: break;  // no reply
        }
        return len;
    }

    int on_recv(std::uint8_t *out, int len) override {
        while (!queue_.empty() && queue_.front().left == 0) queue_.pop_front();
        if (queue_.empty()) return 0;
        Chunk &c = queue_.front();
        std::size_t n = std::size_t(len);
        if (piece > 0 && n > piece) n = piece;
        if (n > c.left) n = std::size_t(c.left);
        if (c.bytes.empty()) {
            model_read(c.offset, out, n);
            c.offset += n;
        } else {
            std::memcpy(out, c.bytes.data() + (c.bytes.size() - c.left), n);
        }
        c.left -= n;
        return int(n);
    }

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;  // a literal reply, or
        std::uint64_t offset = 0;         // window bytes from here
        std::uint64_t left = 0;
    };
    void literal(const std::uint8_t *p, std::size_t n) {
        Chunk c;
        c.bytes.assign(p, p + n);
        c.left = n;
        queue_.push_back(std::move(c));
    }
    void window(std::uint32_t offset, std::uint32_t size) {
        Chunk c;
        c.offset = offset;
        c.left = size;
        queue_.push_back(std::move(c));
    }
    std::deque<Chunk> queue_;
};

// The local window: 512 MiB reserved once, a guard range after it.
std::uint8_t *local_window() {
    static std::uint8_t *w = [] {
        void *p = ::mmap(nullptr, std::size_t(window_size) + guard_bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) std::abort();
        auto *b = static_cast<std::uint8_t *>(p);
        ::mprotect(b + window_size, guard_bytes, PROT_NONE);
        return b;
    }();
    return w;
}

void set_window_access(std::uint64_t from, int prot) {
    from = (from + page - 1) / page * page;
    if (from < window_size) ::mprotect(local_window() + from, std::size_t(window_size - from), prot);
}

std::uint64_t delivered = 0;
int records = 0;

// Every record handed over must be complete and well-formed, and readable
// to its last byte.
void check_record(void *data, int bytes, void *) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (bytes < 24) std::abort();
    const std::uint16_t w0 = std::uint16_t(p[0] | p[1] << 8);
    const std::uint16_t len = std::uint16_t(p[2] | p[3] << 8);
    if ((w0 & 0xFE0Fu) != 1) std::abort();
    if (std::uint32_t(bytes) != 2u * (((std::uint32_t(len) + 3u) & ~3u) + 12u)) std::abort();
    unsigned sum = 0;
    for (int i = 0; i < bytes; ++i) sum += p[i];
    delivered += sum + 1;
    ++records;
}

std::uint32_t pick_address(FuzzedDataProvider &fdp, std::uint32_t span) {
    const std::uint8_t how = fdp.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t v = fdp.ConsumeIntegral<std::uint32_t>();
    if (how % 8 == 0) return v;  // anything at all
    if (how % 8 == 1) return mem_base + capture_start_offset + span + v % 64;  // just past
    return mem_base + capture_start_offset + (span ? v % (span + 1) : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const std::uint8_t flags = fdp.ConsumeIntegral<std::uint8_t>();
    const bool remote = (flags & 1) != 0;
    const bool execute = remote && (flags & 2) != 0;
    const bool with_callback = (flags & 4) == 0;
    // Remote drains fetch in pieces of 32 bytes to 64 KiB: records cross
    // piece boundaries, and one long record still takes at most 4096 fetches.
    const std::uint32_t piece_bytes = 32 + fdp.ConsumeIntegral<std::uint16_t>();
    const std::uint8_t reply_piece = fdp.ConsumeIntegral<std::uint8_t>();

    // Ring geometry and the write address of each drain.
    const std::uint32_t span = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 16);
    regs = Registers{};
    const int steps = fdp.ConsumeIntegralInRange<int>(1, 6);
    std::uint32_t ring_end = pick_address(fdp, span);
    for (int i = 0; i < steps; ++i) {
        if (i > 0 && (fdp.ConsumeIntegral<std::uint8_t>() & 7) == 0) ring_end = pick_address(fdp, span);
        regs.steps.push_back({pick_address(fdp, span), ring_end});
    }
    regs.adc_config = fdp.ConsumeIntegral<std::uint32_t>();
    regs.evcount = fdp.ConsumeIntegral<std::uint8_t>() % 80;
    regs.run_polls = fdp.ConsumeIntegralInRange<int>(0, 300);
    regs.ended_by_board = (flags & 8) != 0;
    const std::uint8_t walk = fdp.ConsumeIntegral<std::uint8_t>();
    const std::int32_t walk_pos = fdp.ConsumeIntegral<std::int32_t>();
    const std::int32_t walk_evnum = fdp.ConsumeIntegral<std::int32_t>();
    // The writer's second lap: the last lap2_len bytes of the input replace
    // the ring's first bytes before drain number lap2_step.
    const std::size_t lap2_step = fdp.ConsumeIntegral<std::uint8_t>() % 8;
    const std::size_t lap2_len = fdp.ConsumeIntegral<std::uint16_t>();
    ring = fdp.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> lap2;
    if (lap2_step > 0 && lap2_len <= ring.size()) {
        lap2.assign(ring.end() - std::ptrdiff_t(lap2_len), ring.end());
        ring.resize(ring.size() - lap2_len);
    }

    hvx::core::reset_library_state();
    hvx::fuzz::reset_platform();
    ModelPeer peer;
    // Replies whole, or in pieces of 61 bytes or more (the receive loop
    // itself is fuzzed byte by byte in fuzz_replies).
    peer.piece = reply_piece % 4 == 0 ? 0 : std::size_t(reply_piece) * 61;
    std::uint8_t *local = nullptr;
    std::uint32_t local_regs[64] = {};
    if (remote) {
        hvx::fuzz::set_peer(&peer);
        hvx::fuzz::connect_fake();
        hvx::acquisition::drain_piece_bytes = piece_bytes;
    } else {
        local = local_window();
        if (!ring.empty()) std::memcpy(local + capture_start_offset, ring.data(), ring.size());
        hvx::core::use_local_windows(local_regs, local);
    }

    hvx::core::console_capture_begin();
    delivered = 0;
    records = 0;
    hvx_event_callback cb = with_callback ? check_record : nullptr;
    capture_info rec;
    std::memset(&rec, 0, sizeof rec);
    if (execute) {
        // The whole run: a drain every second of the virtual clock.
        hvx::fuzz::set_clock_step(400000000);
        rec = hvx_evcap_execute(0xFFFFFFFFu, 64, (flags & 16) ? 5 : 4, cb, nullptr);
    } else {
        hvx::acquisition::DrainState st;
        for (std::size_t i = 0; i < regs.steps.size(); ++i) {
            if (i == lap2_step && !lap2.empty()) {
                const std::size_t n = lap2.size() < ring.size() ? lap2.size() : ring.size();
                if (n > 0) std::memcpy(ring.data(), lap2.data(), n);
                if (local != nullptr && n > 0) std::memcpy(local + capture_start_offset, lap2.data(), n);
            }
            if (!remote) {
                local_regs[REG_CAP_ADDR] = regs.steps[i].cur_addr;
                local_regs[REG_RING_END] = regs.steps[i].ring_end;
                const std::uint64_t end = regs.steps[i].ring_end - std::uint64_t(mem_base);
                if (regs.steps[i].ring_end >= mem_base) set_window_access(end, PROT_NONE);
                hvx::acquisition::ring_drain(st, cb, nullptr);
                if (regs.steps[i].ring_end >= mem_base) set_window_access(end, PROT_READ | PROT_WRITE);
            } else {
                regs.step = i;
                regs.addr_read = false;
                hvx::acquisition::ring_drain(st, cb, nullptr);
            }
        }
        rec.evnum = regs.evcount;
        rec.ev_pos = hvx::acquisition::ring_start_word;
    }
    // The walk over the stored events, from the run's start or from
    // anywhere the input says.
    if (walk & 1) rec.ev_pos = walk_pos;
    if (walk & 2) rec.evnum = walk_evnum;
    if (walk & 4) rec.ev_index = walk_evnum ^ walk_pos;
    // Room for the longest payload a length word can give, and not a byte more.
    static const auto payload = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[2 * 65536]);
    capture_event ev;
    int walked = 0;
    while (walked < 64 && hvx_evcap_get_next(&rec, &ev, (walk & 8) ? nullptr : payload.get()) == 1)
        ++walked;
    const std::string out = hvx::core::console_capture_end();
    // HVX_FUZZ_VERBOSE=1: what each input did, for checking seeds.
    static const bool verbose = std::getenv("HVX_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "%s%s: %d records delivered, %d events walked, status %d\n%s\n",
                     remote ? "remote" : "local", execute ? " run" : "", records, walked, rec.status,
                     out.c_str());

    if (local != nullptr && !ring.empty()) std::memset(local + capture_start_offset, 0, ring.size());
    hvx::core::reset_library_state();
    hvx::fuzz::reset_platform();
    return 0;
}
