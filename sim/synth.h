// Synthetic detector signals: a per-channel baseline, pulses with a fast rise
// and a slower decay, Gaussian-like noise, clipped to the resolution in force.
// Randomness is counter based: a stream is seeded from a key built from the
// --seed value and what is being generated (run, frame, channel), so the
// same seed gives the same data however the requests that reveal it are timed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx::sim {

std::uint64_t mix64(std::uint64_t x);
inline std::uint64_t make_key(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0,
                              std::uint64_t d = 0) {
    return mix64(mix64(mix64(mix64(a) ^ b) ^ c) ^ d);
}

class Rng {
public:
    explicit Rng(std::uint64_t key) : s_(key) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double normal();  // approximately N(0, 1), from a fixed table

private:
    std::uint64_t s_;
};

// Levels in ADC codes at `bits` of resolution (12, 14, 16 or 18).
std::uint32_t full_scale(int bits);
double baseline_level(int channel, int bits);  // channel from 1
double noise_sigma(int bits);
// Pulse amplitudes above the baseline are uniform in [min, max].
double pulse_amplitude_min(int bits);
double pulse_amplitude_max(int bits);

// Memory words are 16 bits: at 18 bits the 16 most significant bits are stored.
inline std::uint16_t stored_word(std::uint32_t code, int bits) {
    return std::uint16_t(bits == 18 ? code >> 2 : code);
}

struct PulseInfo {
    std::uint32_t peak = 0;      // highest stored word above the baseline word
    std::uint32_t integral = 0;  // sum of (stored word - baseline word) over the samples, >= 0
    std::uint16_t baseline = 0;  // baseline as a stored word
    int start = 0;               // sample at which the pulse begins
};

// The amplitude above the baseline of the pulse that a stream seeded with
// `rng` carries (WaveSynth draws it first).
double pulse_amplitude(Rng rng, int bits);

// What a channel's trigger word lets through, one rule for the gating of
// waveform runs and for REG_RATE. Trigger types as the word's bits 16-19 hold
// them; the level is the 18-bit code of bits 0-15 and 26-27.
enum TrigType : int {
    TRIG_TYPE_OFF = 0, TRIG_TYPE_UPPER = 1, TRIG_TYPE_LOWER = 2, TRIG_TYPE_CROSS = 3,
    TRIG_TYPE_DISCRI = 4, TRIG_TYPE_RISE = 5, TRIG_TYPE_FALL = 6, TRIG_TYPE_LINKAGE = 7,
    TRIG_TYPE_USER = 8,
};
inline int trig_type_of(std::uint32_t word) { return int((word >> 16) & 0xFu); }
inline std::uint32_t trig_level_of(std::uint32_t word) { return (word & 0xFFFFu) | ((word >> 26) & 3u) << 16; }

struct TriggerRule {
    enum Kind { never, always, rising, falling } kind = never;
    std::uint32_t level = 0;   // in ADC codes
    double min_amplitude = 0;  // rising, falling: pulses of at least this amplitude pass
};
// OFF and LINKAGE never fire by themselves. UPPER, RISE, CROSS, DISCRI and
// USER (and any type above 8) fire on a pulse whose peak reaches the level,
// at its rising crossing; LOWER and FALL on a pulse that rises above the
// level and falls back through it, at its falling crossing. A level within
// 3 sigma of the baseline noise or below it: the rising kinds fire on every
// pulse (the signal already sits at the level), the falling kinds never.
TriggerRule trigger_rule(std::uint32_t trig_word, int channel, int bits);
// The share of pulses (amplitudes uniform over their range) the rule passes.
double trigger_pass_fraction(const TriggerRule &rule, int bits);
bool trigger_passes(const TriggerRule &rule, double amplitude);
// Samples from the start of a pulse of `amplitude` on `channel`'s baseline
// to its crossing of the rule's level, without noise: the first code at or
// above the level (rising) or the first at or below it after the pulse went
// above (falling). `above_from` gets, for falling, the first sample above
// the level. 0 for `always`.
int trigger_crossing(const TriggerRule &rule, double amplitude, int channel, int bits, int *above_from = nullptr);

// Makes the samples of a triggering channel agree with its trigger where the
// noise would blur it: with the crossing at sample `at`, for rising every
// code before `at` is below the level and the code at `at` at or above it;
// for falling the codes from `above_from` to `at` - 1 are above the level and
// the code at `at` at or below it.
struct Crossing {
    bool active = false, rising = true;
    std::int64_t at = 0, above_from = 0;
    std::uint32_t level = 0;
};

// One frame (or record payload) of `channel` generated in as many pieces as
// wanted: successive generate() calls continue the same waveform, so a frame
// of any length can be written a slice at a time, sample for sample equal to
// one synth_waveform() call over the whole length.
class WaveSynth {
public:
    WaveSynth() = default;
    WaveSynth(Rng rng, int channel, int bits, int pulse_at, Crossing crossing = {});
    void generate(std::uint16_t *out, std::size_t n);
    const PulseInfo &info() const { return info_; }  // over the samples generated so far
    const Rng &rng() const { return rng_; }

private:
    Rng rng_{0};
    int bits_ = 16, pulse_at_ = 0;
    double fs_ = 0, base_ = 0, sigma_ = 0, amp_ = 0;
    std::uint64_t bitsrc_ = 0, integral_ = 0, i_ = 0;
    int left_ = 0;
    Crossing cross_;
    PulseInfo info_;
};

// Writes n stored words of one frame (or record payload) of `channel`: a
// pulse starting at sample `pulse_at`, with its amplitude drawn from rng.
PulseInfo synth_waveform(Rng &rng, int channel, int bits, int pulse_at, std::uint16_t *out,
                         std::size_t n);

}  // namespace hvx::sim
