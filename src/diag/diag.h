/*
 * Declares a seeded generator of 32-bit numbers and its reset.
 */
#pragma once

#include <cstdint>

namespace hvx::diag {

void xor128_seed(std::uint32_t seed);
std::uint32_t xor128_next();

void reset_state();

}  // namespace hvx::diag
