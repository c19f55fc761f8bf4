// Fuzzes the simulator's request decoder and command table. The input is a
// client's byte stream after two control bytes (how the stream is cut into
// receive results; how far the board's clock moves per request and whether
// requests are logged). The pieces are fed to the incremental parser, every
// complete request is dispatched against a fresh board model, and each
// reply's size is checked against what the command table gives for that
// request; every byte of a reply of up to 1 MiB is read.
//
// So that each input stays quick, the harness caps what a run may ask the
// model to synthesise: capture lengths above 1024 words and frame counts
// above 64 are written as those caps (the decoder sees the bytes as sent).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "dispatch.h"
#include "options.h"
#include "protocol.h"

namespace {

using namespace hvx::sim;

// The reply size the command table gives, or -1 when it depends on the
// reply itself (checked through its own length word).
std::int64_t expected_size(const Request &r, const Options &opts) {
    switch (r.command) {
    case CMD_VERSION:
    case CMD_REG_READ:
    case CMD_REG_WRITE:
    case CMD_ADC_RESET:
    case CMD_ADC_FREQ:
    case CMD_CLK_PHASE: return 4;
    case CMD_MEM_READ: return r.third == 4 ? 4 : std::int64_t(r.words.at(1));
    case CMD_MEM_READ_TABLE: {
        std::int64_t n = 0;
        for (const auto &it : r.items) n += it.size;
        return n;
    }
    case CMD_GET_STATUS: return std::int64_t(status_bytes);
    case CMD_UPP_STATUS: return opts.upp_status_len > 4 ? opts.upp_status_len : 4;
    case CMD_EVCAP_STATUS: return std::int64_t(evcap_status_bytes);
    case CMD_MCA_START:
    case CMD_MCA_STOP:
    case CMD_MCA_CLEAR:
    case CMD_EVCAP_START: return 0;
    default: return -1;  // CMD_MCA_HEADER, CMD_EVCAP_GETDATA
    }
}

// Payload words each command carries once decoded.
std::size_t expected_words(const Request &r) {
    switch (r.command) {
    case CMD_REG_READ:
    case CMD_ADC_FREQ:
    case CMD_CLK_PHASE: return 1;
    case CMD_REG_WRITE:
    case CMD_MCA_START:
    case CMD_EVCAP_START: return 2;
    case CMD_MEM_READ: return r.third / 4;
    default: return 0;
    }
}

void check_reply(const Request &r, const Outcome &o, const Options &opts) {
    if (r.command != CMD_MEM_READ_TABLE && r.words.size() != expected_words(r)) std::abort();
    if (r.command == CMD_MEM_READ_TABLE && r.wire_bytes != 12 + 8 * r.items.size()) std::abort();
    if (o.close) return;  // nothing is sent
    const std::size_t size = o.reply.size();
    std::int64_t want = expected_size(r, opts);
    if (r.command == CMD_MCA_HEADER) {
        if (size < mca_header_bytes) std::abort();
        want = std::int64_t(mca_header_bytes) + get_le32(o.reply.bytes.data() + 16);
    } else if (r.command == CMD_EVCAP_GETDATA) {
        if (size < 4) std::abort();
        want = 4 + std::int64_t(get_le32(o.reply.bytes.data()));
    }
    if (want < 0 || std::int64_t(size) != want) std::abort();

    // Touch the reply: every byte when it is small, else its ends (the
    // first and last byte of every segment).
    volatile unsigned sum = 0;
    const bool whole = size <= (std::size_t(1) << 20);
    if (o.reply.gather.empty()) {
        if (whole) {
            for (std::uint8_t b : o.reply.bytes) sum = sum + b;
        } else {
            sum = sum + o.reply.bytes.front() + o.reply.bytes.back();
        }
        return;
    }
    for (const Segment &s : o.reply.gather) {
        if (s.len == 0) continue;
        if (whole) {
            for (std::size_t i = 0; i < s.len; ++i) sum = sum + s.data[i];
        } else {
            sum = sum + s.data[0] + s.data[s.len - 1];
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t cut = data[0];
    const std::uint8_t ctl = data[1];
    data += 2;
    size -= 2;
    static const std::uint64_t steps_ns[4] = {0, 1000, 10000, 100000};
    const std::uint64_t step = steps_ns[ctl & 3];
    const bool log = (ctl & 4) != 0;

    Options opts;
    opts.small_ring = (ctl & 8) != 0;
    finish_options(opts);
    Board board(opts, 0, 1700000000);
    RequestParser parser;
    std::uint64_t now = 0;
    std::size_t fed = 0, decoded = 0;
    std::uint32_t rng = 0x2545F491u ^ cut;

    while (fed < size && !parser.failed()) {
        std::size_t n;
        switch (cut % 4) {
        case 0: n = size - fed; break;
        case 1: n = 1; break;
        case 2: n = std::size_t(cut >> 2) + 1; break;
        default:
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            n = 1 + rng % (std::size_t(cut >> 2) + 1);
            break;
        }
        if (n > size - fed) n = size - fed;
        const std::size_t used = parser.feed(data + fed, n);
        if (used != n && !parser.failed()) std::abort();  // all consumed unless failed
        fed += used;
        bool closed = false;
        while (parser.has_request()) {
            Request req = parser.take();
            decoded += req.wire_bytes;
            now += step;
            if (req.command == CMD_REG_WRITE && req.words.size() == 2) {
                if (req.words[0] == REG_CAP_LENGTH && req.words[1] > 1024) req.words[1] = 1024;
                if (req.words[0] == REG_CAP_COUNT && req.words[1] > 64) req.words[1] = 64;
            }
            Outcome o = dispatch(board, req, now, log);
            check_reply(req, o, opts);
            if (o.close) {
                closed = true;
                break;
            }
        }
        if (closed) break;
        if (decoded > fed) std::abort();
    }
    return 0;
}
