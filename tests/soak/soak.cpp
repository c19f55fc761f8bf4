// A long run of the shared library against hvx-sim, meant to run under
// valgrind memcheck (tests/soak/run_soak.sh): register exchanges, waveform
// runs with read-out, an event capture over a ring that wraps many times,
// and the server-side status commands. Every result is checked; the first
// wrong one ends the program with status 1. It prints its figures and ends
// with status 0 when everything was right.
//
//   soak TARGET [--exchanges N] [--runs N] [--event-seconds N]
//
// TARGET is HOST:PORT of a simulator started with
// "--small-ring --event-rate 2000 --event-length 16" (run_soak.sh does).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disconnect_counter.h"
#include "hvx.h"
#include "pattern.h"

namespace {

int failures = 0;

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "soak: %s:%d: ", __FILE__, __LINE__);     \
            std::fprintf(stderr, __VA_ARGS__);                             \
            std::fputc('\n', stderr);                                      \
            ++failures;                                                    \
            return false;                                                  \
        }                                                                  \
    } while (0)

std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

constexpr unsigned server_version = 0x00010004u;
constexpr unsigned fpga_version = 0x00050101u;

// Register exchanges: write and read back scratch registers (the simulator
// holds any unassigned index), with fixed registers in between.
bool register_exchanges(long n, long &done) {
    std::uint32_t x = 12345;
    for (long i = 0; i < n; i += 4) {
        x = x * 1103515245u + 12345u;
        const int index = 0x4000 + int(i % 256);
        CHECK(hvx_reg_write(index, x) == 1, "register write %ld", i);
        CHECK(hvx_reg_read(index) == x, "register read-back %ld", i);
        CHECK(hvx_reg_read(REG_FPGA_VERSION) == fpga_version, "REG_FPGA_VERSION at %ld", i);
        CHECK(hvx_reg_read(REG_GPS_MAXCOUNT) == 99999999u, "REG_GPS_MAXCOUNT at %ld", i);
        done += 4;
    }
    return true;
}

// Waveform runs in ADC test mode, every enabled channel read out and
// checked sample by sample. Lengths vary so that the last block of a frame
// is sometimes short.
bool waveform_runs(int n, long &samples) {
    CHECK(hvx_adc_testmode(1, 0) == 1, "test mode on");
    const unsigned masks[] = {0x1, 0x3, 0x8305, 0xF0};
    const int lengths[] = {128, 100, 300, 257};
    for (int r = 0; r < n; ++r) {
        const unsigned mask = masks[r % 4];
        const int length = lengths[(r / 4) % 4], count = 1 + r % 5;
        capture_info info = hvx_capture_execute(mask, length, 0, count);
        CHECK(info.status == RUN_OK, "run %d status %d", r, info.status);
        CHECK(info.count == count && info.length == length, "run %d record", r);
        std::vector<std::uint16_t> buf(std::size_t(count) * std::size_t(length));
        for (int ch = 1; ch <= 32; ++ch) {
            if (!(info.mask >> (ch - 1) & 1u)) continue;
            std::fill(buf.begin(), buf.end(), 0xDEAD);
            hvx_capture_datacopy(&info, ch, buf.data());
            for (int j = 0; j < count; ++j)
                for (int s = 0; s < length; ++s)
                    CHECK(buf[std::size_t(j) * std::size_t(length) + std::size_t(s)] ==
                              hvx_sim_test_pattern(ch, j, s, info.bits),
                          "run %d channel %d frame %d sample %d", r, ch, j, s);
            samples += long(count) * length;
        }
    }
    CHECK(hvx_adc_testmode(0, 0) == 1, "test mode off");
    return true;
}

// The event callback: every record once, in order (the simulator numbers a
// run's records in words 10-11), time stamps increasing, the test pattern
// in the payload.
struct Events {
    long count = 0;
    long bytes = 0;
    std::uint64_t last_stamp = 0;
    int bits = 16;
    std::string error;
};

void on_event(void *data, int bytes, void *user) {
    auto *ev = static_cast<Events *>(user);
    if (!ev->error.empty()) return;
    const auto *p = static_cast<const std::uint8_t *>(data);
    const std::uint32_t ordinal = le32(p + 20);
    const int samples = le16(p + 2), channel = ((le16(p) >> 4) & 0x1F) + 1;
    const std::uint64_t stamp = std::uint64_t(le16(p + 4)) | std::uint64_t(le16(p + 6)) << 16 |
                                std::uint64_t(le16(p + 8)) << 32;
    char why[160] = "";
    if ((le16(p) & 0xFE0F) != 1)
        std::snprintf(why, sizeof why, "event %ld: bad header word 0x%04x", ev->count, le16(p));
    else if (ordinal != std::uint32_t(ev->count))
        std::snprintf(why, sizeof why, "event %ld arrived with ordinal %u", ev->count, ordinal);
    else if (bytes != 24 + 2 * ((samples + 3) & ~3))
        std::snprintf(why, sizeof why, "event %ld: %d bytes for %d samples", ev->count, bytes, samples);
    else if (ev->count > 0 && stamp <= ev->last_stamp)
        std::snprintf(why, sizeof why, "event %ld: time stamp not increasing", ev->count);
    for (int s = 0; !why[0] && s < samples; ++s)
        if (le16(p + 24 + 2 * s) != hvx_sim_test_pattern(channel, int(ev->count), s, ev->bits))
            std::snprintf(why, sizeof why, "event %ld sample %d", ev->count, s);
    if (why[0]) ev->error = why;
    ev->last_stamp = stamp;
    ++ev->count;
    ev->bytes += bytes;
}

// An event run in mode 4 for `seconds` over the simulator's small ring.
bool event_capture(int seconds, long &events, long &wraps) {
    CHECK(hvx_adc_testmode(1, 0) == 1, "test mode on");
    Events ev;
    ev.bits = 12 + 2 * adc_settings.resolution;
    capture_info info = hvx_evcap_execute(0x3, seconds, 4, on_event, &ev);
    CHECK(ev.error.empty(), "%s", ev.error.c_str());
    CHECK(info.status == RUN_OK, "event run status %d", info.status);
    CHECK(info.evnum == ev.count, "evnum %d, %ld delivered", info.evnum, ev.count);
    CHECK(hvx_reg_read(REG_EVCOUNT) == std::uint32_t(ev.count), "REG_EVCOUNT");
    const unsigned ring = hvx_reg_read(REG_RING_END) - 0x20000480u;
    CHECK(ring > 0, "ring size");
    events = ev.count;
    wraps = ev.bytes / long(ring);
    // The writer passes the ring end about every 1.25 s.
    CHECK(wraps >= std::max(1, seconds / 2), "the ring wrapped only %ld times in %d s", wraps, seconds);
    CHECK(hvx_adc_testmode(0, 0) == 1, "test mode off");
    return true;
}

// Every server-side status block, with the fields the simulator fixes, and
// the MCA and server-side event capture cycles behind them.
bool status_commands(int rounds) {
    std::vector<std::uint8_t> status(1504), upp(2348), mca(64), hist;
    int evs[12];
    for (int r = 0; r < rounds; ++r) {
        std::fill(status.begin(), status.end(), 0xEE);
        CHECK(remote_get_status(status.data()) == 1, "remote_get_status");
        CHECK(le32(&status[0]) == 0x54535848u && le32(&status[4]) == server_version &&
                  le32(&status[8]) == fpga_version,
              "status block words 0-2");
        CHECK(hvx_get_upp_status(upp.data()) == 2348, "hvx_get_upp_status");
        CHECK(le32(&upp[0]) == 2348 && le32(&upp[4]) == 0x54535848u, "upp status length and magic");
        CHECK(hvx_remote_clkphase(r % 8) == r % 8, "clock phase");
        CHECK(hvx_remote_clkphase(-1) == r % 8, "clock phase query");

        // MCA: start with the histogram attached, header, histogram, stop, clear.
        CHECK(hvx_mca_start(256, 1, 1) == 20, "hvx_mca_start");
        CHECK(hvx_get_mcaheader(mca.data()) == 128, "hvx_get_mcaheader");
        CHECK(le32(&mca[0]) == 0x3141434Du && le32(&mca[4]) == 1 && le32(&mca[8]) == 256, "MCA header");
        const std::uint32_t hist_bytes = le32(&mca[16]);
        CHECK(hist_bytes == 256u * 4u * le32(&mca[12]), "MCA histogram size %u", hist_bytes);
        hist.assign(hist_bytes, 0);
        CHECK(hvx_get_mcadata(hist.data(), int(hist_bytes)) == int(hist_bytes), "MCA histogram");
        CHECK(hvx_mca_stop() == 12 && hvx_mca_clear() == 12, "MCA stop, clear");
        CHECK(hvx_mca_start(256, 0, 0) == 20, "hvx_mca_start without histogram");
        CHECK(hvx_get_mcaheader(mca.data()) == 128 && le32(&mca[16]) == 0, "MCA header alone");
        CHECK(hvx_mca_stop() == 12, "MCA stop");

        // Server-side event capture: start, status, data, stop.
        CHECK(hvx_evcap_start(0x1, 8, 0) == 20, "hvx_evcap_start");
        CHECK(hvx_evcap_status(evs) == 1 && evs[6] == 1 && evs[7] == 8, "evcap status while running");
        CHECK(hvx_evcap_status(nullptr) == 1, "evcap status without a buffer");
        CHECK(hvx_evcap_getdata() == 12, "hvx_evcap_getdata");
        std::uint8_t nb[4];
        CHECK(hvx_get_mcadata(nb, 4) == 4, "evcap byte count");
        const int n = int(le32(nb));
        CHECK(n >= 0 && n % 40 == 0, "evcap byte count %d", n);
        if (n > 0) {
            hist.assign(std::size_t(n), 0);
            CHECK(hvx_get_mcadata(hist.data(), n) == n, "evcap records");
            for (int off = 0; off < n; off += 40) CHECK((le16(&hist[std::size_t(off)]) & 0xFE0F) == 1, "evcap record");
        }
        CHECK(hvx_evcap_start(0, 0, 0) == 20, "evcap stop");
        CHECK(hvx_evcap_status(evs) == 0, "evcap status after stop");
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: soak HOST:PORT [--exchanges N] [--runs N] [--event-seconds N]\n");
        return 2;
    }
    long exchanges = 100000;
    int runs = 100, event_seconds = 30, status_rounds = 20;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (opt == "--exchanges") exchanges = v;
        else if (opt == "--runs") runs = int(v);
        else if (opt == "--event-seconds") event_seconds = int(v);
        else if (opt == "--status-rounds") status_rounds = int(v);
        else {
            std::fprintf(stderr, "soak: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    hvx::test::count_disconnects();
    if (hvx_open(IF_REMOTE, argv[1]) != 1) {
        std::fprintf(stderr, "soak: cannot open %s\n", argv[1]);
        return 1;
    }
    hvx_exttrig_set(1, EXTTRIG_RISE);  // hvx-sim: a frame at every trigger period
    long done = 0, samples = 0, events = 0, wraps = 0;
    auto t = std::chrono::steady_clock::now();
    bool ok = register_exchanges(exchanges, done);
    std::printf("soak: %ld register exchanges in %.1f s\n", done, seconds_since(t));
    t = std::chrono::steady_clock::now();
    ok = ok && waveform_runs(runs, samples);
    if (ok) std::printf("soak: %d waveform runs, %ld samples read out and checked in %.1f s\n", runs, samples, seconds_since(t));
    t = std::chrono::steady_clock::now();
    ok = ok && event_capture(event_seconds, events, wraps);
    if (ok)
        std::printf("soak: event capture of %d s: %ld events in order, the ring wrapped %ld times, in %.1f s\n",
                    event_seconds, events, wraps, seconds_since(t));
    t = std::chrono::steady_clock::now();
    ok = ok && status_commands(status_rounds);
    if (ok) std::printf("soak: %d rounds of the status commands in %.1f s\n", status_rounds, seconds_since(t));
    std::fflush(stdout);
    hvx_close();
    if (hvx::test::disconnects != 0) {
        std::fprintf(stderr, "soak: %d disconnects\n", hvx::test::disconnects);
        ok = false;
    }
    std::printf("soak: %s, %.1f s\n", ok && failures == 0 ? "all results right" : "FAILED", seconds_since(t0));
    return ok && failures == 0 ? 0 : 1;
}
