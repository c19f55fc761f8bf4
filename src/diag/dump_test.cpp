// Console diagnostics of the capture memory: a hexadecimal word listing and
// a 256 MiB write/read-back throughput and integrity test.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "diag/diag.h"
#include "hvx.h"

namespace {

using hvx::core::console_flush;
using hvx::core::console_printf;

// Also fits a signed int, which the %d messages rely on.
constexpr std::uint32_t test_size = 0x10000000;  // bytes, at board memory address 0
constexpr std::uint32_t test_words = test_size / 4;
constexpr int error_limit = 32;

// Seconds between two timer readings, with their fraction.
double seconds_between(long long start, long long end) {
    return static_cast<double>(hvx_hirestimer_diff_us(start, end)) / 1000000.0;
}

// Megabytes (10^6 bytes) per second; 0 when no time could be measured.
double speed_mb(double seconds) {
    // For example, 268435456 bytes in 2 seconds give about 134.2.
    return seconds > 0.0 ? static_cast<double>(test_size) / seconds / 1000000.0 : 0.0;
}

}  // namespace

extern "C" {

// size is in bytes and is rounded down to whole words. A size of 300 gives 75 words, fetched by
// two block reads at word 0 and word 64.
HVX_API void hvx_mem_dump(unsigned address, int size) {
    console_printf("Dump memory\n");
    // What a failed first read leaves behind is shown as zeros.
    std::uint32_t block[64] = {};
    const int words = size / 4;
    for (int i = 0; i < words; ++i) {
        const unsigned at = address + 4u * static_cast<unsigned>(i);
        // Fetches a full 256 bytes even when fewer words remain to be printed, so the read can
        // reach past address + size.
        if (i % 64 == 0) hvx_mem_read(at, sizeof block, block);
        if (i % 8 == 0) console_printf("%08x: ", at);
        console_printf("%08x ", block[i % 64]);
        if (i % 8 == 7) console_printf("\n");
    }
}

// Overwrites the first 256 MiB of board memory and does not restore them. The return value is 1
// only when every word matched; a failed allocation gives 0, just as mismatches do.
HVX_API int hvx_mem_test(void) {
    auto *buffer = static_cast<std::uint32_t *>(std::malloc(test_size));
    if (buffer == nullptr) {
        console_printf("Memory test: cannot allocate %u bytes for the test buffer\n", test_size);
        return 0;
    }
    const std::uint32_t seed = static_cast<std::uint32_t>(hvx::core::calendar_time());
    console_printf("Generate XOR128 random data (seed=%x) .. ", seed);
    // The text so far has no line end, so without the flush it could stay buffered during the long
    // step that follows.
    console_flush();
    hvx::diag::xor128_seed(seed);
    for (std::uint32_t i = 0; i < test_words; ++i) buffer[i] = hvx::diag::xor128_next();
    console_printf("done.\n");

    console_printf("Write %d bytes, start.. ", int(test_size));
    console_flush();
    long long t0 = hvx_hirestimer_get_current();
    hvx_mem_write(0, test_size, buffer);
    long long t1 = hvx_hirestimer_get_current();
    console_printf("done.\n");
    double t = seconds_between(t0, t1);
    console_printf("Elapsed time (mem write) = %.3lf[sec]\n", t);
    console_printf("Memory write speed = %f MBytes/sec\n", speed_mb(t));

    // Wipes the generated words. Otherwise a read that moved nothing would leave them in the
    // buffer and the check would pass.
    std::memset(buffer, 0xFF, test_size);
    console_printf("Read transfered %d bytes, start.. ", int(test_size));
    console_flush();
    t0 = hvx_hirestimer_get_current();
    hvx_mem_read(0, test_size, buffer);
    t1 = hvx_hirestimer_get_current();
    t = seconds_between(t0, t1);
    console_printf("Elapsed time (mem read) = %.3lf[sec]\n", t);
    console_printf("Memory read speed = %f MBytes/sec\n", speed_mb(t));

    console_printf("Checking XOR128 random data..\n");
    // The same seed restarts the sequence, so the expected words need no second 256 MiB buffer.
    hvx::diag::xor128_seed(seed);
    int errors = 0;
    for (std::uint32_t i = 0; i < test_words; ++i) {
        const std::uint32_t x = hvx::diag::xor128_next();
        if (buffer[i] != x) {
            // The test starts at board address 0, so word index times 4 is the byte address: word
            // 5 is reported as 14 hexadecimal.
            console_printf("error addr %x , read=%x xor=%x\n", 4u * i, buffer[i], x);
            // The 32nd mismatch is still printed before the check stops.
            if (++errors == error_limit) {
                console_printf("Too many errors. Checking aborted.\n");
                break;
            }
        }
    }
    if (errors == 0) console_printf("No error.\n");
    std::free(buffer);
    return errors == 0 ? 1 : 0;
}

}  // extern "C"
