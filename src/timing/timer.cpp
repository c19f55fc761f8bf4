// Host high-resolution timer: the performance counter and differences of its
// values. The frequency is queried on every difference call.
#include <cstdint>

#include "hvx.h"
#include "platform/platform.h"

namespace {

// (end - start) * scale / freq with the multiplication first, truncating
// toward zero. The product must fit in 64 bits (at 1e9 counts per second
// about 2.5 hours of microseconds); it is formed in unsigned arithmetic so
// that a larger span wraps instead of being undefined.
long long counts_to(long long start, long long end, long long scale) {
    const long long freq = hvx::platform::perf_frequency();
    const std::uint64_t d = std::uint64_t(end) - std::uint64_t(start);
    const long long scaled = static_cast<long long>(d * std::uint64_t(scale));
    return scaled / freq;
}

}  // namespace

extern "C" {

HVX_API long long hvx_hirestimer_get_current(void) { return hvx::platform::perf_counter(); }

HVX_API long long hvx_hirestimer_diff_ms(long long start, long long end) {
    return counts_to(start, end, 1000);
}

HVX_API long long hvx_hirestimer_diff_us(long long start, long long end) {
    return counts_to(start, end, 1000000);
}

}  // extern "C"
