// Event capture: the run, the drain of the event ring into the caller's
// callback, and the walk over a finished run's stored events.
//
// The drain has two readers and one walker. On a local window the ring is
// read in place; over the network each drain fetches the new span of the
// ring in one table read (two pieces when the writer has wrapped) into a host
// copy, and the same walker goes over that copy. Everything taken from board
// memory or the ring registers is untrusted: geometry outside the ring and
// records that could not lie inside it end the walk as a corrupted record,
// and nothing is read outside what the reader provides.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "acquisition/capture.h"
#include "adc/settings.h"
#include "core/console.h"
#include "core/state.h"
#include "hvx.h"
#include "platform/platform.h"

namespace hvx::acquisition {

namespace {

constexpr std::uint32_t header_bytes = 24;

inline std::uint16_t le16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Payload words of a record: its length word rounded up to a multiple of 4.
inline std::uint32_t padded_words(std::uint16_t length) { return (std::uint32_t(length) + 3u) & ~3u; }

inline bool header_valid(std::uint16_t word0) { return (word0 & 0xFE0Fu) == 1; }

void report_corrupted(std::uint32_t value) { core::console_printf("data corrupted! %x\n", value); }

// The drain's host copy of the ring for remote interfaces, reused across the
// drains of a run and released at its end.
struct HostCopy {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;

    std::uint8_t *reserve(std::size_t n) {
        if (n <= capacity) return data.get();
        std::size_t want = capacity * 2 > n ? capacity * 2 : n;
        data.reset(new (std::nothrow) std::uint8_t[want]);
        capacity = data ? want : 0;
        if (!data && want > n) {
            data.reset(new (std::nothrow) std::uint8_t[n]);
            capacity = data ? n : 0;
        }
        return data.get();
    }
    void release() {
        data.reset();
        capacity = 0;
    }
};
HostCopy host_copy;

}  // namespace

void release_drain_buffer() { host_copy.release(); }

std::uint32_t drain_piece_bytes = 4u << 20;

namespace {

// The longest record a length word can describe: 12 + 65536 words.
constexpr std::uint32_t max_record_bytes = 2 * (65536 + 12);

// A remote drain whose new span is longer than drain_piece_bytes: the span
// (window bytes [pos, pos + a_len), then, when wrapped, [1152, 1152 + b_len))
// is fetched in pieces of at most drain_piece_bytes, each one table read
// appended to what the previous walk left over, and walked before the next
// is fetched. The host copy stays a few MiB, touched once per run, instead
// of growing to the span (up to the whole ring), and a callback that makes
// an exchange never meets a reply still in flight.
//
// The walks give the same deliveries and leave the same drain state as one
// walk over the whole span: while part a is still arriving, only records
// that end before its last byte are walked (plainly); once all of part a is
// here, the wrapped walk takes the rest of it and follows the wrap into part
// b; after that part b is walked plainly.
//
// Returns as the drain does (1 go on, 0 corrupted), or -1 when its buffer
// cannot be had and nothing was fetched.
int drain_in_pieces(DrainState &st, std::uint32_t pos, std::uint32_t a_len, std::uint32_t b_len,
                    bool wrapped, std::uint32_t end_off, hvx_event_callback callback, void *user) {
    const std::uint64_t piece = drain_piece_bytes > 0 ? drain_piece_bytes : 1;
    std::uint8_t *buf = host_copy.reserve(std::size_t(2 * piece + 2 * max_record_bytes));
    if (buf == nullptr) return -1;  // nothing reached: the next drain tries again

    const std::uint64_t total = std::uint64_t(a_len) + b_len;
    std::uint64_t fetched = 0;  // stream bytes fetched: part a, then part b
    std::uint64_t held = 0;     // bytes in buf, from window byte 2 * st.mesp on
    bool in_a = wrapped;        // the walk has not followed the wrap yet

    // Drops what the walk has consumed: buf starts again at 2 * st.mesp,
    // which lies `skip` stream bytes after buf's start.
    auto keep_tail = [&](std::uint64_t skip) {
        if (skip > held) skip = held;
        std::memmove(buf, buf + skip, std::size_t(held - skip));
        held -= skip;
    };

    while (fetched < total) {
        const std::uint64_t n = total - fetched < piece ? total - fetched : piece;
        mem_table_item items[2];
        int count = 0;
        if (fetched < a_len) {
            const std::uint64_t in_part_a = std::uint64_t(a_len) - fetched < n ? a_len - fetched : n;
            items[count++] = {std::uint32_t(pos + fetched), std::int32_t(in_part_a)};
            if (n > in_part_a) items[count++] = {capture_start_offset, std::int32_t(n - in_part_a)};
        } else {
            items[count++] = {std::uint32_t(capture_start_offset + (fetched - a_len)), std::int32_t(n)};
        }
        // A peer that closed mid-reply leaves the piece unfilled: nothing is walked.
        if (hvx_mem_read_table(buf + held, items, count) != count || connection_lost()) return 1;
        fetched += n;
        held += n;

        if (in_a && fetched < a_len) {
            // Part a still arriving: none of the bytes held is its last one.
            const std::uint32_t before = 2u * std::uint32_t(st.mesp);
            RingBytes prefix{buf, std::uint32_t(held), nullptr, 0};
            if (walk_records(st, prefix, false, end_off, callback, user) == 0) {
                st.wrap_pending = true;  // as the wrapped walk leaves a bad record
                return 0;
            }
            keep_tail(2u * std::uint32_t(st.mesp) - before);
            continue;
        }
        if (in_a) {
            // All of part a is here: the wrapped walk takes its rest and
            // follows the wrap into what has arrived of part b.
            const std::uint32_t start = 2u * std::uint32_t(st.mesp);
            const std::uint64_t rest_a = end_off > start ? end_off - start : 0;
            RingBytes both{buf, std::uint32_t(rest_a), buf + rest_a, std::uint32_t(held - rest_a)};
            if (walk_records(st, both, true, end_off, callback, user) == 0) return 0;
            if (st.wrap_pending) {
                // The record across the end is not complete yet; the walk
                // still stands in part a.
                keep_tail(2u * std::uint32_t(st.mesp) - start);
                continue;
            }
            in_a = false;
            keep_tail(rest_a + (2u * std::uint32_t(st.mesp) - capture_start_offset));
            continue;
        }
        const std::uint32_t before = 2u * std::uint32_t(st.mesp);
        RingBytes plain{buf, std::uint32_t(held), nullptr, 0};
        if (walk_records(st, plain, false, end_off, callback, user) == 0) return 0;
        keep_tail(2u * std::uint32_t(st.mesp) - before);
    }
    return 1;
}

}  // namespace

int walk_records(DrainState &st, const RingBytes &bytes, bool wrapped, std::uint32_t ring_end_off,
                 hvx_event_callback callback, void *user) {
    const std::uint64_t start_pos = 2 * std::uint64_t(st.mesp);
    st.wrap_pending = false;
    if (wrapped && start_pos > ring_end_off) {
        // The walk stands beyond the ring end: the first part of the record
        // that crosses it would be negative.
        report_corrupted(ring_end_off + mem_base);
        st.wrap_pending = true;
        return 0;
    }

    // The segment walked with the completeness test: the whole span in a
    // plain drain, the part after the ring start once the wrap is followed.
    const std::uint8_t *seg = bytes.a;
    std::uint64_t seg_off = start_pos;
    std::uint64_t seg_len = bytes.a_len;
    const std::uint64_t ring_bytes = ring_end_off - capture_start_offset;

    for (;;) {
        const std::uint64_t pos = 2 * std::uint64_t(st.mesp);
        if (!wrapped) {
            const std::uint64_t rel = pos - seg_off;
            const std::uint64_t avail = seg_len > rel ? seg_len - rel : 0;
            if (avail < header_bytes) return 1;  // not even a header written yet
            const std::uint8_t *e = seg + rel;
            const std::uint16_t w0 = le16(e);
            const std::uint32_t p = padded_words(le16(e + 2));
            const std::uint32_t rec = 2 * (p + 12);
            if (rec > avail) return 1;  // not complete yet
            ++st.evcount;
            if (!header_valid(w0)) {
                report_corrupted(w0);
                return 0;
            }
            if (callback != nullptr) callback(const_cast<std::uint8_t *>(e), int(rec), user);
            st.mesp += int(p + 12);
            continue;
        }

        // Wrapped: the records up to the ring end are complete; the one that
        // reaches the end continues at the ring start.
        const std::uint64_t rel = pos - start_pos;
        const std::uint64_t first = ring_end_off - pos;  // bytes up to the ring end
        std::uint8_t head[4];
        for (std::uint64_t i = 0; i < 4; ++i) {
            std::uint64_t at = rel + i;
            if (at < bytes.a_len) {
                head[i] = bytes.a[at];
            } else if (at - bytes.a_len < bytes.b_len) {
                head[i] = bytes.b[at - bytes.a_len];
            } else {
                st.wrap_pending = true;  // the header itself is not written yet
                return 1;
            }
        }
        const std::uint16_t w0 = le16(head);
        const std::uint32_t p = padded_words(le16(head + 2));
        const std::uint32_t rec = 2 * (p + 12);
        if (rec < first) {
            ++st.evcount;
            if (!header_valid(w0)) {
                report_corrupted(w0);
                st.wrap_pending = true;
                return 0;
            }
            if (callback != nullptr)
                callback(const_cast<std::uint8_t *>(bytes.a + rel), int(rec), user);
            st.mesp += int(p + 12);
            continue;
        }

        const std::uint64_t rest = rec - first;  // bytes after the ring start
        // A record is complete only once its part after the ring start is
        // written too; until then the wrap stays pending.
        if (rest <= ring_bytes && rest > bytes.b_len) {
            st.wrap_pending = true;
            return 1;
        }
        ++st.evcount;
        if (!header_valid(w0) || rest > ring_bytes) {
            // A record longer than the whole ring would overlap itself.
            report_corrupted(w0);
            st.wrap_pending = true;
            return 0;
        }
        const std::uint8_t *joined = bytes.a + rel;
        std::unique_ptr<std::uint8_t[]> block;
        if (bytes.a + bytes.a_len != bytes.b) {
            block.reset(new (std::nothrow) std::uint8_t[rec]);
            if (block == nullptr) {
                st.wrap_pending = true;
                return 1;
            }
            std::memcpy(block.get(), bytes.a + rel, first);
            std::memcpy(block.get() + first, bytes.b, rest);
            joined = block.get();
        }
        if (callback != nullptr) callback(const_cast<std::uint8_t *>(joined), int(rec), user);
        st.mesp = ring_start_word + int(p + 12) - int(first / 2);
        block.reset();

        wrapped = false;
        seg = bytes.b;
        seg_off = capture_start_offset;
        seg_len = bytes.b_len;
    }
}

int ring_drain(DrainState &st, hvx_event_callback callback, void *user) {
    const std::uint32_t cur_addr = hvx_reg_read(REG_CAP_ADDR);
    const std::uint32_t ring_end = hvx_reg_read(REG_RING_END);
    if (cur_addr == st.prev_capture_addr) return 1;
    // With no interface open, or a connection that is gone, there is no ring to reach.
    const int type = core::state().interface_type;
    if (type == IF_NONE || connection_lost()) return 1;

    const std::uint8_t *view = nullptr;
    if (type != IF_REMOTE) {
        view = static_cast<const std::uint8_t *>(hvx_mem_vaddr(0));
        if (view == nullptr) return 1;  // no window mapped
    }

    const bool wrapped = st.wrap_pending || cur_addr < st.prev_capture_addr;
    core::console_flush();

    if (ring_end <= capture_start_addr || std::uint64_t(ring_end) > mem_base + window_size) {
        report_corrupted(ring_end);
        return 0;
    }
    if (cur_addr < capture_start_addr || cur_addr > ring_end) {
        report_corrupted(cur_addr);
        return 0;
    }

    const std::uint32_t pos = 2u * std::uint32_t(st.mesp);
    const std::uint32_t end_off = ring_end - mem_base;
    const std::uint32_t cur_off = cur_addr - mem_base;
    if (wrapped && pos > end_off) {
        // The ring end moved below the walk's position: nothing to follow.
        report_corrupted(ring_end);
        st.wrap_pending = true;
        return 0;
    }
    RingBytes span;
    const std::uint32_t a_stop = wrapped ? end_off : cur_off;
    span.a_len = a_stop > pos ? a_stop - pos : 0;
    span.b_len = wrapped ? cur_off - capture_start_offset : 0;

    if (type == IF_REMOTE && std::uint64_t(span.a_len) + span.b_len > drain_piece_bytes) {
        const int result = drain_in_pieces(st, pos, span.a_len, span.b_len, wrapped, end_off, callback, user);
        // Without its buffer the drain reached nothing; like the one-exchange
        // path it leaves the wrap state for the next drain to see.
        if (result < 0) return 1;
        st.prev_capture_addr = cur_addr;
        return result;
    }
    if (type == IF_REMOTE) {
        // One exchange for the whole new span, the two pieces back to back so
        // that a record split at the ring end lies joined in the copy.
        mem_table_item items[2];
        int n = 0;
        if (span.a_len > 0) items[n++] = {pos, std::int32_t(span.a_len)};
        if (span.b_len > 0) items[n++] = {capture_start_offset, std::int32_t(span.b_len)};
        std::uint8_t *copy = nullptr;
        if (n > 0) {
            copy = host_copy.reserve(std::size_t(span.a_len) + span.b_len);
            if (copy == nullptr) return 1;  // nothing reached: the next drain tries again
            // A peer that closed mid-reply leaves the copy unfilled: nothing is walked.
            if (hvx_mem_read_table(copy, items, n) != n || connection_lost()) return 1;
        }
        span.a = copy;
        span.b = copy == nullptr ? nullptr : copy + span.a_len;
    } else {
        span.a = view + pos;
        span.b = view + capture_start_offset;
    }

    const int result = walk_records(st, span, wrapped, end_off, callback, user);
    st.prev_capture_addr = cur_addr;
    return result;
}

}  // namespace hvx::acquisition

using namespace hvx::acquisition;

extern "C" {

HVX_API capture_info hvx_evcap_execute(unsigned mask, int length, int mode,
                                       hvx_event_callback callback, void *user) {
    capture_info info;
    std::memset(&info, 0, sizeof info);
    hvx::adc::adc_load_settings_capture();
    mask = truncate_mask(mask);
    info.mask = mask;
    info.chnum = mask_bitcount(mask);
    info.length = length;
    info.evnum = 0;
    if (mode != 4 && mode != 5) {
        info.status = RUN_ERROR;
        return info;
    }
    info.mode = mode;
    info.sampling_mhz = adc_settings.sampling_mhz;
    info.clock_mhz = adc_settings.clock_mhz;
    info.divider = adc_settings.divider;
    hvx_gps_time(&info.gps_time, &info.gps_10ns, &info.gps_maxcount);
    info.mem_base = mem_base;

    if (hvx_reg_read(REG_CAP_CTRL) & 0x1u) {
        hvx::core::console_printf("another run\n");
        info.status = RUN_BUSY;
        return info;
    }

    hvx_reg_write(REG_CAP_CTRL, 0);
    std::uint32_t words = static_cast<std::uint32_t>(length);
    if (adc_settings.resolution == 3) words *= 2;
    hvx_reg_write(REG_CAP_LENGTH, words);
    hvx_reg_write(REG_CAP_ADDR, capture_start_addr);
    hvx_reg_write(REG_CH_MASK, mask);
    info.start_time = hvx::core::calendar_time();
    info.time48 = hvx_time48();
    hvx_reg_write(REG_CAP_COUNT, mode == 4 ? static_cast<std::uint32_t>(length) * 1525u
                                           : static_cast<std::uint32_t>(length));
    hvx_reg_write(REG_CAP_CTRL, mode == 4 ? 7u : 15u);

    long long prev_cnt = hvx_hirestimer_get_current();
    info.ev_pos = ring_start_word;
    info.ev_index = 0;
    DrainState st;
    bool corrupted = false;
    capture_running = 1;

    for (;;) {
        if (capture_running == 0) {
            hvx::core::console_printf("#capture aborted.\n");
            info.status = RUN_ABORTED;
            info.end_time = hvx::core::calendar_time();
            release_drain_buffer();
            return info;
        }
        if (is_crtlc_pushed() != 0) {
            capture_stop();
            hvx::core::console_printf("#CTRL+C pushed abort\n");
            break;
        }
        if (hvx_reg_read(REG_CAP_CTRL) & 0x10u) {
            capture_stop();
            break;
        }
        if ((hvx_reg_read(REG_CAP_CTRL) & 0x1u) == 0) {
            hvx::core::console_printf("#capture start flag goes down. (terminated by software)\n");
            break;
        }
        const long long now_cnt = hvx_hirestimer_get_current();
        if (hvx_hirestimer_diff_ms(prev_cnt, now_cnt) >= 1000) {
            prev_cnt = now_cnt;
            if (ring_drain(st, callback, user) == 0) corrupted = true;
            const long evcount = static_cast<long>(static_cast<int>(hvx_reg_read(REG_EVCOUNT)));
            const long total = static_cast<long>(static_cast<int>(hvx_reg_read(REG_EV_TOTAL)));
            const unsigned elapsed = hvx_reg_read(REG_CAP_COUNT);
            hvx::core::console_printf("Elapsed %f[s] , data count=%ld %ld addr=%x\n",
                                      static_cast<double>(elapsed) / 1525.8, total, evcount,
                                      st.prev_capture_addr);
        }
        hvx::platform::sleep_ms(10);
    }

    info.end_time = hvx::core::calendar_time();
    if (ring_drain(st, callback, user) == 0) corrupted = true;
    release_drain_buffer();
    // A lost connection reads the error bit as set; one the peer closed may
    // also answer the last reads with nothing, which ends the run the same way.
    if ((hvx_reg_read(REG_CAP_CTRL) & 0x8u) || connection_lost()) {
        info.status = RUN_ERROR;
        return info;
    }
    info.status = corrupted ? RUN_CORRUPTED : RUN_OK;
    info.evnum = static_cast<int>(hvx_reg_read(REG_EVCOUNT));
    return info;
}

HVX_API int hvx_evcap_get_next(capture_info *rec, capture_event *ev, void *data) {
    if (rec == nullptr || ev == nullptr) return 0;
    std::uint8_t header[24] = {};
    const std::uint64_t at = 2 * std::uint64_t(std::int64_t(rec->ev_pos));
    hvx_mem_read(static_cast<std::uint32_t>(at), sizeof header, header);
    if (rec->ev_index >= rec->evnum) {
        ev->samples = 0;
        return 0;
    }
    std::uint16_t w[12];
    for (int i = 0; i < 12; ++i) w[i] = le16(header + 2 * i);
    const std::uint32_t p = padded_words(w[1]);
    // A record must lie wholly inside the window for its payload to be read.
    const bool outside = rec->ev_pos < 0 || at + header_bytes + 2 * std::uint64_t(p) >= window_size;
    if (!header_valid(w[0]) || outside) {
        hvx::core::console_printf("corrupted! %x\n", unsigned(w[0]));
        ev->samples = 0;
        return 0;
    }
    ev->index = rec->ev_index;
    ev->tag = w[0];
    ev->channel = static_cast<std::uint8_t>(((w[0] >> 4) & 0x1Fu) + 1);
    ev->samples = w[1];
    ev->timestamp = std::uint64_t(w[2]) | std::uint64_t(w[3]) << 16 | std::uint64_t(w[4]) << 32;
    ev->word5 = w[5];
    ev->word6 = w[6];
    ev->word8 = w[8];
    ev->word9 = w[9];
    ev->position = rec->ev_pos;
    if (data != nullptr)
        hvx_mem_read(static_cast<std::uint32_t>(at + header_bytes), 2 * p, data);
    rec->ev_index += 1;
    rec->ev_pos += static_cast<std::int32_t>(p + 12);
    return 1;
}

}  // extern "C"
