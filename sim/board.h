// The board behind the server: registers (with the per-channel banks behind
// REG_CH_SELECT), the ADC front end and its serial port, the time counter,
// GPS and sensors, trigger settings, the capture memory, waveform and event
// capture runs, and the server's own MCA and event-capture modes. No sockets
// and no clock of its own: every entry point takes the current time in
// nanoseconds (monotonic, from any origin) and first brings the board up to
// it, so tests drive time by hand. Not thread-safe: the server serialises
// calls under one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "window_memory.h"
#include "options.h"
#include "protocol.h"
#include "synth.h"

namespace hvx::sim {

inline constexpr std::uint32_t fpga_version = 0x00050101u;
inline constexpr std::uint32_t sim_server_version = 0x00010004u;
inline constexpr std::uint32_t gps_max_count = 99999999u;  // 10 ns units in a second
inline constexpr int spi_busy_polls = 2;                    // reads of REG_SPI_CTRL that see busy
inline constexpr std::uint32_t spi_busy = 0x2000u;
inline constexpr std::size_t status_bytes = 1504;
inline constexpr std::size_t mca_header_bytes = 128;
inline constexpr std::size_t evcap_status_bytes = 48;
inline constexpr std::size_t evcap_getdata_max = std::size_t(4) << 20;
inline constexpr std::size_t evcap_pending_max = std::size_t(16) << 20;
inline constexpr std::uint32_t mca_magic = 0x3141434Du;     // "MCA1"
inline constexpr std::uint32_t status_magic = 0x54535848u;  // "HXST"
inline constexpr int mca_default_bins = 1024;
inline constexpr int mca_max_bins = 16384;

// REG_CAP_CTRL as the board reports it.
inline constexpr std::uint32_t ctrl_run = 0x1u;
inline constexpr std::uint32_t ctrl_event = 0x4u;   // written: event capture
inline constexpr std::uint32_t ctrl_mode5 = 0x8u;   // written: event mode 5
inline constexpr std::uint32_t ctrl_error = 0x8u;   // read: the run ended in error
inline constexpr std::uint32_t ctrl_state_mask = 0xF00u;
enum CaptureState : int { STATE_IDLE = 0, STATE_ARMED = 2, STATE_STORING = 3, STATE_FINISHING = 4 };

// Share of the ring an event run may write per second: keeps the writer from
// lapping a reader that drains about once a second.
inline constexpr double ring_share_per_second = 0.8;
// The elapsed counter of event runs, ticks per second.
inline constexpr double elapsed_ticks_per_second = 1525.8;

std::uint32_t elapsed_ticks(std::uint64_t ns);
std::uint64_t elapsed_ns_for_ticks(std::uint32_t ticks);  // first ns at which the counter reaches ticks

// The words behind the register indices: the board's own indices (below
// direct_count) and REG_TRIG for the channel selects of a board in arrays, every
// other index or select in one map of at most max_spare_words words, shared by both.
// A write that would need a new word beyond max_spare_words is dropped (the caller
// logs it); writing 0 frees a word, since an absent word reads 0.
class RegisterFile {
public:
    static constexpr std::size_t direct_count = 64;
    static constexpr std::size_t max_spare_words = 4096;
    std::uint32_t reg(std::uint32_t i) const { return i < direct_count ? reg_[i] : get(i); }
    bool set_reg(std::uint32_t i, std::uint32_t v) {
        if (i < direct_count) return reg_[i] = v, true;
        return set(i, v);
    }
    std::uint32_t trig(std::uint32_t sel) const { return sel < direct_count ? trig_[sel] : get(trig_key | sel); }
    bool set_trig(std::uint32_t sel, std::uint32_t v) {
        if (sel < direct_count) return trig_[sel] = v, true;
        return set(trig_key | sel, v);
    }
    std::size_t spare_words() const { return spare_.size(); }

private:
    static constexpr std::uint64_t trig_key = 1ull << 32;
    std::uint32_t get(std::uint64_t key) const;
    bool set(std::uint64_t key, std::uint32_t v);
    std::array<std::uint32_t, direct_count> reg_{}, trig_{};
    std::unordered_map<std::uint64_t, std::uint32_t> spare_;
};

// A server-side event capture record held but not yet made: what its bytes
// are made from (the rest comes from the batch).
struct HeldRecord {
    std::uint64_t k = 0, ticks = 0;
    std::int32_t pulse_at = 0;
    std::uint8_t ch = 0, bits = 16;
    bool test = false;
};
// The records one CMD_EVCAP_GETDATA hands out.
struct EvcapBatch {
    std::uint32_t length = 0;
    std::uint64_t seed = 0, starts = 0;
    std::vector<HeldRecord> records;
};

class Board {
public:
    Board(const Options &opts, std::uint64_t now_ns, std::int64_t unix_seconds);

    std::uint32_t reg_read(std::uint32_t index, std::uint64_t now);
    // False when the write was dropped: a new spare word beyond the register
    // file's bound (see RegisterFile).
    bool reg_write(std::uint32_t index, std::uint32_t value, std::uint64_t now);

    // The capture memory with everything counted so far stored.
    Memory &memory() {
        fill_all();
        return mem_;
    }
    // The memory as stored so far (what fill_some has written).
    const Memory &memory() const { return mem_; }

    // Frames and records are counted when due (advance) and stored on the
    // way to the next reader of the memory. fill_some stores about `budget`
    // bytes of them and says whether more remain, so that a caller can store
    // a giant frame in slices; fill_all stores everything.
    bool fill_some(std::size_t budget);
    void fill_all();
    bool fill_pending() const { return filling_; }
    // Bulk mode stores its records at the first request after the start,
    // whatever it asks, as a board writing as fast as it can would have them
    // in memory by then (and a drain's fetch does not wait for them).
    bool fill_eagerly() const { return filling_ && event_kind_ && ev_.bulk; }

    std::uint32_t server_version() const { return sim_server_version; }
    std::uint32_t adc_reset(std::uint64_t now);
    std::uint32_t adc_freq(std::int32_t mhz, std::uint64_t now);
    std::uint32_t clk_phase(std::int32_t value, std::uint64_t now);
    void status_block(std::uint8_t *out, std::uint64_t now);    // status_bytes
    std::vector<std::uint8_t> upp_status(std::uint64_t now);    // length word, then the block
    std::vector<std::uint8_t> mca_header(std::uint64_t now);    // 128 bytes, then the histogram if attached
    void mca_start(std::uint32_t value, std::uint32_t flags, std::uint64_t now);
    void mca_stop(std::uint64_t now);
    void mca_clear(std::uint64_t now);
    void evcap_start(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint64_t now);
    void evcap_status(std::uint8_t *out, std::uint64_t now);    // evcap_status_bytes
    std::vector<std::uint8_t> evcap_getdata(std::uint64_t now); // byte count word, then records
    // evcap_getdata in two halves: take the records (under the board lock),
    // then make their bytes (a pure function, without the lock).
    EvcapBatch evcap_take(std::uint64_t now);
    static std::vector<std::uint8_t> render_evcap(const EvcapBatch &batch);

    // Brings runs, counters and histograms up to `now` (earlier times count as
    // the latest time seen).
    void advance(std::uint64_t now);

    // Derived state.
    int adcnum() const { return opts_.chips; }
    int channel_count() const { return opts_.chips * 8; }
    int resolution_code() const { return res_code_; }
    int resolution_bits() const { return 12 + 2 * res_code_; }
    bool testmode() const { return (adc_cfg_ & 0x2u) != 0; }
    int clock_mhz() const;
    int divider() const { return int((adc_cfg_ >> 16) & 0xFFu) + 1; }
    double sampling_mhz() const { return double(clock_mhz()) / divider(); }
    std::uint64_t time48(std::uint64_t now) const;
    std::uint32_t adc_config_word() const;
    bool running() const { return running_; }
    std::uint8_t chip_register(int position, std::uint16_t address) const;

private:
    // A trigger of a run's channel that can fire (index into channels).
    struct RunTrigger {
        std::size_t k = 0;
        TriggerRule rule;
    };
    // What a frame is made from: the candidate pulse that fired, where the
    // pulses start, and the crossing of the channel that triggered.
    struct FramePlan {
        std::uint64_t candidate = 0;
        int pulse_at = 0;
        std::size_t trig_k = SIZE_MAX;
        Crossing crossing;
    };
    // Waveform runs are gated by the trigger settings taken at the start:
    // candidate pulses arrive at --trigger-rate (candidate i at (i + 1)
    // periods); an external input on fires at every one, else a candidate
    // fires when it passes the trigger of one of the run's channels.
    struct WaveRun {
        std::uint64_t t0 = 0, period_ns = 0;
        std::uint64_t start_byte = 0;
        std::uint64_t count = 0, frames_done = 0;
        bool external = false;           // an external input is on: every candidate fires
        std::vector<RunTrigger> triggers;  // channel triggers that can fire
        std::uint64_t candidates_seen = 0;  // candidates examined by advance_wave
        std::uint64_t end_candidate = 1;    // the run ends once this many periods have passed
        std::uint64_t fill_candidate = 0;   // the next candidate fill_wave examines
        FramePlan fill_plan;
        std::vector<int> channels;
        std::uint32_t samples = 0, blocks = 0;
        int bits = 16;
        bool test = false;
        int pulse_at = 0;
        std::uint64_t run = 0;
        // Storing: frame, channel (index into channels) and sample reached.
        std::uint64_t fill_frame = 0;
        std::size_t fill_k = 0;
        std::uint32_t fill_s = 0;
        WaveSynth synth;
    };
    struct EventRun {
        std::uint64_t t0 = 0;
        int mode = 4;
        std::uint32_t programmed = 0;
        std::uint32_t length = 0, padded = 0, record_words = 0;
        std::uint64_t ring_words = 0;
        std::vector<int> channels;
        double rate = 0, trigger_rate = 0;
        std::uint64_t written = 0;  // records counted
        std::uint64_t filled = 0;   // records stored
        std::uint64_t end_ns = 0;  // mode 4: when the elapsed counter reaches the programmed value
        bool bulk = false, bulk_paced = false;
        std::uint64_t bulk_target = 0;
        int bits = 16;
        bool test = false;
        int pulse_at = 0;
        std::uint64_t run = 0;
        std::vector<std::uint16_t> templates;  // bulk mode: template_count payloads per channel
        std::vector<PulseInfo> template_info;
    };
    struct Mca {
        bool running = false;
        int bins = mca_default_bins;
        std::uint32_t value = 0, flags = 0;
        std::vector<std::uint32_t> hist;  // channels x bins
        int channels = 0;
        std::uint64_t total = 0, done_in_run = 0;
        std::uint64_t t_start = 0, live_ns = 0;
        std::uint64_t starts = 0;
    };
    struct ServerEvcap {
        bool running = false;
        std::uint32_t mask = 0, length = 0, max_events = 0;
        std::vector<int> channels;
        std::uint64_t t0 = 0, t_end = 0, events = 0, dropped = 0, fetched_bytes = 0;
        std::uint64_t starts = 0;
        std::deque<HeldRecord> held;  // at most evcap_pending_max bytes of records
    };

    // ADC front end.
    void reset_adc_front_end();
    void set_adc_config(std::uint32_t word, std::uint64_t now);
    void rebase_time(std::uint64_t now);
    double time_rate_hz() const;
    std::uint64_t ticks_at(std::uint64_t ns) const;
    std::uint32_t spi_ctrl_read();
    void spi_ctrl_write(std::uint32_t v);
    std::uint16_t spi_chip_read(std::uint16_t address) const;
    void spi_chip_write(std::uint16_t address, std::uint8_t value);
    std::uint32_t reg6_read(std::uint64_t now);
    std::uint32_t adc_value(int channel);
    std::uint32_t pedestal(int channel);
    std::uint32_t trigger_rate_of(int channel);
    std::uint32_t pulse_height(int channel);
    int pulse_position(std::uint32_t samples) const;
    std::vector<int> enabled_channels(std::uint32_t mask) const;
    std::vector<int> firing_channels(std::uint32_t mask) const;

    // Capture.
    std::uint32_t ctrl_read() const;
    void ctrl_write(std::uint32_t v, std::uint64_t now);
    void start_wave_run(std::uint64_t now);
    void start_event_run(bool mode5, std::uint64_t now);
    void end_run(bool error);
    void advance_wave(std::uint64_t now);
    bool plan_frame(const WaveRun &r, std::uint64_t candidate, FramePlan &plan) const;
    bool fill_wave(std::size_t budget);
    bool fill_events(std::size_t budget);
    static constexpr std::uint32_t fill_samples = 64 * 1024;  // per slice of a frame, a multiple of 128
    void advance_events(std::uint64_t now);
    std::uint64_t event_time(const EventRun &r, std::uint64_t k) const;
    void write_event(std::uint64_t k, std::uint64_t at_ns);
    void write_ring(std::uint64_t linear_word, const std::uint16_t *words, std::size_t n);
    std::uint32_t ring_address(std::uint64_t linear_word) const;
    static void build_record(std::vector<std::uint16_t> &rec, int channel, std::uint64_t ordinal,
                      std::uint64_t ticks, std::uint32_t length, int bits, bool test,
                      int pulse_at, std::uint64_t key);

    // Server-side modes.
    void advance_mca(std::uint64_t now);
    void advance_server_evcap(std::uint64_t now);

    Options opts_;
    Memory mem_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint16_t> fill_buf_;
    bool filling_ = false;  // frames or records counted but not stored
    Rng rng_;
    std::uint64_t last_now_ = 0;

    RegisterFile regs_;  // plain words, and REG_TRIG by channel select

    std::uint32_t adc_cfg_ = 0;  // writable bits as held
    int res_code_ = 2;
    std::uint32_t cal_[4] = {};
    std::uint64_t t48_base_ticks_ = 0, t48_base_ns_ = 0;
    double t48_rate_ = 0;
    std::uint32_t time_sel_ = 0;
    std::uint64_t time_snap_ = 0;
    std::uint32_t ch_sel_ = 0;

    std::uint32_t spi_cs_ = 0, spi_ctrl_ = 0, spi_data_written_ = 0;
    std::uint16_t spi_wbuf_ = 0, spi_rdata_ = 0, spi_pending_ = 0;
    int spi_busy_ = 0;
    std::array<std::map<std::uint16_t, std::uint8_t>, 8> chip_regs_;

    std::int64_t gps_base_sec_ = 0;
    std::uint64_t gps_base_ns_ = 0;
    std::int32_t clk_phase_ = 0;

    // Capture control and status.
    std::uint32_t ctrl_written_ = 0;
    bool running_ = false, error_ = false, event_kind_ = false;
    int state_ = STATE_IDLE;
    std::uint32_t cap_addr_prog_ = ring_start_addr, cap_addr_cur_ = ring_start_addr;
    std::uint32_t cap_count_prog_ = 0, cap_count_read_ = 0;
    std::uint32_t evcount_ = 0, ev_total_ = 0;
    std::uint32_t ring_end_reg_ = 0;
    std::uint64_t run_counter_ = 0;
    WaveRun wave_;
    EventRun ev_;
    Mca mca_;
    ServerEvcap sev_;
};

}  // namespace hvx::sim
