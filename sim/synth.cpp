/*
 * Synthesises digitised pulse waveforms with noise, and works out ahead of time whether and where
 * a pulse meets a trigger. Baseline, noise and amplitude all derive from full_scale, so the
 * trigger functions and the generator describe the same signal. trigger_rule turns a trigger word
 * into a rule, which trigger_passes compares with an amplitude and trigger_crossing turns into a
 * sample position. WaveSynth sums baseline, noise and pulse, then adjusts samples around a given
 * crossing to match it. The noise and pulse tables are shared, built on first use and constant
 * afterwards.
 */
#include "synth.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hvx::sim {

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

namespace {

constexpr int normal_table_len = 4096;
constexpr int pulse_len = 600;
constexpr double rise_samples = 3.0;    // samples
constexpr double decay_samples = 30.0;  // samples

struct Tables {
    std::array<float, normal_table_len> normal;
    std::array<float, pulse_len> pulse;  // peak 1.0
    int peak_at = 0;                     // the sample of the peak
    Tables() {
        // Box-Muller over a fixed stream: the same table in every process.
        Rng r(0x5EED0F7AB1Eull);
        for (int i = 0; i < normal_table_len; i += 2) {
            // The floor on u1 keeps the logarithm finite for a draw of 0 and bounds the table at
            // about 7.4 sigma.
            double u1 = std::max(r.uniform(), 1e-12), u2 = r.uniform();
            double m = std::sqrt(-2.0 * std::log(u1));
            normal[i] = float(m * std::cos(2 * M_PI * u2));
            normal[i + 1] = float(m * std::sin(2 * M_PI * u2));
        }
        double peak = 0;
        for (int t = 0; t < pulse_len; ++t) {
            // The difference is 0 at t = 0 and largest near t = 7.7, so peak_at ends up as 8.
            double v = std::exp(-t / decay_samples) - std::exp(-t / rise_samples);
            pulse[t] = float(v);
            peak = std::max(peak, v);
        }
        for (auto &v : pulse) v = float(v / peak);
        for (int t = 1; t < pulse_len; ++t)
            if (pulse[std::size_t(t)] > pulse[std::size_t(peak_at)]) peak_at = t;
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

}  // namespace

// The mask yields a valid index only while the table length is a power of two.
double Rng::normal() { return tables().normal[next() & (normal_table_len - 1)]; }

std::uint32_t full_scale(int bits) {
    if (bits < 1 || bits > 18) bits = 16;
    return (1u << bits) - 1;
}

double baseline_level(int channel, int bits) {
    // Channels 1 to 8 sit at 10% to 17% of full scale; channel 9 wraps to 10%, and numbers below 1
    // count as channel 1.
    int c = channel >= 1 ? (channel - 1) % 8 : 0;
    return full_scale(bits) * (0.10 + 0.01 * c);
}

// The 0.8 floor applies from 1 to 10 bits: 1023 * 0.0006 would be only 0.61.
double noise_sigma(int bits) { return std::max(0.8, full_scale(bits) * 0.0006); }
double pulse_amplitude_min(int bits) { return full_scale(bits) * 0.05; }
double pulse_amplitude_max(int bits) { return full_scale(bits) * 0.60; }

// Takes the generator by value, so the amplitude can be learned before synthesis without advancing
// the caller's sequence.
double pulse_amplitude(Rng rng, int bits) {
    return pulse_amplitude_min(bits) + (pulse_amplitude_max(bits) - pulse_amplitude_min(bits)) * rng.uniform();
}

TriggerRule trigger_rule(std::uint32_t word, int channel, int bits) {
    TriggerRule r;
    const int type = trig_type_of(word);
    if (type == TRIG_TYPE_OFF || type == TRIG_TYPE_LINKAGE) return r;
    r.level = trig_level_of(word);
    const double base = baseline_level(channel, bits);
    const bool falling = type == TRIG_TYPE_LOWER || type == TRIG_TYPE_FALL;
    // A level within three sigma of the baseline can't be told from noise. At 16 bits on channel 1
    // the limit is 6553.5 + 118, so level 6671 takes this branch and 6672 needs a pulse.
    if (double(r.level) <= base + 3 * noise_sigma(bits)) {
        r.kind = falling ? TriggerRule::never : TriggerRule::always;
        return r;
    }
    r.kind = falling ? TriggerRule::falling : TriggerRule::rising;
    r.min_amplitude = double(r.level) - base;
    return r;
}

double trigger_pass_fraction(const TriggerRule &r, int bits) {
    switch (r.kind) {
    case TriggerRule::never: return 0.0;
    case TriggerRule::always: return 1.0;
    default: {
        const double lo = pulse_amplitude_min(bits), hi = pulse_amplitude_max(bits);
        // Amplitudes are uniform between lo and hi, so this is the share at or above the minimum:
        // 0.30 of full scale gives (0.60 - 0.30) / 0.55, about 0.545.
        return std::clamp((hi - r.min_amplitude) / (hi - lo), 0.0, 1.0);
    }
    }
}

bool trigger_passes(const TriggerRule &r, double amplitude) {
    switch (r.kind) {
    case TriggerRule::never: return false;
    case TriggerRule::always: return true;
    default: return amplitude >= r.min_amplitude;
    }
}

// Works on the noise-free pulse and returns an offset from its start; above_from is written only
// for a falling rule.
int trigger_crossing(const TriggerRule &r, double amplitude, int channel, int bits, int *above_from) {
    if (r.kind != TriggerRule::rising && r.kind != TriggerRule::falling) return 0;
    const Tables &t = tables();
    const double base = baseline_level(channel, bits), fs = full_scale(bits);
    auto code = [&](int i) { return std::uint32_t(std::clamp(base + amplitude * t.pulse[std::size_t(i)] + 0.5, 0.0, fs)); };
    const int peak = t.peak_at;
    if (r.kind == TriggerRule::rising) {
        for (int i = 0; i <= peak; ++i)
            if (code(i) >= r.level) return i;
        return peak;
    }
    // A pulse that only just reaches the level never exceeds it, so the peak stands in as the
    // sample above.
    int up = peak;
    for (int i = 0; i <= peak; ++i)
        if (code(i) > r.level) {
            up = i;
            break;
        }
    if (above_from) *above_from = up;
    for (int i = std::max(up, peak) + 1; i < pulse_len; ++i)
        if (code(i) <= r.level) return i;
    return pulse_len;
}

WaveSynth::WaveSynth(Rng rng, int channel, int bits, int pulse_at, Crossing crossing)
    : rng_(rng), bits_(bits), pulse_at_(pulse_at), cross_(crossing) {
    fs_ = full_scale(bits);
    base_ = baseline_level(channel, bits);
    sigma_ = noise_sigma(bits);
    amp_ = pulse_amplitude(rng_, bits);
    rng_.next();  // the draw pulse_amplitude made on its copy
    info_.baseline = stored_word(std::uint32_t(base_), bits);
    info_.start = pulse_at;
}

// May be called repeatedly for consecutive chunks: position, unused noise bits and running
// integral carry over.
void WaveSynth::generate(std::uint16_t *out, std::size_t n) {
    const Tables &t = tables();
    for (std::size_t j = 0; j < n; ++j, ++i_) {
        if (left_ == 0) {
            bitsrc_ = rng_.next();
            // One draw supplies five 12-bit table indexes.
            left_ = 5;
        }
        double noise = t.normal[bitsrc_ & (normal_table_len - 1)] * sigma_;
        bitsrc_ >>= 12;
        --left_;
        double v = base_ + noise;
        long d = long(i_) - pulse_at_;
        if (d >= 0 && d < pulse_len) v += amp_ * t.pulse[std::size_t(d)];
        v = std::clamp(v + 0.5, 0.0, fs_);
        std::uint32_t code = std::uint32_t(v);
        if (cross_.active) {
            // Crossing positions count from the first sample of the waveform, not from the pulse
            // start. Forcing the codes here stops noise from moving the crossing.
            const auto i = std::int64_t(i_);
            if (cross_.rising) {
                if (i < cross_.at) code = std::min(code, cross_.level - 1);
                if (i == cross_.at) code = std::max(code, cross_.level);
            } else {
                if (i >= cross_.above_from && i < cross_.at) code = std::max(code, cross_.level + 1);
                if (i == cross_.at) code = std::min(code, cross_.level);
            }
        }
        std::uint16_t w = stored_word(code, bits_);
        out[j] = w;
        if (w > info_.baseline) {
            std::uint32_t above = std::uint32_t(w - info_.baseline);
            info_.peak = std::max(info_.peak, above);
            integral_ += above;
        }
    }
    // The sum is kept wider and capped here, so a large integral saturates instead of wrapping.
    info_.integral = std::uint32_t(std::min<std::uint64_t>(integral_, 0xFFFFFFFFu));
}

PulseInfo synth_waveform(Rng &rng, int channel, int bits, int pulse_at, std::uint16_t *out,
                         std::size_t n) {
    WaveSynth w(rng, channel, bits, pulse_at);
    w.generate(out, n);
    // Hands the advanced state back so the next waveform differs; noise bits left from the last
    // draw are discarded.
    rng = w.rng();
    return w.info();
}

}  // namespace hvx::sim
