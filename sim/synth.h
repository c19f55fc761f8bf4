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

// One frame (or record payload) of `channel` generated in as many pieces as
// wanted: successive generate() calls continue the same waveform, so a frame
// of any length can be written a slice at a time, sample for sample equal to
// one synth_waveform() call over the whole length.
class WaveSynth {
public:
    WaveSynth() = default;
    WaveSynth(Rng rng, int channel, int bits, int pulse_at);
    void generate(std::uint16_t *out, std::size_t n);
    const PulseInfo &info() const { return info_; }  // over the samples generated so far
    const Rng &rng() const { return rng_; }

private:
    Rng rng_{0};
    int bits_ = 16, pulse_at_ = 0;
    double fs_ = 0, base_ = 0, sigma_ = 0, amp_ = 0;
    std::uint64_t bitsrc_ = 0, integral_ = 0, i_ = 0;
    int left_ = 0;
    PulseInfo info_;
};

// Writes n stored words of one frame (or record payload) of `channel`: a
// pulse starting at sample `pulse_at`, with its amplitude drawn from rng.
PulseInfo synth_waveform(Rng &rng, int channel, int bits, int pulse_at, std::uint16_t *out,
                         std::size_t n);

}  // namespace hvx::sim
