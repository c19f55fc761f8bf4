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
//
// EventRun is the run; RingDrain one drain (PieceDrain when a remote span is
// fetched in pieces); RecordWalker the walk over the bytes a drain reached.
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

// The descriptor of the stored event whose header words are w.
void describe_event(capture_event &ev, const std::uint16_t w[12], const capture_info &run) {
    ev.index = run.ev_index;
    ev.tag = w[0];
    ev.channel = static_cast<std::uint8_t>(((w[0] >> 4) & 0x1Fu) + 1);
    ev.samples = w[1];
    ev.timestamp = std::uint64_t(w[2]) | std::uint64_t(w[3]) << 16 | std::uint64_t(w[4]) << 32;
    ev.word5 = w[5];
    ev.word6 = w[6];
    ev.word8 = w[8];
    ev.word9 = w[9];
    ev.position = run.ev_pos;
}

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

}  // namespace

// One walk over the records of a span of the ring (walk_records). The plain
// step walks records with the completeness test against the bytes there;
// while the writer has wrapped, the wrapped step walks the records up to the
// ring end as complete and hands the one that reaches the end over joined
// with its rest from the ring start, after which the walk goes on plainly in
// the part after the ring start.
class RecordWalker {
public:
    RecordWalker(DrainState &st, const RingBytes &bytes, bool wrapped, std::uint32_t ring_end_off,
                 hvx_event_callback callback, void *user)
        : st_(st), bytes_(bytes), wrapped_(wrapped), end_off_(ring_end_off), callback_(callback),
          user_(user), start_pos_(2 * std::uint64_t(st.mesp)), seg_(bytes.a), seg_off_(start_pos_),
          seg_len_(bytes.a_len), ring_bytes_(ring_end_off - capture_start_offset) {}

    int walk() {
        st_.wrap_pending = false;
        if (wrapped_ && start_pos_ > end_off_) {
            // The walk stands beyond the ring end: the first part of the
            // record that crosses it would be negative.
            report_corrupted(end_off_ + mem_base);
            st_.wrap_pending = true;
            return 0;
        }
        for (;;) {
            const Step step = wrapped_ ? wrapped_step() : plain_step();
            if (step == Step::stop) return 1;
            if (step == Step::corrupted) return 0;
        }
    }

private:
    enum class Step { next, stop, corrupted };

    // A record of the plain segment, delivered once all of it is there.
    Step plain_step() {
        const std::uint64_t rel = 2 * std::uint64_t(st_.mesp) - seg_off_;
        const std::uint64_t avail = seg_len_ > rel ? seg_len_ - rel : 0;
        if (avail < header_bytes) return Step::stop;  // not even a header written yet
        const std::uint8_t *e = seg_ + rel;
        const std::uint16_t w0 = le16(e);
        const std::uint32_t p = padded_words(le16(e + 2));
        const std::uint32_t record_bytes = 2 * (p + 12);
        if (record_bytes > avail) return Step::stop;  // not complete yet
        ++st_.evcount;
        if (!header_valid(w0)) {
            report_corrupted(w0);
            return Step::corrupted;
        }
        deliver(e, record_bytes);
        st_.mesp += int(p + 12);
        return Step::next;
    }

    // Wrapped: the records up to the ring end are complete; the one that
    // reaches the end continues at the ring start.
    Step wrapped_step() {
        const std::uint64_t pos = 2 * std::uint64_t(st_.mesp);
        const std::uint64_t rel = pos - start_pos_;
        const std::uint64_t first = end_off_ - pos;  // bytes up to the ring end
        std::uint8_t head[4];
        if (!read_head(rel, head)) {
            st_.wrap_pending = true;  // the header itself is not written yet
            return Step::stop;
        }
        const std::uint16_t w0 = le16(head);
        const std::uint32_t p = padded_words(le16(head + 2));
        const std::uint32_t record_bytes = 2 * (p + 12);
        if (record_bytes < first) {
            ++st_.evcount;
            if (!header_valid(w0)) return corrupted_pending(w0);
            deliver(bytes_.a + rel, record_bytes);
            st_.mesp += int(p + 12);
            return Step::next;
        }
        return across_the_end(w0, p, rel, first);
    }

    // The record that runs up to or past the ring end.
    Step across_the_end(std::uint16_t w0, std::uint32_t p, std::uint64_t rel, std::uint64_t first) {
        const std::uint32_t record_bytes = 2 * (p + 12);
        const std::uint64_t rest = record_bytes - first;  // bytes after the ring start
        // A record is complete only once its part after the ring start is
        // written too; until then the wrap stays pending.
        if (rest <= ring_bytes_ && rest > bytes_.b_len) {
            st_.wrap_pending = true;
            return Step::stop;
        }
        ++st_.evcount;
        // A record longer than the whole ring would overlap itself.
        if (!header_valid(w0) || rest > ring_bytes_) return corrupted_pending(w0);
        const std::uint8_t *joined = bytes_.a + rel;
        std::unique_ptr<std::uint8_t[]> block;
        if (bytes_.a + bytes_.a_len != bytes_.b) {
            block.reset(new (std::nothrow) std::uint8_t[record_bytes]);
            if (block == nullptr) {
                st_.wrap_pending = true;
                return Step::stop;
            }
            std::memcpy(block.get(), bytes_.a + rel, first);
            std::memcpy(block.get() + first, bytes_.b, rest);
            joined = block.get();
        }
        deliver(joined, record_bytes);
        st_.mesp = ring_start_word + int(p + 12) - int(first / 2);
        block.reset();
        // The walk goes on plainly in the part after the ring start.
        wrapped_ = false;
        seg_ = bytes_.b;
        seg_off_ = capture_start_offset;
        seg_len_ = bytes_.b_len;
        return Step::next;
    }

    // The first 4 bytes of the record at rel, from part a or on into part b;
    // false when they are not all there.
    bool read_head(std::uint64_t rel, std::uint8_t head[4]) const {
        for (std::uint64_t i = 0; i < 4; ++i) {
            const std::uint64_t at = rel + i;
            if (at < bytes_.a_len)
                head[i] = bytes_.a[at];
            else if (at - bytes_.a_len < bytes_.b_len)
                head[i] = bytes_.b[at - bytes_.a_len];
            else
                return false;
        }
        return true;
    }

    Step corrupted_pending(std::uint16_t w0) {
        report_corrupted(w0);
        st_.wrap_pending = true;
        return Step::corrupted;
    }

    void deliver(const std::uint8_t *record, std::uint32_t record_bytes) const {
        if (callback_ != nullptr) callback_(const_cast<std::uint8_t *>(record), int(record_bytes), user_);
    }

    DrainState &st_;
    const RingBytes &bytes_;
    bool wrapped_;
    const std::uint32_t end_off_;
    const hvx_event_callback callback_;
    void *const user_;
    const std::uint64_t start_pos_;
    // The segment walked with the completeness test: the whole span in a
    // plain drain, the part after the ring start once the wrap is followed.
    const std::uint8_t *seg_;
    std::uint64_t seg_off_;
    std::uint64_t seg_len_;
    const std::uint64_t ring_bytes_;
};

int walk_records(DrainState &st, const RingBytes &bytes, bool wrapped, std::uint32_t ring_end_off,
                 hvx_event_callback callback, void *user) {
    return RecordWalker(st, bytes, wrapped, ring_end_off, callback, user).walk();
}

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
class PieceDrain {
public:
    PieceDrain(DrainState &st, std::uint32_t pos, std::uint32_t a_len, std::uint32_t b_len, bool wrapped,
               std::uint32_t end_off, hvx_event_callback callback, void *user)
        : st_(st), pos_(pos), a_len_(a_len), total_(std::uint64_t(a_len) + b_len), in_a_(wrapped),
          end_off_(end_off), callback_(callback), user_(user),
          piece_(drain_piece_bytes > 0 ? drain_piece_bytes : 1) {}

    // As the drain returns (1 go on, 0 corrupted), or -1 when its buffer
    // cannot be had and nothing was fetched.
    int run() {
        buf_ = host_copy.reserve(std::size_t(2 * piece_ + 2 * max_record_bytes));
        if (buf_ == nullptr) return -1;  // nothing reached: the next drain tries again
        while (fetched_ < total_) {
            // A peer that closed mid-reply leaves the piece unfilled: nothing is walked.
            if (!fetch_piece()) return 1;
            Step step;
            if (in_a_ && fetched_ < a_len_)
                step = walk_part_a();
            else if (in_a_)
                step = walk_across_the_wrap();
            else
                step = walk_part_b();
            if (step == Step::corrupted) return 0;
        }
        return 1;
    }

private:
    enum class Step { next, corrupted };

    // The next piece of the stream (part a, then part b), appended to buf_.
    bool fetch_piece() {
        const std::uint64_t n = total_ - fetched_ < piece_ ? total_ - fetched_ : piece_;
        mem_table_item items[2];
        int count = 0;
        if (fetched_ < a_len_) {
            const std::uint64_t in_part_a = std::uint64_t(a_len_) - fetched_ < n ? a_len_ - fetched_ : n;
            items[count++] = {std::uint32_t(pos_ + fetched_), std::int32_t(in_part_a)};
            if (n > in_part_a) items[count++] = {capture_start_offset, std::int32_t(n - in_part_a)};
        } else {
            items[count++] = {std::uint32_t(capture_start_offset + (fetched_ - a_len_)), std::int32_t(n)};
        }
        if (hvx_mem_read_table(buf_ + held_, items, count) != count || connection_lost()) return false;
        fetched_ += n;
        held_ += n;
        return true;
    }

    // Part a still arriving: none of the bytes held is its last one.
    Step walk_part_a() {
        const std::uint32_t before = 2u * std::uint32_t(st_.mesp);
        RingBytes prefix{buf_, std::uint32_t(held_), nullptr, 0};
        if (walk_records(st_, prefix, false, end_off_, callback_, user_) == 0) {
            st_.wrap_pending = true;  // as the wrapped walk leaves a bad record
            return Step::corrupted;
        }
        keep_tail(2u * std::uint32_t(st_.mesp) - before);
        return Step::next;
    }

    // All of part a is here: the wrapped walk takes its rest and follows the
    // wrap into what has arrived of part b.
    Step walk_across_the_wrap() {
        const std::uint32_t start = 2u * std::uint32_t(st_.mesp);
        const std::uint64_t rest_a = end_off_ > start ? end_off_ - start : 0;
        RingBytes both{buf_, std::uint32_t(rest_a), buf_ + rest_a, std::uint32_t(held_ - rest_a)};
        if (walk_records(st_, both, true, end_off_, callback_, user_) == 0) return Step::corrupted;
        if (st_.wrap_pending) {
            // The record across the end is not complete yet; the walk still
            // stands in part a.
            keep_tail(2u * std::uint32_t(st_.mesp) - start);
            return Step::next;
        }
        in_a_ = false;
        keep_tail(rest_a + (2u * std::uint32_t(st_.mesp) - capture_start_offset));
        return Step::next;
    }

    Step walk_part_b() {
        const std::uint32_t before = 2u * std::uint32_t(st_.mesp);
        RingBytes plain{buf_, std::uint32_t(held_), nullptr, 0};
        if (walk_records(st_, plain, false, end_off_, callback_, user_) == 0) return Step::corrupted;
        keep_tail(2u * std::uint32_t(st_.mesp) - before);
        return Step::next;
    }

    // Drops what the walk has consumed: buf_ starts again at 2 * st.mesp,
    // which lies `skip` stream bytes after buf_'s start.
    void keep_tail(std::uint64_t skip) {
        if (skip > held_) skip = held_;
        std::memmove(buf_, buf_ + skip, std::size_t(held_ - skip));
        held_ -= skip;
    }

    DrainState &st_;
    const std::uint32_t pos_, a_len_;
    const std::uint64_t total_;
    bool in_a_;  // the walk has not followed the wrap yet
    const std::uint32_t end_off_;
    const hvx_event_callback callback_;
    void *const user_;
    const std::uint64_t piece_;
    std::uint8_t *buf_ = nullptr;
    std::uint64_t fetched_ = 0;  // stream bytes fetched: part a, then part b
    std::uint64_t held_ = 0;     // bytes in buf_, from window byte 2 * st.mesp on
};

// One drain of the event ring (ring_drain): the board's write address and
// ring end, the tests of that geometry, the new span reached in place on a
// local window or fetched over the network, and the walk over it.
class RingDrain {
public:
    RingDrain(DrainState &st, hvx_event_callback callback, void *user)
        : st_(st), callback_(callback), user_(user) {}

    int run() {
        const std::uint32_t cur_addr = hvx_reg_read(REG_CAP_ADDR);
        const std::uint32_t ring_end = hvx_reg_read(REG_RING_END);
        if (cur_addr == st_.prev_capture_addr) return 1;
        if (!reader_ready()) return 1;
        wrapped_ = st_.wrap_pending || cur_addr < st_.prev_capture_addr;
        core::console_flush();
        if (!geometry_sound(cur_addr, ring_end) || !measure_span(cur_addr, ring_end)) return 0;
        if (remote_ && std::uint64_t(span_.a_len) + span_.b_len > drain_piece_bytes) return in_pieces(cur_addr);
        if (!reach_span()) return 1;
        const int result = walk_records(st_, span_, wrapped_, end_off_, callback_, user_);
        st_.prev_capture_addr = cur_addr;
        return result;
    }

private:
    // With no interface open, or a connection that is gone, there is no ring
    // to reach; a local interface needs its window mapped.
    bool reader_ready() {
        const int type = core::state().interface_type;
        if (type == IF_NONE || connection_lost()) return false;
        remote_ = type == IF_REMOTE;
        if (remote_) return true;
        view_ = static_cast<const std::uint8_t *>(hvx_mem_vaddr(0));
        return view_ != nullptr;
    }

    // The new span: part a from the walk's position up to the write address
    // (or, wrapped, the ring end), part b from the ring start up to the write
    // address when wrapped. False when the walk stands beyond the ring end.
    bool measure_span(std::uint32_t cur_addr, std::uint32_t ring_end) {
        pos_ = 2u * std::uint32_t(st_.mesp);
        end_off_ = ring_end - mem_base;
        const std::uint32_t cur_off = cur_addr - mem_base;
        if (wrapped_ && pos_ > end_off_) {
            // The ring end moved below the walk's position: nothing to follow.
            report_corrupted(ring_end);
            st_.wrap_pending = true;
            return false;
        }
        const std::uint32_t a_stop = wrapped_ ? end_off_ : cur_off;
        span_.a_len = a_stop > pos_ ? a_stop - pos_ : 0;
        span_.b_len = wrapped_ ? cur_off - capture_start_offset : 0;
        return true;
    }

    int in_pieces(std::uint32_t cur_addr) {
        const int result =
            PieceDrain(st_, pos_, span_.a_len, span_.b_len, wrapped_, end_off_, callback_, user_).run();
        // Without its buffer the drain reached nothing; like the one-exchange
        // path it leaves the wrap state for the next drain.
        if (result < 0) return 1;
        st_.prev_capture_addr = cur_addr;
        return result;
    }

    // The span in place on a local window, or fetched in one exchange; false
    // when nothing could be reached (the next drain tries again).
    bool reach_span() {
        if (remote_) return fetch_span();
        span_.a = view_ + pos_;
        span_.b = view_ + capture_start_offset;
        return true;
    }

    // A write address and ring end that a ring could have; anything else
    // from the registers is corrupted.
    static bool geometry_sound(std::uint32_t cur_addr, std::uint32_t ring_end) {
        if (ring_end <= capture_start_addr || std::uint64_t(ring_end) > mem_base + window_size) {
            report_corrupted(ring_end);
            return false;
        }
        if (cur_addr < capture_start_addr || cur_addr > ring_end) {
            report_corrupted(cur_addr);
            return false;
        }
        return true;
    }

    // One exchange for the whole new span, the two parts back to back so
    // that a record split at the ring end lies joined in the copy.
    bool fetch_span() {
        mem_table_item items[2];
        int n = 0;
        if (span_.a_len > 0) items[n++] = {pos_, std::int32_t(span_.a_len)};
        if (span_.b_len > 0) items[n++] = {capture_start_offset, std::int32_t(span_.b_len)};
        std::uint8_t *copy = nullptr;
        if (n > 0) {
            copy = host_copy.reserve(std::size_t(span_.a_len) + span_.b_len);
            if (copy == nullptr) return false;
            // A peer that closed mid-reply leaves the copy unfilled: nothing is walked.
            if (hvx_mem_read_table(copy, items, n) != n || connection_lost()) return false;
        }
        span_.a = copy;
        span_.b = copy == nullptr ? nullptr : copy + span_.a_len;
        return true;
    }

    DrainState &st_;
    const hvx_event_callback callback_;
    void *const user_;
    bool remote_ = false;
    bool wrapped_ = false;
    const std::uint8_t *view_ = nullptr;
    std::uint32_t pos_ = 0, end_off_ = 0;
    RingBytes span_;
};

int ring_drain(DrainState &st, hvx_event_callback callback, void *user) {
    return RingDrain(st, callback, user).run();
}

// One event capture run: set-up of the run record, the mode and busy tests,
// programming, the poll loop with a drain about once a second, the final
// drain and the end.
class EventRun {
public:
    EventRun(std::uint32_t mask, int length, int mode, hvx_event_callback callback, void *user,
             void (*after_drain)(void *) = nullptr)
        : mask_(mask), length_(length), mode_(mode), callback_(callback), user_(user), after_drain_(after_drain) {}

    capture_info execute() {
        run_ = open_run_record(mask_, length_);
        if (mode_ != 4 && mode_ != 5) {
            run_.status = RUN_ERROR;  // nothing written, no message
            return run_;
        }
        run_.mode = mode_;
        take_clock_and_gps(run_);
        run_.mem_base = mem_base;
        if (run_in_progress()) {
            core::console_printf("another run\n");
            run_.status = RUN_BUSY;
            return run_;
        }
        program();
        start();
        for (;;) {
            const Poll step = poll_once();
            if (step == Poll::aborted) return aborted();
            if (step == Poll::board_done) break;
            platform::sleep_ms(10);
        }
        finish();
        return run_;
    }

private:
    enum class Poll { again, board_done, aborted };

    void program() {
        hvx_reg_write(REG_CAP_CTRL, 0);
        // Unlike a waveform run, the length is not rounded.
        std::uint32_t words = static_cast<std::uint32_t>(length_);
        if (adc_settings.resolution == 3) words *= 2;
        hvx_reg_write(REG_CAP_LENGTH, words);
        hvx_reg_write(REG_CAP_ADDR, capture_start_addr);
        hvx_reg_write(REG_CH_MASK, run_.mask);
        run_.start_time = core::calendar_time();
        run_.time48 = hvx_time48();
        hvx_reg_write(REG_CAP_COUNT, mode_ == 4 ? static_cast<std::uint32_t>(length_) * 1525u
                                                : static_cast<std::uint32_t>(length_));
    }

    void start() {
        hvx_reg_write(REG_CAP_CTRL, mode_ == 4 ? 7u : 15u);
        last_drain_count_ = hvx_hirestimer_get_current();
        run_.ev_pos = ring_start_word;
        run_.ev_index = 0;
        drain_ = DrainState{};
        capture_running = 1;
    }

    Poll poll_once() {
        if (capture_running == 0) return Poll::aborted;
        if (is_crtlc_pushed() != 0) {
            capture_stop();
            core::console_printf("#CTRL+C pushed abort\n");
            return Poll::board_done;
        }
        if (hvx_reg_read(REG_CAP_CTRL) & ctrl_stop_bit) {
            capture_stop();
            return Poll::board_done;
        }
        if ((hvx_reg_read(REG_CAP_CTRL) & ctrl_run_bit) == 0) {
            core::console_printf("#capture start flag goes down. (terminated by software)\n");
            return Poll::board_done;
        }
        const long long now = hvx_hirestimer_get_current();
        if (hvx_hirestimer_diff_ms(last_drain_count_, now) >= 1000) {
            last_drain_count_ = now;
            drain();
            progress_message();
        }
        return Poll::again;
    }

    // A drain that met a bad header marks the run as corrupted.
    void drain() {
        if (ring_drain(drain_, callback_, user_) == 0) corrupted_ = true;
        if (after_drain_ != nullptr) after_drain_(user_);
    }

    void progress_message() {
        const long evcount = static_cast<long>(static_cast<int>(hvx_reg_read(REG_EVCOUNT)));
        const long total = static_cast<long>(static_cast<int>(hvx_reg_read(REG_EV_TOTAL)));
        const unsigned elapsed = hvx_reg_read(REG_CAP_COUNT);
        core::console_printf("Elapsed %f[s] , data count=%ld %ld addr=%x\n",
                             static_cast<double>(elapsed) / 1525.8, total, evcount,
                             drain_.prev_capture_addr);
    }

    // Abort through hvx_capture_abort: the board is stopped already; no
    // final drain.
    capture_info aborted() {
        core::console_printf("#capture aborted.\n");
        run_.status = RUN_ABORTED;
        run_.end_time = core::calendar_time();
        release_drain_buffer();
        return run_;
    }

    void finish() {
        run_.end_time = core::calendar_time();
        drain();
        release_drain_buffer();
        // A lost connection reads the error bit as set; one the peer closed
        // may also answer the last reads with nothing, which ends the run
        // the same way.
        if ((hvx_reg_read(REG_CAP_CTRL) & ctrl_error_bit) || connection_lost()) {
            run_.status = RUN_ERROR;
            return;
        }
        run_.status = corrupted_ ? RUN_CORRUPTED : RUN_OK;
        run_.evnum = static_cast<int>(hvx_reg_read(REG_EVCOUNT));
    }

    std::uint32_t mask_;
    int length_, mode_;
    const hvx_event_callback callback_;
    void *const user_;
    void (*const after_drain_)(void *);
    capture_info run_{};
    DrainState drain_;
    bool corrupted_ = false;
    long long last_drain_count_ = 0;
};

// The walk over a finished run's stored events (hvx_evcap_get_next): the
// header at ev_pos read, tested and described in ev, the payload copied to
// data unless it is null, and the run record advanced. 1 when an event was
// delivered, 0 when there is none left or the header is bad.
int next_stored_event(capture_info &run, capture_event &ev, void *data) {
    std::uint8_t header[header_bytes] = {};
    const std::uint64_t at = 2 * std::uint64_t(std::int64_t(run.ev_pos));
    hvx_mem_read(static_cast<std::uint32_t>(at), sizeof header, header);
    if (run.ev_index >= run.evnum) {
        ev.samples = 0;
        return 0;
    }
    std::uint16_t w[12];
    for (int i = 0; i < 12; ++i) w[i] = le16(header + 2 * i);
    const std::uint32_t p = padded_words(w[1]);
    // A record must lie wholly inside the window for its payload to be read.
    const bool outside = run.ev_pos < 0 || at + header_bytes + 2 * std::uint64_t(p) >= window_size;
    if (!header_valid(w[0]) || outside) {
        core::console_printf("corrupted! %x\n", unsigned(w[0]));
        ev.samples = 0;
        return 0;
    }
    describe_event(ev, w, run);
    if (data != nullptr)
        hvx_mem_read(static_cast<std::uint32_t>(at + header_bytes), 2 * p, data);
    run.ev_index += 1;
    run.ev_pos += static_cast<std::int32_t>(p + 12);
    return 1;
}

// The record sink of a batched event run (hvx_evcap_execute_batched): each
// record the drain delivers is copied into the caller's buffer; the buffer
// goes to the caller when the next record does not fit and after every drain
// that added records, and the caller hands back the buffer to fill next.
class BatchSink {
public:
    BatchSink(void *buffer, int capacity, hvx_event_batch_callback batch, void *user)
        : buf_(static_cast<std::uint8_t *>(buffer)), cap_(capacity > 0 ? std::size_t(capacity) : 0),
          batch_(batch), user_(user) {
        if (buf_ == nullptr || batch_ == nullptr) stopped_ = true;
    }

    static void record(void *data, int bytes, void *self) { static_cast<BatchSink *>(self)->add(data, bytes); }
    static void drained(void *self) { static_cast<BatchSink *>(self)->hand_over(1); }

private:
    void add(const void *data, int bytes) {
        if (stopped_ || bytes <= 0) return;
        const std::size_t n = std::size_t(bytes);
        if (used_ + n > cap_ && records_ > 0) hand_over(0);
        // A buffer that cannot take the record even when empty ends the
        // deliveries: the run goes on, its records are dropped.
        if (stopped_ || used_ + n > cap_) {
            stopped_ = true;
            return;
        }
        std::memcpy(buf_ + used_, data, n);
        used_ += n;
        records_ += 1;
    }

    void hand_over(int drain_end) {
        if (stopped_ || records_ == 0) return;
        int capacity = int(cap_);
        void *next = batch_(buf_, int(used_), records_, drain_end, &capacity, user_);
        used_ = 0;
        records_ = 0;
        if (next == nullptr || capacity <= 0) {
            stopped_ = true;
            return;
        }
        buf_ = static_cast<std::uint8_t *>(next);
        cap_ = std::size_t(capacity);
    }

    std::uint8_t *buf_;
    std::size_t cap_;
    std::size_t used_ = 0;
    int records_ = 0;
    bool stopped_ = false;
    const hvx_event_batch_callback batch_;
    void *const user_;
};

}  // namespace hvx::acquisition

using namespace hvx::acquisition;

extern "C" {

HVX_API capture_info hvx_evcap_execute(unsigned mask, int length, int mode,
                                       hvx_event_callback callback, void *user) {
    return EventRun(mask, length, mode, callback, user).execute();
}

HVX_API capture_info hvx_evcap_execute_batched(unsigned mask, int length, int mode, void *buffer,
                                               int capacity, hvx_event_batch_callback batch, void *user) {
    BatchSink sink(buffer, capacity, batch, user);
    return EventRun(mask, length, mode, BatchSink::record, &sink, BatchSink::drained).execute();
}

HVX_API int hvx_evcap_get_next(capture_info *rec, capture_event *ev, void *data) {
    if (rec == nullptr || ev == nullptr) return 0;
    return next_stored_event(*rec, *ev, data);
}

}  // extern "C"
