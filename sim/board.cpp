/*
 * Simulates the board behind its registers: control words, serial port, clocks, waveform and event
 * runs, a pulse-height histogram and a server-side event capture. Register accesses and the
 * time-dependent commands first call advance, which brings what is running up to the given time
 * before state is read or changed. A run only counts the frames or records that have fallen due;
 * their bytes reach the capture memory later through fill_some, in slices. Starting a run
 * therefore stores the previous run's backlog first. Frame and record data come from keys made of
 * the seed, run number and index, so the moment of storing does not change them, whereas live
 * readings draw from the shared rng_.
 */
#include "board.h"
#include "hvx_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pattern.h"

namespace hvx::sim {

namespace {

constexpr std::uint64_t ns_per_second = 1000000000ull;
constexpr std::uint32_t window_end_addr = 0x40000000u;  // board address just past the window
constexpr int template_count = 64;                         // bulk-mode payloads per channel

// Read-only indices: writes to them are ignored.
bool read_only(std::uint32_t index) {
    switch (index) {
    case REG_FPGA_VERSION:
    case 4:
    case 5:
    case 7:
    case REG_ADC_VALUE:
    case REG_EV_TOTAL:
    case REG_EVCOUNT:
    case REG_PEDESTAL:
    case REG_RATE:
    case REG_PULSEHEIGHT:
    case REG_XADC_TEMP:
    case REG_XADC_VCCINT:
    case REG_XADC_VCCAUX:
    case REG_XADC_VCCDDRO:
    case REG_GPS_MAXCOUNT:
    case REG_GPS_TIME:
    case REG_GPS_10NS: return true;
    default: return false;
    }
}

std::uint8_t chip_id(int type) {
    switch (type) {
    case CHIP_AD9633: return 0x90;
    case CHIP_AD9253: return 0x8F;
    case CHIP_AD9653: return 0xB5;
    default: return 0;
    }
}

std::uint8_t grade_nibble(int mhz) {
    switch (mhz) {
    case 80: return 4;
    case 105: return 5;
    default: return 6;
    }
}

// The code is (bits - 12) / 2, so 0, 1, 2 and 3 stand for 12, 14, 16 and 18 bits. No chip type
// gives 3; only the resolution option does.
int resolution_code_of(int type) {
    switch (type) {
    case CHIP_AD9633: return 0;
    case CHIP_AD9253: return 1;
    default: return 2;
    }
}

void put_words(std::uint8_t *out, std::size_t index, std::uint32_t v) { put_le32(out + 4 * index, v); }

}  // namespace

// 15258 ticks per 10^10 ns. Both conversions split the operand so that every
// product fits in 64 bits (no 128-bit type on 32-bit targets) and round exactly
// as the whole-number formula would.
std::uint32_t elapsed_ticks(std::uint64_t ns) {
    // One second is 1e9 ns, which gives 1e9 * 15258 / 1e10 = 1525 ticks after truncation. The
    // remainder is below 1e10, so its product with 15258 stays near 1.5e14. Results beyond 32 bits
    // stick at 0xFFFFFFFF rather than wrap.
    constexpr std::uint64_t den = 10000000000ull;
    const std::uint64_t t = (ns / den) * 15258u + (ns % den) * 15258u / den;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(t);
}

std::uint64_t elapsed_ns_for_ticks(std::uint32_t ticks) {
    constexpr std::uint64_t scale = 10000000000ull;
    const std::uint64_t whole = ticks / 15258u, rest = ticks % 15258u;
    // Rounds up so that converting the result back with elapsed_ticks gives the same tick count.
    // One tick is 655393.89 ns and becomes 655394; rounding down would convert back to 0.
    return whole * scale + (rest * scale + 15258u - 1) / 15258u;
}

// --------------------------------------------------------------- set-up

Board::Board(const Options &opts, std::uint64_t now_ns, std::int64_t unix_seconds)
    : opts_(opts), rng_(make_key(opts.seed, 0xB0A2D)) {
    // The loops below and the chip select logic index chips 0 to 7, so the option set is completed
    // first if its chip list does not have eight entries.
    if (opts_.chip_types.size() != 8) finish_options(opts_);
    last_now_ = now_ns;
    gps_base_sec_ = unix_seconds;
    gps_base_ns_ = now_ns;
    // The ring end is kept on an 8-byte boundary, here and when REG_RING_END is written.
    ring_end_reg_ = opts_.ring_end & ~7u;
    if (opts_.resolution_bits)
        res_code_ = (opts_.resolution_bits - 12) / 2;
    else {
        // Code 2 (16 bits) stands when no chip is fitted; otherwise the first fitted chip decides
        // for the whole board.
        res_code_ = 2;
        for (int p = 0; p < 8; ++p)
            if (opts_.chip_type(p) != CHIP_NONE) {
                res_code_ = resolution_code_of(opts_.chip_type(p));
                break;
            }
    }
    // Calibration: every channel of a fitted chip good unless named by --cal-fail.
    for (int p = 0; p < 8; ++p) {
        if (opts_.chip_type(p) == CHIP_NONE) continue;
        std::uint32_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            int ch = p * 8 + k + 1;
            bool bad = std::find(opts_.cal_fail.begin(), opts_.cal_fail.end(), ch) != opts_.cal_fail.end();
            // Two bits per channel, 3 for good and 1 for failed. A chip fills 16 bits and two
            // chips share a word: channel 20 is p = 2, k = 3, so it sits in bits 6 and 7 of
            // cal_[1].
            bits |= (bad ? 0x1u : 0x3u) << (2 * k);
        }
        cal_[p / 2] |= bits << (16 * (p % 2));
    }
    t48_base_ns_ = now_ns;
    reset_adc_front_end();
    // The rate is taken only after the front end has its configuration, in the same order as in
    // adc_reset and set_adc_config.
    t48_rate_ = time_rate_hz();
}

// The start-up state of the ADC front end: the configuration from the
// options, test mode off, the chips' own registers cleared, the port idle.
void Board::reset_adc_front_end() {
    // Bits 8 and 9 select the base clock and the divider is stored less one from bit 16. For 100
    // MHz and divider 4 this gives 0x100 | 3 << 16 = 0x30100. A clock other than 80 or 125 takes
    // select 1.
    std::uint32_t sel = opts_.clock_mhz == 80 ? 0 : opts_.clock_mhz == 125 ? 2 : 1;
    adc_cfg_ = sel << 8 | std::uint32_t(opts_.divider - 1) << 16;
    for (auto &m : chip_regs_) m.clear();
    spi_cs_ = spi_ctrl_ = spi_data_written_ = 0;
    spi_wbuf_ = spi_rdata_ = spi_pending_ = 0;
    spi_busy_ = 0;
}

int Board::clock_mhz() const {
    switch ((adc_cfg_ >> 8) & 3u) {
    case 0: return res_code_ == 3 ? 5 : 80;  // select 0 stands for 5 MHz at 18 bits
    case 2: return 125;
    default: return 100;
    }
}

// Bits 24 to 26 carry the chip count and bits 27 and 28 the resolution code; four chips at 16 bits
// give 0x14000000. set_adc_config masks the same five bits out, so a written value cannot reach
// them.
std::uint32_t Board::adc_config_word() const {
    // Chip count and resolution are facts of the fitted chips: read-only.
    return (adc_cfg_ & ~0x1F000000u) | std::uint32_t(opts_.chips & 7) << 24 |
           std::uint32_t(res_code_) << 27;
}

double Board::time_rate_hz() const { return sampling_mhz() * 1e6; }

// Time is a tick count at a base instant plus the ticks since then at the current rate: 1000 ns
// after the base at 100 MHz adds 100. An instant at or before the base gives the base count, so
// the subtraction cannot wrap.
std::uint64_t Board::ticks_at(std::uint64_t ns) const {
    if (ns <= t48_base_ns_) return t48_base_ticks_;
    long double d = (long double)(ns - t48_base_ns_) * (long double)t48_rate_ / 1e9L;
    return t48_base_ticks_ + std::uint64_t(d);
}

// Freezes the count reached so far and makes now the new base. This must happen before t48_rate_
// changes, or the new rate would also be applied to time already past and the counter would jump.
void Board::rebase_time(std::uint64_t now) {
    t48_base_ticks_ = ticks_at(now);
    t48_base_ns_ = now;
}

std::uint64_t Board::time48(std::uint64_t now) const { return ticks_at(now) & 0xFFFFFFFFFFFFull; }

void Board::set_adc_config(std::uint32_t word, std::uint64_t now) {
    rebase_time(now);
    adc_cfg_ = word & ~0x1F000000u;
    t48_rate_ = time_rate_hz();
}

// --------------------------------------------------------------- registers

std::uint32_t RegisterFile::get(std::uint64_t key) const {
    auto it = spare_.find(key);
    return it == spare_.end() ? 0 : it->second;
}

// Fails only for a new key with a non-zero value once the table is full. Overwriting a stored word
// and writing zero still succeed then, and a zero makes room. Since missing keys read 0, dropping
// zeros is invisible to get.
bool RegisterFile::set(std::uint64_t key, std::uint32_t value) {
    auto it = spare_.find(key);
    if (it != spare_.end()) {
        if (value == 0)
            spare_.erase(it);  // reads 0 again, and frees its room
        else
            it->second = value;
        return true;
    }
    if (value == 0) return true;
    if (spare_.size() >= max_spare_words) return false;
    spare_.emplace(key, value);
    return true;
}

std::uint32_t Board::reg_read(std::uint32_t index, std::uint64_t now) {
    advance(now);
    // advance may have held back a time that ran backwards, so the clamped value is used from here
    // on.
    now = last_now_;
    // Channel from 1; selects far beyond any board's channels count as none.
    const int ch = ch_sel_ < 4096 ? int(ch_sel_) + 1 : 0;
    switch (index) {
    case REG_FPGA_VERSION: return fpga_version;
    case REG_SPI_DATA: return spi_rdata_;
    case REG_SPI_CTRL: return spi_ctrl_read();
    case 4:
    case 5:
    // cal_ is indexed from register 4, so register 7 reads cal_[3]. The word between, cal_[2],
    // shares its index with the time read-out and is answered by reg6_read.
    case 7: return cal_[index - 4];
    case REG_TIME48: return reg6_read(now);
    case REG_ADC_CONFIG: return adc_config_word();
    case REG_CH_SELECT: return ch_sel_;
    case REG_ADC_VALUE: return adc_value(ch);
    case REG_SPI_CS: return spi_cs_;
    case REG_TRIG: {
        return regs_.trig(ch_sel_);
    }
    case REG_CAP_ADDR: return cap_addr_cur_;
    case REG_CAP_COUNT: return cap_count_read_;
    case REG_CAP_CTRL: return ctrl_read();
    case REG_EV_TOTAL: return ev_total_;
    case REG_EVCOUNT: return evcount_;
    case REG_RING_END: return ring_end_reg_;
    case REG_PEDESTAL: return pedestal(ch);
    case REG_RATE: return trigger_rate_of(ch);
    case REG_PULSEHEIGHT: return pulse_height(ch);
    // These readings scatter around the fixed values that status_block reports. Each draw moves
    // rng_ on, which affects later live readings but not frames or records, as those have
    // generators of their own.
    case REG_XADC_TEMP: return std::uint32_t(2586 + std::lround(rng_.normal() * 1.5));
    case REG_XADC_VCCINT: return std::uint32_t(1365 + std::lround(rng_.normal() * 0.8));
    case REG_XADC_VCCAUX: return std::uint32_t(2458 + std::lround(rng_.normal() * 0.8));
    case REG_XADC_VCCDDRO: return std::uint32_t(2048 + std::lround(rng_.normal() * 0.8));
    case REG_GPS_MAXCOUNT: return gps_max_count;
    case REG_GPS_TIME:
        return std::uint32_t(gps_base_sec_ + std::int64_t((now - gps_base_ns_) / ns_per_second));
    case REG_GPS_10NS: return std::uint32_t(((now - gps_base_ns_) % ns_per_second) / 10);
    default: {
        return regs_.reg(index);
    }
    }
}

// The result is false only when the register table has no room for a new word. Writes to read-only
// indices are dropped and still count as success.
bool Board::reg_write(std::uint32_t index, std::uint32_t value, std::uint64_t now) {
    advance(now);
    now = last_now_;
    if (read_only(index)) return true;
    switch (index) {
    case REG_SPI_DATA:
        spi_data_written_ = value;
        // Bit 31 must be set for the low 16 bits to reach the write buffer. spi_ctrl_write sends
        // the buffer's low byte to the chips when a write is started.
        if (value & 0x80000000u) spi_wbuf_ = std::uint16_t(value);
        return true;
    case REG_SPI_CTRL: spi_ctrl_write(value); return true;
    case REG_TIME48:
        time_sel_ = value;
        // Only selects 0 and 1 latch the time. Writing 3 or 5 afterwards keeps the snapshot, so
        // the three 16-bit parts read in the order 1, 3, 5 belong to one instant even though time
        // moves on between the reads.
        if (value == 0 || value == 1) time_snap_ = time48(now);
        return true;
    case REG_ADC_CONFIG: set_adc_config(value, now); return true;
    case REG_CH_SELECT: ch_sel_ = value; return true;
    case REG_SPI_CS: spi_cs_ = value; return true;
    case REG_TRIG: return regs_.set_trig(ch_sel_, value);
    case REG_CAP_ADDR:
        cap_addr_prog_ = value;
        // During a run the read-back shows the run's progress, so a new value is only kept for the
        // next start. The count register below follows the same rule.
        if (!running_) cap_addr_cur_ = value;
        return true;
    case REG_CAP_COUNT:
        cap_count_prog_ = value;
        if (!running_) cap_count_read_ = value;
        return true;
    case REG_CAP_CTRL: ctrl_write(value, now); return true;
    case REG_TRIG_WINDOW: {
        // Only pretrig_bits low bits of the pre-trigger field are kept, the upper half of the word
        // unchanged. With 10 bits the mask is 0x3FF and a written 1500 is stored as 476. Widths of
        // 16 or more keep the whole field, which also avoids a shift by 32 or more.
        std::uint32_t keep = opts_.pretrig_bits >= 16 ? 0xFFFFu : (1u << opts_.pretrig_bits) - 1;
        return regs_.set_reg(index, (value & 0xFFFF0000u) | (value & keep));
    }
    case REG_RING_END: ring_end_reg_ = value & ~7u; return true;
    case REG_GPS_SET:
        regs_.set_reg(index, value);
        // The written seconds become the value at this instant, and the 10 ns fraction restarts
        // from zero with it.
        gps_base_sec_ = std::int64_t(value);
        gps_base_ns_ = now;
        return true;
    default: return regs_.set_reg(index, value);
    }
}

// REG_TIME48 shows the part of the latched time that the last write
// selected (1 low, 3 middle, 5 high). Any other select shows the calibration
// status of chips 4 and 5, and reading the high part ends the time read-out,
// so both uses of the index work in any order.
std::uint32_t Board::reg6_read(std::uint64_t) {
    switch (time_sel_) {
    case 1: return std::uint32_t(time_snap_ & 0xFFFFu);
    case 3: return std::uint32_t((time_snap_ >> 16) & 0xFFFFu);
    case 5: time_sel_ = 0; return std::uint32_t((time_snap_ >> 32) & 0xFFFFu);
    default: return cal_[2];
    }
}

// --------------------------------------------------------------- serial port

std::uint32_t Board::spi_ctrl_read() {
    if (opts_.fault_spi_busy) return spi_ctrl_ | spi_busy;
    // Progress is measured in polls, not time. The poll that brings the counter to zero moves the
    // pending data into spi_rdata_ but still answers busy; the next one reports the port free.
    // Under the busy fault the counter never moves, so the data never arrive.
    if (spi_busy_ > 0) {
        if (--spi_busy_ == 0) spi_rdata_ = spi_pending_;
        return spi_ctrl_ | spi_busy;
    }
    return spi_ctrl_ & ~spi_busy;
}

void Board::spi_ctrl_write(std::uint32_t v) {
    const std::uint32_t prev = spi_ctrl_;
    spi_ctrl_ = v & ~spi_busy;
    const std::uint16_t address = std::uint16_t(v & 0x1FFFu);
    // A transfer starts on the rising edge of bit 30 (read) or bit 31 (write). Writing the word
    // again with the bit still set does nothing, so the bit has to be cleared between two
    // transfers.
    if ((v & 0x40000000u) && !(prev & 0x40000000u)) {
        // The chip is read at once with the selects of this moment, but the value stays hidden in
        // spi_pending_ until the polls have run out.
        spi_pending_ = spi_chip_read(address);
        spi_busy_ = spi_busy_polls;
    }
    if ((v & 0x80000000u) && !(prev & 0x80000000u)) {
        spi_chip_write(address, std::uint8_t(spi_wbuf_));
        spi_pending_ = spi_rdata_;  // a write leaves the read data as it was
        spi_busy_ = spi_busy_polls;
    }
}

std::uint8_t Board::chip_register(int p, std::uint16_t address) const {
    const int type = opts_.chip_type(p);
    if (type == CHIP_NONE) return 0;
    switch (address) {
    case 0x00: return 0x18;
    case 0x01: return chip_id(type);
    // The grade sits in the upper four bits, so a 105 MHz part answers 0x50.
    case 0x02: return std::uint8_t(grade_nibble(opts_.grade_mhz) << 4);
    case 0xFF: return 0;  // transfer bit clears itself
    default: {
        auto it = chip_regs_[std::size_t(p)].find(address);
        // A register that was never written, or was cleared by reset_adc_front_end, reads 0.
        return it == chip_regs_[std::size_t(p)].end() ? 0 : it->second;
    }
    }
}

// With several chips selected the lowest fitted one drives the data line;
// with none, the line reads 0.
std::uint16_t Board::spi_chip_read(std::uint16_t address) const {
    for (int p = 0; p < 8; ++p)
        if ((spi_cs_ >> p) & 1u && opts_.chip_type(p) != CHIP_NONE) return chip_register(p, address);
    return 0;
}

void Board::spi_chip_write(std::uint16_t address, std::uint8_t value) {
    if (address <= 0x02 || address == 0xFF) return;  // identity registers and transfer
    // A write reaches each selected fitted chip at once, unlike a read, which one chip answers.
    for (int p = 0; p < 8; ++p)
        if ((spi_cs_ >> p) & 1u && opts_.chip_type(p) != CHIP_NONE)
            chip_regs_[std::size_t(p)][address] = value;
}

// --------------------------------------------------------------- live values

std::uint32_t Board::adc_value(int ch) {
    // Channel 0 is how reg_read passes a select beyond the range; it answers 0 like a channel the
    // board does not have.
    if (ch < 1 || ch > channel_count()) return 0;
    const int bits = resolution_bits();
    if (testmode()) return hvx_sim_test_pattern(ch, 0, 0, bits);
    double v = baseline_level(ch, bits) + rng_.normal() * noise_sigma(bits);
    // Adding 0.5 makes the truncating cast round to nearest. The clamp comes before the cast
    // because converting a negative double to an unsigned type is undefined.
    return std::uint32_t(std::clamp(v + 0.5, 0.0, double(full_scale(bits))));
}

std::uint32_t Board::pedestal(int ch) {
    if (ch < 1 || ch > channel_count()) return 0;
    const int bits = resolution_bits();
    // The same level as adc_value with an eighth of its noise, like a mean over many samples.
    double v = baseline_level(ch, bits) + rng_.normal() * noise_sigma(bits) / 8;
    return std::uint32_t(std::max(0.0, v + 0.5));
}

// Pulses that pass the channel's trigger per second, as if the channel saw
// pulses at --event-rate with amplitudes spread uniformly over their range;
// the same rule gates waveform runs.
std::uint32_t Board::trigger_rate_of(int ch) {
    if (ch < 1 || ch > channel_count()) return 0;
    const int bits = resolution_bits();
    // Trigger words are stored by channel counted from 0, while channels here count from 1.
    const TriggerRule rule = trigger_rule(regs_.trig(std::uint32_t(ch - 1)), ch, bits);
    const double frac = trigger_pass_fraction(rule, bits);
    if (frac <= 0) return 0;
    double r = opts_.event_rate * frac * (1.0 + 0.02 * rng_.normal());
    return std::uint32_t(std::max(0.0, r + 0.5));
}

std::uint32_t Board::pulse_height(int ch) {
    if (ch < 1 || ch > channel_count()) return 0;
    const int bits = resolution_bits();
    double lo = pulse_amplitude_min(bits), hi = pulse_amplitude_max(bits);
    return std::uint32_t(lo + (hi - lo) * rng_.uniform() + 0.5);
}

// Gives a sample index inside the frame, or 0 for an empty one. A pre-trigger field of 0 means an
// eighth of the frame: 1024 samples give 128. A field beyond the end is pulled back, so 300 in a
// frame of 200 samples gives 199.
int Board::pulse_position(std::uint32_t samples) const {
    if (samples == 0) return 0;
    std::uint32_t pre = regs_.reg(REG_TRIG_WINDOW) & 0xFFFFu;
    if (pre == 0) pre = samples / 8;
    return int(std::min(pre, samples - 1));
}

std::vector<int> Board::enabled_channels(std::uint32_t mask) const {
    std::vector<int> out;
    // The mask has 32 bits, so channels above 32 cannot be enabled and the shift stays within its
    // width. The list ascends and counts from 1; mask 0x5 gives {1, 3}, and a channel's position
    // in it is the k of the memory layout.
    const int n = std::min(32, channel_count());
    for (int i = 0; i < n; ++i)
        if ((mask >> i) & 1u) out.push_back(i + 1);
    return out;
}

std::vector<int> Board::firing_channels(std::uint32_t mask) const {
    std::vector<int> out;
    // An empty event_channels list sets no restriction. The result can be empty, so code that
    // picks a channel by remainder must not run then.
    for (int ch : enabled_channels(mask))
        if (opts_.event_channels.empty() ||
            std::find(opts_.event_channels.begin(), opts_.event_channels.end(), ch) !=
                opts_.event_channels.end())
            out.push_back(ch);
    return out;
}

// --------------------------------------------------------------- capture control

std::uint32_t Board::ctrl_read() const {
    // The run, error and state bits are taken from the simulation and the rest echo the last
    // write. A run that has ended thus shows its run bit clear although it was written as set.
    return (ctrl_written_ & ~(ctrl_run | ctrl_error | ctrl_state_mask)) | (running_ ? ctrl_run : 0) |
           (error_ ? ctrl_error : 0) | std::uint32_t(state_) << 8;
}

void Board::ctrl_write(std::uint32_t v, std::uint64_t now) {
    ctrl_written_ = v;
    // While a run is active a write can only stop it; setting the run bit again does not restart
    // it. Writing 0 to an active run just stops it, and a second 0 is needed to clear the state
    // field.
    if (running_) {
        // Clearing the run bit stops the run; the state field keeps the
        // phase in which it was stopped, and what was written stays.
        if (!(v & ctrl_run)) running_ = false;
        return;
    }
    if (v == 0) {  // writing 0 clears the status of the last run
        state_ = STATE_IDLE;
        error_ = false;
        return;
    }
    if (v & ctrl_run) {
        error_ = false;
        if (v & ctrl_event)
            start_event_run((v & ctrl_mode5) != 0, now);
        else
            start_wave_run(now);
    }
}

// Reached by runs that finish or are refused. A stop through ctrl_write does not pass here, so it
// keeps the state field and sets no error.
void Board::end_run(bool error) {
    running_ = false;
    state_ = STATE_IDLE;
    error_ = error || opts_.fault_capture_error;
}

// --------------------------------------------------------------- waveform runs

void Board::start_wave_run(std::uint64_t now) {
    // The backlog is described only by wave_ or ev_, and event_kind_ says which. It has to be
    // stored before any of them is replaced, or those frames would be lost.
    fill_all();  // the last run's data first
    running_ = true;
    event_kind_ = false;
    state_ = STATE_ARMED;
    WaveRun r;
    r.run = ++run_counter_;
    r.t0 = now;
    // Kept at 1 ns or more because advance_wave divides by it.
    r.period_ns = std::max<std::uint64_t>(1, std::uint64_t(1e9 / opts_.trigger_rate));
    r.count = cap_count_prog_;
    r.channels = enabled_channels(regs_.reg(REG_CH_MASK));
    const std::uint32_t cap_len = regs_.reg(REG_CAP_LENGTH);
    // At 18 bits the length register holds twice the number of samples.
    r.samples = res_code_ == 3 ? cap_len / 2 : cap_len;
    r.blocks = std::uint32_t((std::uint64_t(r.samples) + 127) / 128);
    r.bits = resolution_bits();
    r.test = testmode();
    r.pulse_at = pulse_position(r.samples);
    // The trigger settings of the run: the four external inputs (bits 0-7;
    // the OR flag alone fires nothing) and the trigger words of its channels.
    r.external = (regs_.reg(REG_EXTTRIG) & 0xFFu) != 0;
    if (!r.external)
        for (std::size_t k = 0; k < r.channels.size(); ++k) {
            const int ch = r.channels[k];
            const TriggerRule rule = trigger_rule(regs_.trig(std::uint32_t(ch - 1)), ch, r.bits);
            // Channels whose trigger no pulse could pass are left out. An empty list without an
            // external input therefore means that the run can never store a frame, and
            // advance_wave relies on that.
            if (trigger_pass_fraction(rule, r.bits) > 0) r.triggers.push_back({k, rule});
        }
    cap_addr_cur_ = cap_addr_prog_;
    wave_ = std::move(r);
    // The frames must fit the window from the start address on.
    const bool start_ok = cap_addr_prog_ >= board_base && cap_addr_prog_ < window_end_addr;
    // The footprint from the layout the library and the tool use as well.
    const std::uint64_t bytes = hvx_layout_run_bytes(std::int64_t(wave_.channels.size()), wave_.samples,
                                                     wave_.count, wave_.bits);
    // The start is tested first because the subtraction would wrap for an address below
    // board_base. A footprint too large for 64 bits comes back as UINT64_MAX and is refused here
    // too. Two channels of 1000 samples and 10 frames need 8 * 256 * 2 * 10 = 40960 bytes.
    if (!start_ok || bytes > window_bytes - (cap_addr_prog_ - board_base)) {
        end_run(true);
        return;
    }
    wave_.start_byte = cap_addr_prog_ - board_base;
}

// Writes up to about `budget` bytes of the frames counted but not yet
// stored, a slice of one channel's frame at a time; true while more remain.
bool Board::fill_wave(std::size_t budget) {
    // The position is kept in the run as frame, channel and sample, so a later call continues
    // where this one stopped. The budget is checked before each slice and can be exceeded by up to
    // one slice.
    WaveRun &r = wave_;
    const std::size_t n = r.channels.size();
    if (n == 0 || r.blocks == 0) {
        // Frames without channels or samples have no bytes, so they count as stored and the caller
        // does not keep asking.
        r.fill_frame = r.frames_done;
        return false;
    }
    std::size_t done = 0;
    std::uint8_t block[256];
    while (r.fill_frame < r.frames_done && done < budget) {
        const std::uint64_t j = r.fill_frame;
        const int ch = r.channels[r.fill_k];
        if (r.fill_k == 0 && r.fill_s == 0) {
            // The frame's candidate: the next one after the last frame's that fires.
            while (!plan_frame(r, r.fill_candidate, r.fill_plan)) ++r.fill_candidate;
            ++r.fill_candidate;
        }
        if (r.fill_s == 0 && !r.test) {
            const FramePlan &p = r.fill_plan;
            // The generator is set up once per channel and frame and then continues over the
            // slices. Its key equals the one plan_frame uses for the amplitude, so the stored
            // pulse is the one that was tested. Only the channel that triggered receives the
            // crossing.
            r.synth = WaveSynth(Rng(make_key(opts_.seed, r.run, p.candidate, std::uint64_t(ch))), ch, r.bits,
                                p.pulse_at, p.trig_k == r.fill_k ? p.crossing : Crossing{});
        }
        const std::uint32_t cnt = std::min<std::uint32_t>(fill_samples, r.samples - r.fill_s);
        fill_buf_.resize(fill_samples);
        if (r.test) {
            for (std::uint32_t s = 0; s < cnt; ++s)
                fill_buf_[s] = hvx_sim_test_pattern(ch, int(j), int(r.fill_s + s), r.bits);
        } else {
            r.synth.generate(fill_buf_.data(), cnt);
        }
        // fill_samples is a multiple of 128: every slice starts a block.
        for (std::uint32_t first = 0; first < cnt; first += 128) {
            // The last block of a frame is filled up with zeros. For 1000 samples the eighth block
            // holds 104 samples and 48 zero bytes.
            std::memset(block, 0, sizeof block);
            const std::uint32_t m = std::min<std::uint32_t>(128, cnt - first);
            for (std::uint32_t i = 0; i < m; ++i) put_le16(block + 2 * i, fill_buf_[first + i]);
            // The slot counts blocks of one channel through the whole run. With 8 blocks per
            // frame, sample 256 of frame 1 is in slot 10; for the second of two channels the
            // offset is 256 * (10 * 2 + 1) = 5376 bytes.
            const std::uint64_t slot = j * r.blocks + (r.fill_s + first) / 128;
            mem_.write(r.start_byte + 256 * (slot * n + r.fill_k), block, sizeof block);
        }
        done += 2 * std::size_t(cnt);
        r.fill_s += cnt;
        // Samples advance first, then the channel, then the frame. A frame counts as stored only
        // after its last channel.
        if (r.fill_s >= r.samples) {
            r.fill_s = 0;
            if (++r.fill_k == n) {
                r.fill_k = 0;
                ++r.fill_frame;
            }
        }
    }
    return r.fill_frame < r.frames_done;
}

// Writes records counted but not yet stored, a record at a time, until about
// `budget` bytes are written; true while more remain. A backlog longer than
// the ring writes only the records still in it once the writer caught up.
bool Board::fill_events(std::size_t budget) {
    EventRun &r = ev_;
    // One record more than fits whole, so that the partly overwritten oldest one is included: a
    // ring of 1000 words and records of 112 words give 8 + 1 = 9. Records before these would be
    // overwritten by later ones anyway. The max guards the division for a run without a record
    // size.
    const std::uint64_t keep = r.ring_words / std::max<std::uint64_t>(1, r.record_words) + 1;
    if (r.written - r.filled > keep) r.filled = r.written - keep;
    std::size_t done = 0;
    while (r.filled < r.written && done < budget) {
        const std::uint64_t k = r.filled++;
        // Bulk records work out their time from their number in write_event, so no arrival time is
        // needed for them.
        write_event(k, r.bulk ? 0 : event_time(r, k));
        done += 2 * std::size_t(r.record_words);
    }
    return r.filled < r.written;
}

bool Board::fill_some(std::size_t budget) {
    if (!filling_) return false;
    const bool more = event_kind_ ? fill_events(budget) : fill_wave(budget);
    // The flag is cleared once the backlog is stored, and advance_wave or advance_events sets it
    // again when more falls due.
    if (!more) filling_ = false;
    return more;
}

void Board::fill_all() {
    while (fill_some(SIZE_MAX)) {
    }
}

// Whether candidate pulse `c` of the run fires, and if so what its frame
// holds. With an external input on every candidate fires and its pulses
// start at the pre-trigger position. Otherwise each channel with a trigger
// sees its own pulse of the candidate (the amplitude its frame data draw);
// of those that pass, the one that crosses its level first triggers, and
// every pulse of the frame is placed so that this crossing falls on the
// pre-trigger position.
bool Board::plan_frame(const WaveRun &r, std::uint64_t c, FramePlan &plan) const {
    plan = FramePlan{};
    plan.candidate = c;
    plan.pulse_at = r.pulse_at;
    if (r.external) return true;
    // -1 means that no channel has passed yet. The final test on best therefore needs crossing
    // offsets of 0 or more from trigger_crossing.
    int best = -1;
    for (const RunTrigger &t : r.triggers) {
        const int ch = r.channels[t.k];
        const double amp = pulse_amplitude(Rng(make_key(opts_.seed, r.run, c, std::uint64_t(ch))), r.bits);
        if (!trigger_passes(t.rule, amp)) continue;
        int above_from = 0;
        const int offset = trigger_crossing(t.rule, amp, ch, r.bits, &above_from);
        // The smallest offset wins. On a tie the earlier entry stays, which is the lower channel
        // because the list ascends.
        if (best >= 0 && offset >= best) continue;
        best = offset;
        plan.trig_k = t.k;
        // Moves the pulse forward by the time it needs to reach the level: with the trigger
        // position at 128 and an offset of 5 the pulse starts at 123, and the crossing falls on
        // 128.
        plan.pulse_at = r.pulse_at - offset;
        plan.crossing = Crossing{};
        if (t.rule.kind == TriggerRule::rising || t.rule.kind == TriggerRule::falling) {
            plan.crossing.active = true;
            plan.crossing.rising = t.rule.kind == TriggerRule::rising;
            plan.crossing.at = r.pulse_at;
            // above_from comes relative to the pulse start and is turned into a position within
            // the frame.
            plan.crossing.above_from = std::int64_t(plan.pulse_at) + above_from;
            plan.crossing.level = t.rule.level;
        }
    }
    return best >= 0;
}

void Board::advance_wave(std::uint64_t now) {
    WaveRun &r = wave_;
    const std::uint64_t elapsed = now - r.t0;
    const std::uint64_t periods = elapsed / r.period_ns;  // candidates due
    std::uint64_t frames = r.frames_done;
    if (r.external) {
        frames = std::min(r.count, periods);
        // Candidate c is due once c + 1 periods have passed. The last of 10 frames comes with
        // period 10, and the end is set one period later, at 11. The triggered branch gives the
        // same distance with its candidate number plus 2.
        if (frames > 0) r.end_candidate = frames + 1;
        r.candidates_seen = std::max(r.candidates_seen, periods);
    } else if (r.triggers.empty()) {
        r.candidates_seen = periods;  // nothing can fire: the run waits for its stop
    } else {
        FramePlan plan;
        // Continues from the last candidate judged, so each is tested once however often the board
        // is polled. The loop stops at the programmed count, leaving candidates_seen just past the
        // last frame that fired.
        for (; frames < r.count && r.candidates_seen < periods; ++r.candidates_seen)
            if (plan_frame(r, r.candidates_seen, plan)) {
                ++frames;
                r.end_candidate = r.candidates_seen + 2;
            }
    }
    if (frames > r.frames_done) {
        r.frames_done = frames;
        // Stored on the way to the next memory read (fill_some).
        if (!r.channels.empty() && r.blocks != 0) filling_ = true;
    }
    // Progress is reported from the counted frames, even where their bytes are not stored yet.
    // Whoever reads the memory must therefore have the backlog filled first.
    const std::uint64_t bytes = r.frames_done * r.blocks * r.channels.size() * 256u;
    cap_addr_cur_ = std::uint32_t(board_base + r.start_byte + bytes);
    if (r.frames_done == 0)
        state_ = STATE_ARMED;
    else if (r.frames_done < r.count)
        state_ = STATE_STORING;
    else
        state_ = STATE_FINISHING;
    // One more trigger period after the last frame, then the run bit drops.
    if (r.frames_done >= r.count && periods >= r.end_candidate) end_run(false);
}

// --------------------------------------------------------------- event runs

void Board::start_event_run(bool mode5, std::uint64_t now) {
    // Must come before event_kind_ and ev_ change, as in start_wave_run.
    fill_all();
    running_ = true;
    event_kind_ = true;
    state_ = STATE_ARMED;
    EventRun r;
    r.run = ++run_counter_;
    r.t0 = now;
    r.mode = mode5 ? 5 : 4;
    r.programmed = cap_count_prog_;
    // At 18 bits the library programs twice the samples; each sample is one
    // stored word (its 16 most significant bits), as in waveform runs.
    const std::uint32_t cap_len = res_code_ == 3 ? regs_.reg(REG_CAP_LENGTH) / 2 : regs_.reg(REG_CAP_LENGTH);
    // An event_length option of 0 or more replaces the register. The register value is limited to
    // 65535 because the record header holds the length in 16 bits.
    r.length = opts_.event_length >= 0 ? std::uint32_t(opts_.event_length) : std::min<std::uint32_t>(cap_len, 65535u);
    // Samples are padded to a multiple of four words after a header of 12 words. A length of 30
    // becomes 32, so the record takes 44 words or 88 bytes.
    r.padded = (r.length + 3) & ~3u;
    r.record_words = 12 + r.padded;
    const std::uint64_t rec_bytes = 2ull * r.record_words;
    r.channels = firing_channels(regs_.reg(REG_CH_MASK));
    r.bits = resolution_bits();
    r.test = testmode();
    r.pulse_at = pulse_position(r.length);
    r.trigger_rate = opts_.event_rate;
    evcount_ = ev_total_ = 0;
    cap_count_read_ = 0;
    cap_addr_cur_ = ring_start_addr;

    if (opts_.event_total_bytes > 0) {
        r.bulk = true;
        // Without a channel the target is 0, because write_event picks the channel by a remainder
        // that would divide by zero. Otherwise at least one record is made, even if the byte total
        // is smaller than a record.
        r.bulk_target = r.channels.empty() ? 0 : std::max<std::uint64_t>(1, opts_.event_total_bytes / rec_bytes);
        // The extra 8 bytes keep the ring longer than the data. In a ring of exactly that length
        // the write address would wrap to the start after the last record and look like an empty
        // ring.
        const std::uint64_t need = r.bulk_target * rec_bytes + 8;
        if (capture_start + need <= window_bytes)
            ring_end_reg_ = std::uint32_t(ring_start_addr + ((need + 7) & ~7ull));
        else
            r.bulk_paced = true;
    } else if (opts_.small_ring) {
        // 1.25 s of records, and half a record more so that the ring end
        // falls inside records and splits them.
        const std::uint64_t records =
            std::max<std::uint64_t>(3, std::uint64_t(std::ceil(1.25 * opts_.event_rate)));
        // At 1000 events per second and 88 bytes per record this is 1250 * 88 + 48 = 110048 bytes;
        // the 48 is half a record rounded up to 8 bytes. At least three records are kept at low
        // rates.
        const std::uint64_t bytes = records * rec_bytes + ((rec_bytes / 2 + 7) & ~7ull);
        ring_end_reg_ = std::uint32_t(std::min<std::uint64_t>(ring_start_addr + bytes, window_end_addr));
    }
    const std::uint32_t ring_end = ring_end_reg_;
    // The order of the tests matters: the difference is unsigned and would wrap for an end below
    // the start. Passing them also guarantees write_ring that a record fits the ring, so it wraps
    // at most once.
    if (ring_end <= ring_start_addr || ring_end > window_end_addr ||
        (ring_end - ring_start_addr) / 2 < r.record_words) {
        ev_ = std::move(r);
        end_run(true);  // no ring that holds a record
        return;
    }
    r.ring_words = (ring_end - ring_start_addr) / 2;
    // Storage is limited to a fixed share of the ring per second, whatever the record size.
    // Triggers beyond it still appear in REG_EV_TOTAL but leave no record.
    r.rate = std::min(r.trigger_rate,
                      ring_share_per_second * double(r.ring_words) / double(r.record_words));
    // In mode 4 the programmed count is a duration in ticks; in mode 5 it is a number of records.
    if (r.mode == 4) r.end_ns = r.t0 + elapsed_ns_for_ticks(r.programmed);

    if (r.bulk && !r.test && !r.channels.empty()) {
        const std::size_t per = r.padded;
        // Bulk runs synthesise a fixed set of waveforms per channel once and copy them afterwards.
        // Template 3 of the second channel has index 64 + 3 = 67, and write_event computes the
        // index the same way. In test mode the samples are made record by record, so no templates
        // are needed.
        r.templates.assign(r.channels.size() * template_count * per, 0);
        r.template_info.resize(r.channels.size() * template_count);
        for (std::size_t c = 0; c < r.channels.size(); ++c)
            for (int t = 0; t < template_count; ++t) {
                const std::size_t i = c * template_count + std::size_t(t);
                Rng rng(make_key(opts_.seed, r.run, 0xB01C, i));
                r.template_info[i] = synth_waveform(rng, r.channels[c], r.bits, r.pulse_at,
                                                    r.templates.data() + i * per, r.length);
            }
    }
    ev_ = std::move(r);
}

// Event k arrives at (k + 1 + jitter) / rate after the start, jitter in
// [0, 0.5): strictly increasing, at the set mean rate.
std::uint64_t Board::event_time(const EventRun &r, std::uint64_t k) const {
    // The time depends only on the run and k, so advance_events and the later fill_events get the
    // same value. At 1000 events per second event 0 arrives between 1.0 and 1.5 ms after the
    // start.
    const double jitter = 0.5 * Rng(make_key(opts_.seed, r.run, k, 0x717)).uniform();
    return r.t0 + std::uint64_t((double(k) + 1.0 + jitter) / r.rate * 1e9);
}

std::uint32_t Board::ring_address(std::uint64_t linear_word) const {
    return std::uint32_t(board_base + 2 * (ring_start_word + linear_word % ev_.ring_words));
}

// The ring runs from word 576 to the ring end; a record that reaches the
// end continues at word 576.
void Board::write_ring(std::uint64_t linear_word, const std::uint16_t *words, std::size_t n) {
    // Positions count words since the start of the run and are reduced to the ring here. In a ring
    // of 1000 words a record of 112 words at 896 puts 104 words before the end and 8 at the start.
    const std::uint64_t pos = linear_word % ev_.ring_words;
    const std::size_t first = std::size_t(std::min<std::uint64_t>(n, ev_.ring_words - pos));
    scratch_.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) put_le16(&scratch_[2 * i], words[i]);
    mem_.write(2 * (ring_start_word + pos), scratch_.data(), 2 * first);
    if (first < n) mem_.write(2ull * ring_start_word, scratch_.data() + 2 * first, 2 * (n - first));
}

void Board::build_record(std::vector<std::uint16_t> &rec, int channel, std::uint64_t ordinal,
                         std::uint64_t ticks, std::uint32_t length, int bits, bool test,
                         int pulse_at, std::uint64_t key) {
    const std::uint32_t padded = (length + 3) & ~3u;
    rec.assign(12 + padded, 0);
    // Bit 0 marks a header and bits 4 to 8 hold the channel less one, so channel 3 gives 0x21.
    // Words 2 to 4 take the 48-bit time and words 10 and 11 the event number, low part first.
    rec[0] = std::uint16_t(1u | std::uint32_t((channel - 1) & 0x1F) << 4);
    rec[1] = std::uint16_t(length);
    rec[2] = std::uint16_t(ticks);
    rec[3] = std::uint16_t(ticks >> 16);
    rec[4] = std::uint16_t(ticks >> 32);
    rec[10] = std::uint16_t(ordinal);
    rec[11] = std::uint16_t(ordinal >> 16);
    // Test records carry the pattern only, so the pulse results in words 5 to 9 stay 0.
    if (test) {
        for (std::uint32_t s = 0; s < length; ++s)
            rec[12 + s] = hvx_sim_test_pattern(channel, int(ordinal), int(s), bits);
        return;
    }
    Rng rng(key);
    PulseInfo info = synth_waveform(rng, channel, bits, pulse_at, rec.data() + 12, length);
    // The peak has one word and is capped rather than wrapped, since a wrapped peak would look
    // like a small pulse.
    rec[5] = std::uint16_t(std::min<std::uint32_t>(info.peak, 0xFFFFu));
    rec[6] = std::uint16_t(info.integral);
    rec[7] = std::uint16_t(info.integral >> 16);
    rec[8] = info.baseline;
    rec[9] = std::uint16_t(info.start);
}

void Board::write_event(std::uint64_t k, std::uint64_t at_ns) {
    EventRun &r = ev_;
    const std::uint64_t pick = make_key(opts_.seed, r.run, k, 0xC4);
    const int ch = r.channels[pick % r.channels.size()];
    std::vector<std::uint16_t> rec;
    // Bulk records have no arrival time; they are spaced by their length plus 16 ticks, so records
    // of 1000 samples are 1016 ticks apart.
    const std::uint64_t ticks = r.bulk ? ticks_at(r.t0) + k * (r.length + 16) : ticks_at(at_ns);
    if (r.bulk && !r.test) {
        const std::size_t c = std::size_t(pick % r.channels.size());
        // The template comes from the upper half of the key and the channel from the remainder of
        // the whole key, so one does not simply follow the other.
        const std::size_t t = std::size_t((pick >> 32) % template_count);
        const std::size_t i = c * template_count + t;
        // Built with length 0 to skip the synthesis, so the length word must be set again below.
        // The resize leaves zeros behind the samples as padding.
        build_record(rec, ch, k, ticks, 0, r.bits, true, 0, 0);  // header only
        rec.resize(12 + r.padded, 0);
        rec[1] = std::uint16_t(r.length);
        std::memcpy(rec.data() + 12, r.templates.data() + i * r.padded, 2 * r.length);
        const PulseInfo &info = r.template_info[i];
        rec[5] = std::uint16_t(std::min<std::uint32_t>(info.peak, 0xFFFFu));
        rec[6] = std::uint16_t(info.integral);
        rec[7] = std::uint16_t(info.integral >> 16);
        rec[8] = info.baseline;
        rec[9] = std::uint16_t(info.start);
    } else {
        build_record(rec, ch, k, ticks, r.length, r.bits, r.test, r.pulse_at,
                     make_key(opts_.seed, r.run, k, 0xE5));
    }
    // The option counts records from 1, so 1 marks the first record and 0 turns the fault off.
    if (opts_.fault_corrupt_event > 0 && k + 1 == std::uint64_t(opts_.fault_corrupt_event))
        rec[0] |= 0x8000u;  // bit 15 set: not a valid record header
    write_ring(k * r.record_words, rec.data(), rec.size());
}

void Board::advance_events(std::uint64_t now) {
    EventRun &r = ev_;
    if (r.bulk) {
        // Without pacing the whole target falls due at the first advance, and the run ends in the
        // same call. The bytes follow through fill_events.
        std::uint64_t allowed = r.bulk_target;
        if (r.bulk_paced) {
            double per_s = ring_share_per_second * double(r.ring_words) / double(r.record_words);
            allowed = std::min(allowed, std::uint64_t(double(now - r.t0) / 1e9 * per_s));
        }
        if (allowed > r.written) {
            r.written = allowed;
            filling_ = true;
        }
        evcount_ = ev_total_ = std::uint32_t(r.written);
        cap_count_read_ = elapsed_ticks(now - r.t0);
        cap_addr_cur_ = ring_address(r.written * r.record_words);
        state_ = r.written ? STATE_STORING : STATE_ARMED;
        if (r.written >= r.bulk_target) end_run(false);
        return;
    }

    std::uint64_t limit = now;
    // Nothing arrives after the programmed end, however late the board is polled.
    if (r.mode == 4) limit = std::min(now, r.end_ns);
    std::uint64_t k_end = r.written;
    if (!r.channels.empty()) {
        const double e = double(limit - r.t0) * r.rate / 1e9;  // elapsed in mean intervals
        // Record k has arrived by k + 1.5 mean intervals at the latest, so this many are certain
        // without testing each. At e = 10.2 that is 8 + 1 = 9 records; the loop below then tests
        // record 9, due between 10 and 10.5.
        if (e >= 1.5) k_end = std::max(k_end, std::uint64_t(e - 1.5) + 1);
        // The limit of mode 5 is applied before the loop, which only ever adds records.
        if (r.mode == 5) k_end = std::min<std::uint64_t>(k_end, r.programmed);
        while ((r.mode != 5 || k_end < r.programmed) && event_time(r, k_end) <= limit) ++k_end;
    }
    if (k_end > r.written) {
        r.written = k_end;
        filling_ = true;
    }
    evcount_ = std::uint32_t(r.written);
    if (r.rate < r.trigger_rate) {
        const auto triggers = std::uint64_t(double(limit - r.t0) * r.trigger_rate / 1e9);
        // The trigger count never falls below the number of stored records, even where rounding
        // would make it smaller.
        ev_total_ = std::uint32_t(std::max(r.written, triggers));
    } else {
        ev_total_ = std::uint32_t(r.written);
    }
    cap_count_read_ = elapsed_ticks(limit - r.t0);
    cap_addr_cur_ = ring_address(r.written * r.record_words);
    state_ = r.written ? STATE_STORING : STATE_ARMED;
    if (r.mode == 4 && now >= r.end_ns) {
        end_run(false);
    } else if (r.mode == 5 && r.written >= r.programmed) {
        // The elapsed time is that of the last record, not of the poll that noticed the end. With
        // 0 programmed records it is zero.
        const std::uint64_t t_last = r.programmed ? event_time(r, r.programmed - 1) : r.t0;
        cap_count_read_ = elapsed_ticks(t_last - r.t0);
        end_run(false);
    }
}

// --------------------------------------------------------------- time

void Board::advance(std::uint64_t now) {
    // Time never runs backwards on the board: an earlier now is raised to the last one seen. The
    // elapsed-time subtractions in the functions called below depend on this.
    if (now < last_now_) now = last_now_;
    last_now_ = now;
    if (running_) {
        if (event_kind_)
            advance_events(now);
        else
            advance_wave(now);
    }
    // The histogram and the server capture run on their own, whether or not a capture run is
    // active.
    advance_mca(now);
    advance_server_evcap(now);
}

// --------------------------------------------------------------- server commands

std::uint32_t Board::adc_reset(std::uint64_t now) {
    advance(now);
    // The ticks so far are counted at the old rate before the reset changes the clock, so the time
    // counter continues instead of starting again.
    rebase_time(last_now_);
    reset_adc_front_end();
    t48_rate_ = time_rate_hz();
    return 1;
}

// Picks the base clock and divider whose rate comes closest to `mhz`: the
// exact rate with the smallest divider when there is one, using only base
// clocks the slowest fitted chip is graded for. mhz <= 0 changes nothing.
// Answers the resulting REG_ADC_CONFIG word.
std::uint32_t Board::adc_freq(std::int32_t mhz, std::uint64_t now) {
    advance(now);
    if (mhz > 0) {
        int max_clock = 125;
        for (int p = 0; p < 8; ++p)
            if (opts_.chip_type(p) != CHIP_NONE) max_clock = std::min(max_clock, opts_.grade_mhz);
        const int clocks[3] = {res_code_ == 3 ? 5 : 80, 100, 125};
        double best_err = 1e300;
        // The current setting is the fallback when the chips' grade rules out all three base
        // clocks.
        int best_sel = int((adc_cfg_ >> 8) & 3u), best_div = divider();
        for (int d = 1; d <= 256; ++d)
            for (int sel = 0; sel < 3; ++sel) {
                if (clocks[sel] > max_clock) continue;
                const double err = std::fabs(double(clocks[sel]) / d - mhz);
                // Dividers are tried upwards and a later one must be clearly better, so equal
                // rates keep the smaller divider. For 25 MHz both 100 / 4 and 125 / 5 are exact,
                // and 100 / 4 is found first. The margin keeps rounding noise from deciding.
                if (err < best_err - 1e-12) {
                    best_err = err;
                    best_sel = sel;
                    best_div = d;
                }
            }
        // Only the clock select and divider bits are replaced; the other configuration bits keep
        // their values.
        std::uint32_t w = (adc_cfg_ & ~0x00FF0300u) | std::uint32_t(best_sel) << 8 |
                          std::uint32_t(best_div - 1) << 16;
        set_adc_config(w, last_now_);
    }
    return adc_config_word();
}

// A value of 0 or more sets the phase; a negative value only asks.
std::uint32_t Board::clk_phase(std::int32_t value, std::uint64_t now) {
    advance(now);
    if (value >= 0) clk_phase_ = value;
    return std::uint32_t(clk_phase_);
}

void Board::status_block(std::uint8_t *out, std::uint64_t now) {
    advance(now);
    now = last_now_;
    // The caller provides status_bytes bytes. Clearing them first makes words not set below read
    // 0, including those of channels the board does not have.
    std::memset(out, 0, status_bytes);
    const std::uint64_t t = time48(now);
    put_words(out, 0, status_magic);
    put_words(out, 1, sim_server_version);
    put_words(out, 2, fpga_version);
    put_words(out, 3, adc_config_word());
    put_words(out, 4, std::uint32_t(std::lround(sampling_mhz() * 1000.0)));
    put_words(out, 5, std::uint32_t(t));
    put_words(out, 6, std::uint32_t(t >> 32));
    put_words(out, 7, std::uint32_t(gps_base_sec_ + std::int64_t((now - gps_base_ns_) / ns_per_second)));
    put_words(out, 8, std::uint32_t(((now - gps_base_ns_) % ns_per_second) / 10));
    put_words(out, 9, 2586);
    put_words(out, 10, 1365);
    put_words(out, 11, 2458);
    put_words(out, 12, 2048);
    put_words(out, 13, ctrl_read());
    put_words(out, 14, cap_addr_cur_);
    put_words(out, 15, evcount_);
    put_words(out, 16, ev_total_);
    put_words(out, 17, ring_end_reg_);
    put_words(out, 18, mca_.running ? 1 : 0);
    put_words(out, 19, sev_.running ? 1 : 0);
    put_words(out, 20, std::uint32_t(clk_phase_));
    put_words(out, 21, std::uint32_t(opts_.chips));
    // From word 24: per channel 1..56 its trigger word, pedestal, rate and pulse height.
    for (int ch = 1; ch <= 56; ++ch) {
        const std::uint32_t trig = regs_.trig(std::uint32_t(ch - 1));
        // Four words per channel: channel 1 starts at word 24, and channel 56 ends at word 24 + 4
        // * 55 + 3 = 247.
        std::size_t w = 24 + 4 * std::size_t(ch - 1);
        put_words(out, w, trig);
        if (ch <= channel_count()) {
            put_words(out, w + 1, std::uint32_t(baseline_level(ch, resolution_bits()) + 0.5));
            put_words(out, w + 2, trigger_rate_of(ch));
            put_words(out, w + 3, std::uint32_t((pulse_amplitude_min(resolution_bits()) +
                                                 pulse_amplitude_max(resolution_bits())) / 2));
        }
    }
}

std::vector<std::uint8_t> Board::upp_status(std::uint64_t now) {
    const std::int64_t len = opts_.upp_status_len;
    // The stated length includes its own 4 bytes, so the buffer never goes below that. The status
    // block is cut off if the length is shorter and followed by zeros if it is longer.
    std::vector<std::uint8_t> out(std::size_t(std::max<std::int64_t>(4, len)), 0);
    put_le32(out.data(), std::uint32_t(len));
    if (len > 4) {
        std::uint8_t block[status_bytes];
        status_block(block, now);
        std::memcpy(out.data() + 4, block, std::min<std::size_t>(std::size_t(len) - 4, status_bytes));
    }
    return out;
}

// --------------------------------------------------------------- MCA

void Board::advance_mca(std::uint64_t now) {
    Mca &m = mca_;
    if (!m.running || m.channels == 0) return;
    const auto due = std::uint64_t(double(now - m.t_start) * opts_.event_rate / 1e9);
    std::uint64_t todo = due > m.done_in_run ? due - m.done_in_run : 0;
    // The whole amount due is marked as done before the limit below applies. After a long pause
    // the pulses beyond 10 million are thus skipped, not caught up later, which bounds the work of
    // one call.
    m.done_in_run = due;
    todo = std::min<std::uint64_t>(todo, 10000000);
    std::vector<int> chans;
    for (int ch = 1; ch <= m.channels; ++ch)
        if (opts_.event_channels.empty() ||
            std::find(opts_.event_channels.begin(), opts_.event_channels.end(), ch) !=
                opts_.event_channels.end())
            chans.push_back(ch);
    if (chans.empty()) return;
    const int bits = resolution_bits();
    const double fs = full_scale(bits), lo = pulse_amplitude_min(bits), hi = pulse_amplitude_max(bits);
    // The running total is part of the key, so the next batch draws different pulses from the last
    // one.
    Rng rng(make_key(opts_.seed, 0x3CA, m.starts, m.total));
    for (std::uint64_t i = 0; i < todo; ++i) {
        const int ch = chans[rng.next() % chans.size()];
        const double h = lo + (hi - lo) * rng.uniform() + rng.normal() * noise_sigma(bits) * 4;
        // The bin is the height's share of full scale: half of it falls in bin 2048 of 4096. Noise
        // can push a height outside the range, and the clamp then puts it in the first or last bin
        // instead of outside the row.
        const int bin = std::clamp(int(h / fs * m.bins), 0, m.bins - 1);
        ++m.hist[std::size_t(ch - 1) * std::size_t(m.bins) + std::size_t(bin)];
        ++m.total;
    }
}

void Board::mca_start(std::uint32_t value, std::uint32_t flags, std::uint64_t now) {
    advance(now);
    now = last_now_;
    Mca &m = mca_;
    // A restart while running first adds the current stretch to the live time, because t_start is
    // overwritten below.
    if (m.running) m.live_ns += now - m.t_start;
    int bins = value == 0 ? mca_default_bins : int(std::min<std::uint32_t>(value, mca_max_bins));
    const int channels = channel_count();
    // An earlier spectrum is continued when its shape is unchanged and bit 1 of the flags is
    // clear. Otherwise the histogram, total and live time restart together.
    if (bins != m.bins || channels != m.channels || (flags & 2u) || m.hist.empty()) {
        m.bins = bins;
        m.channels = channels;
        m.hist.assign(std::size_t(channels) * std::size_t(bins), 0);
        m.total = 0;
        m.live_ns = 0;
    }
    m.value = value;
    m.flags = flags;
    m.running = true;
    m.t_start = now;
    // Must be reset together with t_start, since advance_mca compares it with the pulses due since
    // that time.
    m.done_in_run = 0;
    ++m.starts;
}

void Board::mca_stop(std::uint64_t now) {
    advance(now);
    if (mca_.running) mca_.live_ns += last_now_ - mca_.t_start;
    mca_.running = false;
}

void Board::mca_clear(std::uint64_t now) {
    advance(now);
    std::fill(mca_.hist.begin(), mca_.hist.end(), 0);
    mca_.total = 0;
    mca_.live_ns = 0;
    // A running measurement continues from this moment with an empty spectrum; without the new
    // start time the earlier live time would still be counted.
    if (mca_.running) {
        mca_.t_start = last_now_;
        mca_.done_in_run = 0;
    }
}

std::vector<std::uint8_t> Board::mca_header(std::uint64_t now) {
    advance(now);
    now = last_now_;
    const Mca &m = mca_;
    // Bit 0 of the flags given at the start decides whether the histogram follows the header, as
    // 32-bit words channel by channel. Word 4 tells the receiver how many bytes to expect, 0 for
    // the header alone.
    const bool attach = (m.flags & 1u) != 0;
    const std::size_t hist_bytes = 4 * m.hist.size();
    std::vector<std::uint8_t> out(mca_header_bytes + (attach ? hist_bytes : 0), 0);
    // The stored live time covers finished stretches only, so the current one is added while
    // running. It is sent in milliseconds.
    const std::uint64_t live = m.live_ns + (m.running ? now - m.t_start : 0);
    put_words(out.data(), 0, mca_magic);
    put_words(out.data(), 1, m.running ? 1 : 0);
    put_words(out.data(), 2, std::uint32_t(m.bins));
    put_words(out.data(), 3, std::uint32_t(m.channels));
    put_words(out.data(), 4, attach ? std::uint32_t(hist_bytes) : 0);
    put_words(out.data(), 5, m.flags);
    put_words(out.data(), 6, std::uint32_t(m.total));
    put_words(out.data(), 7, std::uint32_t(live / 1000000));
    put_words(out.data(), 8, m.value);
    put_words(out.data(), 9, std::uint32_t(resolution_bits()));
    put_words(out.data(), 10, std::uint32_t(m.total >> 32));
    if (attach)
        for (std::size_t i = 0; i < m.hist.size(); ++i) put_le32(&out[mca_header_bytes + 4 * i], m.hist[i]);
    return out;
}

// --------------------------------------------------------------- server-side event capture

void Board::evcap_start(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint64_t now) {
    advance(now);
    ServerEvcap &s = sev_;
    // A mask of 0 stops the capture. Records already held stay and can still be fetched.
    if (a == 0) {
        if (s.running) s.t_end = last_now_;
        s.running = false;
        return;
    }
    // A new start drops held records and counters alike. Only the start number goes on, and as
    // part of the keys it gives each capture different data.
    ServerEvcap fresh;
    fresh.starts = s.starts + 1;
    s = std::move(fresh);
    s.running = true;
    s.mask = a;
    // A negative length, seen as a huge unsigned number, is taken as 0.
    s.length = std::int32_t(b) < 0 ? 0 : std::min<std::uint32_t>(b, 65535u);
    s.max_events = c;
    s.channels = firing_channels(a);
    s.t0 = last_now_;
}

void Board::advance_server_evcap(std::uint64_t now) {
    ServerEvcap &s = sev_;
    if (!s.running || s.channels.empty()) return;
    const double rate = opts_.event_rate;
    auto time_of = [&](std::uint64_t k) {
        // The same arrival schedule as event_time, with a key of its own. The limit e >= 1.5 below
        // rests on the jitter staying under 0.5 here too.
        double j = 0.5 * Rng(make_key(opts_.seed, 0x5E7, s.starts, k)).uniform();
        return s.t0 + std::uint64_t((double(k) + 1.0 + j) / rate * 1e9);
    };
    const std::size_t rec_bytes = 24 + 2 * ((s.length + 3) & ~3u);
    const std::uint64_t cap_records = evcap_pending_max / rec_bytes + 1;
    std::uint64_t k = s.events;
    const double e = double(now - s.t0) * rate / 1e9;
    std::uint64_t k_end = k;
    if (e >= 1.5) k_end = std::max(k_end, std::uint64_t(e - 1.5) + 1);
    if (s.max_events) k_end = std::min<std::uint64_t>(k_end, s.max_events);
    while ((!s.max_events || k_end < s.max_events) && time_of(k_end) <= now) ++k_end;
    // More records fell due than could be held even if nothing were waiting. The oldest are
    // counted as dropped in one step instead of being visited one by one after a long pause.
    if (k_end - k > cap_records) {
        s.dropped += k_end - k - cap_records;
        k = k_end - cap_records;
    }
    // Held as descriptions; their bytes are made when handed out, by the
    // connection that asks, outside the board lock (render_evcap).
    const int bits = resolution_bits(), pulse_at = pulse_position(s.length);
    const bool test = testmode();
    for (; k < k_end; ++k) {
        // Space is reckoned in rendered bytes, although only descriptions are held. When it is
        // full the new record is dropped, not an old one, and its number k is used up, so the gap
        // shows in the event numbers of the fetched records.
        if ((s.held.size() + 1) * rec_bytes > evcap_pending_max) {
            ++s.dropped;
            continue;
        }
        const std::uint64_t pick = make_key(opts_.seed, 0x5E8, s.starts, k);
        HeldRecord h;
        h.k = k;
        // The ticks are fixed now, because a later change of the sampling rate moves the time base
        // that ticks_at works from.
        h.ticks = ticks_at(time_of(k));
        h.pulse_at = pulse_at;
        h.ch = std::uint8_t(s.channels[pick % s.channels.size()]);
        h.bits = std::uint8_t(bits);
        h.test = test;
        s.held.push_back(h);
    }
    s.events = k_end;
    if (s.max_events && s.events >= s.max_events) {
        s.running = false;
        // The capture ended with its last event, not with the poll that noticed it.
        s.t_end = time_of(s.max_events - 1);
    }
}

void Board::evcap_status(std::uint8_t *out, std::uint64_t now) {
    advance(now);
    const ServerEvcap &s = sev_;
    std::memset(out, 0, evcap_status_bytes);
    // For a capture that is not running the end is held at t0 or later, so the unsigned difference
    // below cannot wrap.
    const std::uint64_t end = s.running ? last_now_ : std::max(s.t_end, s.t0);
    put_words(out, 0, s.running ? 1 : 0);
    put_words(out, 1, std::uint32_t(s.events));
    const std::size_t rec_bytes = 24 + 2 * ((s.length + 3) & ~3u);
    put_words(out, 2, std::uint32_t(s.held.size()));
    put_words(out, 3, std::uint32_t(s.held.size() * rec_bytes));
    put_words(out, 4, std::uint32_t(s.dropped));
    put_words(out, 5, std::uint32_t((end - s.t0) / 1000000));
    put_words(out, 6, s.mask);
    put_words(out, 7, s.length);
    put_words(out, 8, s.max_events);
    put_words(out, 9, std::uint32_t(s.fetched_bytes));
}

EvcapBatch Board::evcap_take(std::uint64_t now) {
    advance(now);
    ServerEvcap &s = sev_;
    EvcapBatch b;
    b.length = s.length;
    b.seed = opts_.seed;
    b.starts = s.starts;
    const std::size_t rec_bytes = 24 + 2 * ((s.length + 3) & ~3u);
    // Hands out whole records only, oldest first, up to the size limit of one answer. The others
    // stay for the next call.
    const std::size_t n = std::min(s.held.size(), evcap_getdata_max / rec_bytes);
    b.records.assign(s.held.begin(), s.held.begin() + std::ptrdiff_t(n));
    s.held.erase(s.held.begin(), s.held.begin() + std::ptrdiff_t(n));
    s.fetched_bytes += n * rec_bytes;
    return b;
}

std::vector<std::uint8_t> Board::render_evcap(const EvcapBatch &b) {
    const std::size_t rec_bytes = 24 + 2 * ((b.length + 3) & ~3u);
    const std::size_t n = b.records.size() * rec_bytes;
    std::vector<std::uint8_t> out(4 + n);
    // The byte count in front does not include its own 4 bytes; an empty batch gives just a count
    // of 0.
    put_le32(out.data(), std::uint32_t(n));
    std::vector<std::uint16_t> rec;
    std::uint8_t *at = out.data() + 4;
    for (const HeldRecord &h : b.records) {
        // Needs nothing but the batch, which is why it carries the seed and start number. The same
        // batch therefore renders to the same bytes whatever the board has done since it was
        // taken.
        build_record(rec, h.ch, h.k, h.ticks, b.length, h.bits, h.test, h.pulse_at,
                     make_key(b.seed, 0x5E9, b.starts, h.k));
        for (std::size_t i = 0; i < rec.size(); ++i) put_le16(at + 2 * i, rec[i]);
        at += rec_bytes;
    }
    return out;
}

std::vector<std::uint8_t> Board::evcap_getdata(std::uint64_t now) { return render_evcap(evcap_take(now)); }

}  // namespace hvx::sim
