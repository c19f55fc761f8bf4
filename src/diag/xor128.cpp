/*
 * Generates a repeatable sequence of 32-bit numbers from four shared state words. Seeding restarts
 * all four, and each step shifts them along and mixes a new last word.
 */
#include "diag/diag.h"

#include "core/state.h"

namespace hvx::diag {

namespace {
// The published start state of xorshift128.
constexpr std::uint32_t x0 = 123456789, y0 = 362436069, z0 = 521288629, w0 = 88675123;
std::uint32_t x = x0, y = y0, z = z0, w = w0;
}  // namespace

void xor128_seed(std::uint32_t seed) {
    x = x0;
    y = y0;
    z = z0;
    // Seed 0 leaves w0 unchanged and so gives the same sequence as a reset.
    w = seed ^ w0;
}

std::uint32_t xor128_next() {
    std::uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    return w;
}

void reset_state() {
    x = x0;
    y = y0;
    z = z0;
    w = w0;
}
const bool reset_registered = core::register_reset_hook(reset_state);

}  // namespace hvx::diag
