// hvx-bench-probe: one library operation per process, for the figures that a
// benchmark loop cannot give: the caller's peak resident memory during an
// operation, the workload that makes the simulator's footprint grow, and the
// workloads whose instruction counts callgrind records.
//
//   hvx-bench-probe mem-read TARGET      peak memory around one hvx_mem_read
//   hvx-bench-probe readout TARGET       peak memory around the read-out of
//                                        every channel of the read-out run,
//                                        channel by channel (datacopy)
//   hvx-bench-probe readout-all TARGET   the same with one hvx_capture_readout
//   hvx-bench-probe capture TARGET       the read-out run only (64 MiB written)
//   hvx-bench-probe reg-loop TARGET N [MS]
//                                        N register reads (with MS: after
//                                        hvx_set_timeout(MS))
//   hvx-bench-probe mem-loop TARGET MIB  hvx_mem_read of MIB MiB, 1 MiB a call
//
// The memory probes print one JSON object on standard output; the library's
// own console output goes to standard error. HVX_BENCH_SMOKE=1
// selects the small sizes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_env.h"
#include "hvx.h"

namespace {

using namespace hvx::bench;

// Where the JSON results go: the original standard output.
FILE *out = nullptr;

// The peak counter (VmHWM) starts again from the current resident set.
bool reset_peak() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

capture_info readout_run() {
    const Sizes &z = sizes();
    hvx_adc_testmode(1, 0);
    return hvx_capture_execute((1u << z.readout_channels) - 1, z.readout_length, 0, z.readout_frames);
}

int report(const char *figure, std::size_t buffer, long baseline, bool peak_reset) {
    long peak = status_kib(0, "VmHWM");
    std::fprintf(out, "{\"figure\": \"%s\", \"buffer_kib\": %zu, \"baseline_kib\": %ld, \"peak_kib\": %ld, "
                "\"peak_reset\": %s}\n",
                figure, buffer / 1024, baseline, peak, peak_reset ? "true" : "false");
    return peak > 0 ? 0 : 1;
}

int mem_read() {
    const std::size_t size = sizes().bulk_bytes;
    // Left untouched: it becomes resident only as the reply lands in it.
    auto *buf = static_cast<std::uint8_t *>(std::malloc(size));
    if (!buf) return 1;
    long baseline = status_kib(0, "VmRSS");
    bool reset = reset_peak();
    int n = hvx_mem_read(0, unsigned(size), buf);
    int rc = report("mem_read", size, baseline, reset);
    std::free(buf);
    if (n != int(size)) {
        std::fprintf(stderr, "hvx-bench-probe: hvx_mem_read returned %d\n", n);
        return 1;
    }
    return rc;
}

int readout(bool all) {
    capture_info rec = readout_run();
    if (rec.status != RUN_OK) {
        std::fprintf(stderr, "hvx-bench-probe: read-out run ended with status %d\n", rec.status);
        return 1;
    }
    const std::size_t per_channel = std::size_t(rec.count) * std::size_t(rec.length) * 2;
    const std::size_t size = per_channel * std::size_t(rec.chnum);
    auto *buf = static_cast<std::uint8_t *>(std::malloc(size));
    if (!buf) return 1;
    long baseline = status_kib(0, "VmRSS");
    bool reset = reset_peak();
    int got = int(size);
    if (all) {
        void *buffers[32];
        for (int ch = 0; ch < rec.chnum && ch < 32; ++ch) buffers[ch] = buf + std::size_t(ch) * per_channel;
        got = hvx_capture_readout(&rec, buffers, rec.chnum);
    } else {
        for (int ch = 1; ch <= rec.chnum; ++ch)
            hvx_capture_datacopy(&rec, ch, buf + std::size_t(ch - 1) * per_channel);
    }
    int rc = report(all ? "readout_all" : "readout", size, baseline, reset);
    std::free(buf);
    if (got != int(size)) {
        std::fprintf(stderr, "hvx-bench-probe: hvx_capture_readout returned %d\n", got);
        return 1;
    }
    return rc;
}

int capture() {
    capture_info rec = readout_run();
    // hvx-sim stores a run's frames on the way to the next memory read.
    std::uint8_t word[4];
    if (hvx_mem_read(1152, 4, word) != 4) return 1;
    std::fprintf(out, "{\"figure\": \"capture\", \"status\": %d, \"bytes\": %zu}\n", rec.status, sizes().readout_bytes());
    return rec.status == RUN_OK ? 0 : 1;
}

int reg_loop(long n) {
    unsigned acc = 0;
    for (long i = 0; i < n; ++i) acc ^= hvx_reg_read(REG_FPGA_VERSION);
    return acc == 0xFFFFFFFFu ? 1 : 0;
}

int mem_loop(long mib) {
    auto *buf = static_cast<std::uint8_t *>(std::malloc(mib_bytes));
    if (!buf) return 1;
    int rc = 0;
    for (long i = 0; i < mib && rc == 0; ++i)
        if (hvx_mem_read(unsigned(i % 256) * unsigned(mib_bytes), unsigned(mib_bytes), buf) != int(mib_bytes))
            rc = 1;
    std::free(buf);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: hvx-bench-probe mem-read|readout|readout-all|capture|reg-loop|mem-loop TARGET [N]\n");
        return 2;
    }
    const std::string what = argv[1];
    // The library prints to standard output ('!' for each partial delivery,
    // run notices): it gets standard error, the results keep standard output.
    std::fflush(stdout);
    out = fdopen(dup(1), "w");
    if (!out || dup2(2, 1) < 0) return 1;
    if (hvx_open(IF_REMOTE, argv[2]) != 1) {
        std::fprintf(stderr, "hvx-bench-probe: cannot open %s\n", argv[2]);
        return 1;
    }
    hvx_exttrig_set(1, EXTTRIG_RISE);  // hvx-sim: a frame at every trigger period
    int rc = 2;
    if (what == "mem-read") rc = mem_read();
    else if (what == "readout") rc = readout(false);
    else if (what == "readout-all") rc = readout(true);
    else if (what == "capture") rc = capture();
    else if (what == "reg-loop" && argc > 3) {
        if (argc > 4) hvx_set_timeout(std::atoi(argv[4]));
        rc = reg_loop(std::atol(argv[3]));
    }
    else if (what == "mem-loop" && argc > 3) rc = mem_loop(std::atol(argv[3]));
    hvx_close();
    std::fflush(stdout);
    std::fclose(out);
    return rc;
}
