/*
 * Generates repeatable detector waveforms from a caller's random stream. synth_waveform() draws
 * one amplitude, then adds table noise and a table pulse to a channel baseline and stores 16-bit
 * words. The tables are built once, on first use, from a fixed seed and are only read afterwards.
 * The level functions scale with full_scale(), so a signal keeps its proportions at each
 * resolution.
 */
#include "synth.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hvx::sim {

// The same step as Rng::next(), so mix64(k) equals the first output of Rng(k). The addition keeps
// 0 from mapping to 0.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

namespace {

// Must stay a power of two: indices are made by masking 12 random bits.
constexpr int kNormalTable = 4096;
constexpr int kPulseLen = 600;
constexpr double kRise = 3.0;    // samples
constexpr double kDecay = 30.0;  // samples

struct Tables {
    std::array<float, kNormalTable> normal;
    std::array<float, kPulseLen> pulse;  // peak 1.0
    Tables() {
        // Box-Muller over a fixed stream: the same table in every process.
        Rng r(0x5EED0F7AB1Eull);
        for (int i = 0; i < kNormalTable; i += 2) {
            // The floor keeps log finite when uniform() returns 0.
            double u1 = std::max(r.uniform(), 1e-12), u2 = r.uniform();
            double m = std::sqrt(-2.0 * std::log(u1));
            normal[i] = float(m * std::cos(2 * M_PI * u2));
            normal[i + 1] = float(m * std::sin(2 * M_PI * u2));
        }
        // The difference of exponentials is 0 at t = 0 and highest at sample 8; dividing by that
        // sample makes amp the true pulse height.
        double peak = 0;
        for (int t = 0; t < kPulseLen; ++t) {
            double v = std::exp(-t / kDecay) - std::exp(-t / kRise);
            pulse[t] = float(v);
            peak = std::max(peak, v);
        }
        for (auto &v : pulse) v = float(v / peak);
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

}  // namespace

double Rng::normal() { return tables().normal[next() & (kNormalTable - 1)]; }

std::uint32_t full_scale(int bits) {
    // Unsupported widths fall back to 16 bits, giving 65535.
    if (bits < 1 || bits > 18) bits = 16;
    return (1u << bits) - 1;
}

// Levels repeat every eight channels: channel 3 at 12 bits sits at 4095 * 0.12 = 491.4, as does
// channel 11.
double baseline_level(int channel, int bits) {
    int c = channel >= 1 ? (channel - 1) % 8 : 0;
    return full_scale(bits) * (0.10 + 0.01 * c);
}

double noise_sigma(int bits) { return std::max(0.8, full_scale(bits) * 0.0006); }
double pulse_amplitude_min(int bits) { return full_scale(bits) * 0.05; }
double pulse_amplitude_max(int bits) { return full_scale(bits) * 0.60; }

PulseInfo synth_waveform(Rng &rng, int channel, int bits, int pulse_at, std::uint16_t *out,
                         std::size_t n) {
    const Tables &t = tables();
    const double fs = full_scale(bits);
    const double base = baseline_level(channel, bits);
    const double sigma = noise_sigma(bits);
    const double amp = pulse_amplitude_min(bits) +
                       (pulse_amplitude_max(bits) - pulse_amplitude_min(bits)) * rng.uniform();
    PulseInfo info;
    info.baseline = stored_word(std::uint32_t(base), bits);
    info.start = pulse_at;
    std::uint64_t bitsrc = 0;
    int left = 0;
    std::uint64_t integral = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // One 64-bit draw serves five samples of 12 bits each. Changing this, or drawing the
        // amplitude later, changes the data for a given seed.
        if (left == 0) {
            bitsrc = rng.next();
            left = 5;
        }
        double noise = t.normal[bitsrc & (kNormalTable - 1)] * sigma;
        bitsrc >>= 12;
        --left;
        double v = base + noise;
        long d = long(i) - pulse_at;
        if (d >= 0 && d < kPulseLen) v += amp * t.pulse[std::size_t(d)];
        // Adding 0.5 makes the later truncation round to nearest.
        v = std::clamp(v + 0.5, 0.0, fs);
        std::uint16_t w = stored_word(std::uint32_t(v), bits);
        out[i] = w;
        if (w > info.baseline) {
            std::uint32_t above = std::uint32_t(w - info.baseline);
            info.peak = std::max(info.peak, above);
            integral += above;
        }
    }
    // Saturates instead of wrapping when the sum exceeds 32 bits.
    info.integral = std::uint32_t(std::min<std::uint64_t>(integral, 0xFFFFFFFFu));
    return info;
}

}  // namespace hvx::sim
