// hvx-bench: every hot path of the library against hvx-sim, and the floor
// of the same shape measured in the same run on the same loopback.
//
//   hvx-bench [--target=HOST:PORT] [--sim-pid=PID] [--evcap-mode=4|5]
//             [--separate] [google benchmark flags]
//
// Without a target only the floors run. With --sim-pid the simulator's
// threads are pinned to the server core (the floor servers run there too),
// while this thread runs on the client core; HVX_BENCH_CPUS="a,b" chooses
// the cores. HVX_BENCH_SMOKE=1 shrinks every transfer to a few MiB at most.
//
// Names: floor/bulk, floor/gather, lib/mem_read, lib/readout,
// lib/evcap/<samples>, and the pairs pair/exchange (hvx_reg_read against the
// round trip) and pair/capture (a 1-frame run against as many round trips);
// --separate adds floor/round_trip, lib/reg_read, lib/capture_1frame and
// pair/transfer. bench/report.py turns the JSON output into the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "floor.h"
#include "hvx.h"
#include "wire_tap.h"

#if __has_include("pattern.h")
#include "pattern.h"
#define HVX_BENCH_HAVE_PATTERN 1
#endif

namespace hvx::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string target;
long sim_pid = 0;
int evcap_mode = 4;
bool separate = false;  // --separate: also the floors and library paths each on its own

// Destination buffers shared by a floor and the library path of the same
// shape (never in use at the same time), touched once so that no timed
// iteration pays for first faults.
std::vector<std::uint8_t> &bulk_buffer() {
    static std::vector<std::uint8_t> b(sizes().bulk_bytes, 1);
    return b;
}
std::vector<std::uint8_t> &readout_buffer() {
    static std::vector<std::uint8_t> b(sizes().readout_bytes(), 1);
    return b;
}

// ---------------------------------------------------------------- floors

floor::ServerProcess floor_servers;

// One connection per floor, opened on first use and kept for the run.
int floor_link(floor::Kind kind) {
    static int fds[3] = {-1, -1, -1};
    int &fd = fds[int(kind)];
    if (fd < 0 && floor_servers.port[int(kind)] != 0)
        fd = floor::connect_client(floor_servers.port[int(kind)]);
    return fd;
}

void BM_floor_round_trip(benchmark::State &st) {
    const int fd = floor_link(floor::Kind::round_trip);
    if (fd < 0) return st.SkipWithError("floor server unreachable");
    std::uint8_t req[16], reply[4];
    floor::frame_round_trip(req, REG_FPGA_VERSION);
    for (auto _ : st) {
        if (!floor::send_message(fd, req, 16) || !floor::receive_all(fd, reply, 4))
            return st.SkipWithError("floor exchange failed");
        benchmark::DoNotOptimize(reply);
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_floor_bulk(benchmark::State &st) {
    const int fd = floor_link(floor::Kind::bulk);
    if (fd < 0) return st.SkipWithError("floor server unreachable");
    auto &buf = bulk_buffer();
    std::uint8_t req[20];
    floor::frame_bulk(req, 0, std::uint32_t(buf.size()));
    for (auto _ : st) {
        if (!floor::send_message(fd, req, 20) || !floor::receive_all(fd, buf.data(), buf.size()))
            return st.SkipWithError("floor exchange failed");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(buf.size()));
}

void BM_floor_gather(benchmark::State &st) {
    const int fd = floor_link(floor::Kind::gather);
    if (fd < 0) return st.SkipWithError("floor server unreachable");
    const Sizes &z = sizes();
    static const std::vector<std::uint8_t> req =
        floor::frame_gather(z.readout_channels, z.readout_length, z.readout_frames);
    auto &buf = readout_buffer();
    for (auto _ : st) {
        if (!floor::send_message(fd, req.data(), req.size()) ||
            !floor::receive_all(fd, buf.data(), buf.size()))
            return st.SkipWithError("floor exchange failed");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(buf.size()));
    st.counters["blocks"] = double(z.gather_items());
}

// ---------------------------------------------------------------- library

// Opens the connection once. Before anything is measured the simulator's
// memory under the memory read is written with a waveform run (in ADC test
// mode) of at least the bulk size: untouched memory reads as zeros from one
// shared page, which would flatter the memory read with a source that
// never leaves the cache.
bool library_open() {
    static const bool open = [] {
        if (hvx_open(IF_REMOTE, target.c_str()) != 1) {
            std::fprintf(stderr, "hvx-bench: cannot open %s\n", target.c_str());
            return false;
        }
        const Sizes &z = sizes();
        const std::size_t frame_bytes = std::size_t(z.readout_channels) * std::size_t(z.readout_length) * 2;
        const int frames = int((z.bulk_bytes + frame_bytes - 1) / frame_bytes);
        hvx_adc_testmode(1, 0);
        capture_info fill = hvx_capture_execute((1u << z.readout_channels) - 1, z.readout_length, 0, frames);
        if (fill.status != RUN_OK) {
            std::fprintf(stderr, "hvx-bench: the run that fills the memory ended with status %d\n",
                         fill.status);
            return false;
        }
        return true;
    }();
    return open;
}

void BM_lib_reg_read(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    for (auto _ : st) {
        unsigned v = hvx_reg_read(REG_FPGA_VERSION);
        if (v == 0xFFFFFFFFu) return st.SkipWithError("register read failed");
        benchmark::DoNotOptimize(v);
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_lib_mem_read(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    auto &buf = bulk_buffer();
    for (auto _ : st) {
        int n = hvx_mem_read(0, unsigned(buf.size()), buf.data());
        if (n != int(buf.size())) return st.SkipWithError("memory read short or failed");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(buf.size()));
}

// The run whose channels the read-out copies, captured in ADC test mode so
// that the copy can be checked against the simulator's pattern. Captured
// again for every repetition: the event runs interleaved with the read-out
// overwrite the same memory with their ring.
bool readout_run(capture_info &rec) {
    const Sizes &z = sizes();
    hvx_adc_testmode(1, 0);
    unsigned mask = (1u << z.readout_channels) - 1;
    rec = hvx_capture_execute(mask, z.readout_length, 0, z.readout_frames);
    if (rec.status != RUN_OK || rec.chnum != z.readout_channels) {
        std::fprintf(stderr, "hvx-bench: read-out run ended with status %d, %d channels\n", rec.status,
                     rec.chnum);
        return false;
    }
    return true;
}

// Checks a few samples of every channel against the test pattern: a fast
// read-out of the wrong bytes would be no figure at all.
bool readout_matches(const capture_info &rec, const std::uint8_t *buf) {
#if defined(HVX_BENCH_HAVE_PATTERN)
    const std::size_t per_channel = std::size_t(rec.count) * std::size_t(rec.length);
    for (int ch = 1; ch <= rec.chnum; ++ch) {
        const std::uint8_t *base = buf + std::size_t(ch - 1) * per_channel * 2;
        for (int frame : {0, rec.count / 2, rec.count - 1}) {
            for (int sample : {0, 127, 128, rec.length - 1}) {
                std::size_t at = (std::size_t(frame) * std::size_t(rec.length) + std::size_t(sample)) * 2;
                std::uint16_t got = std::uint16_t(base[at] | base[at + 1] << 8);
                if (got != hvx_sim_test_pattern(ch, frame, sample, rec.bits)) return false;
            }
        }
    }
#else
    (void)rec;
    (void)buf;
#endif
    return true;
}

void BM_lib_readout(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    capture_info run;
    if (!readout_run(run)) return st.SkipWithError("read-out run failed");
    const capture_info *rec = &run;
    auto &buf = readout_buffer();
    const std::size_t per_channel = std::size_t(rec->count) * std::size_t(rec->length) * 2;
    bool checked = false;
    for (auto _ : st) {
        for (int ch = 1; ch <= rec->chnum; ++ch)
            hvx_capture_datacopy(rec, ch, buf.data() + std::size_t(ch - 1) * per_channel);
        benchmark::ClobberMemory();
        if (!checked) {
            st.PauseTiming();
            checked = true;
            bool ok = readout_matches(*rec, buf.data());
            st.ResumeTiming();
            if (!ok) return st.SkipWithError("read-out does not match the test pattern");
        }
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(buf.size()));
    st.counters["blocks"] = double(sizes().gather_items());
}

// Event drain: the time from each drain's fetch request to the library's
// next request after it (the drain's walk, with every callback, lies
// between), summed over the drains of a run. The callback only counts, so
// that the clock is read twice per drain, not once per event.
struct DrainClock {
    bool open = false;
    Clock::time_point start;
    double seconds = 0;
    std::uint64_t bytes = 0, events = 0, bad = 0;

    void close(Clock::time_point now) {
        if (open) seconds += std::chrono::duration<double>(now - start).count();
        open = false;
    }
};

void on_request(std::uint32_t command, void *user) {
    auto *c = static_cast<DrainClock *>(user);
    const Clock::time_point now = Clock::now();
    c->close(now);
    if (command == CMD_MEM_READ || command == CMD_MEM_READ_TABLE) {
        c->open = true;
        c->start = now;
    }
}

void on_event(void *data, int bytes, void *user) {
    auto *c = static_cast<DrainClock *>(user);
    const auto *w = static_cast<const std::uint8_t *>(data);
    if (bytes < 24 || (w[0] & 0x0F) != 1 || (w[1] & 0xFE) != 0) ++c->bad;
    c->bytes += std::uint64_t(bytes);
    ++c->events;
}

void BM_lib_evcap(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    const int samples = int(st.range(0));
    std::uint64_t bytes = 0, events = 0;
    double run_seconds = 0;
    for (auto _ : st) {
        DrainClock clock;
        tap::begin(on_request, &clock);
        auto t0 = Clock::now();
        capture_info rec = hvx_evcap_execute(0xF, samples, evcap_mode, on_event, &clock);
        auto t1 = Clock::now();
        tap::end();
        clock.close(t1);
        if (rec.status != RUN_OK) return st.SkipWithError("event run did not end with RUN_OK");
        if (clock.bad) return st.SkipWithError("callback received a record without its marker");
        if (clock.events == 0 || clock.seconds <= 0) return st.SkipWithError("no event delivered");
        st.SetIterationTime(clock.seconds);
        bytes += clock.bytes;
        events += clock.events;
        run_seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    st.SetBytesProcessed(std::int64_t(bytes));
    st.SetItemsProcessed(std::int64_t(events));
    st.counters["bytes_per_run"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    st.counters["run_seconds"] = benchmark::Counter(run_seconds, benchmark::Counter::kAvgIterations);
}

void BM_lib_capture_1frame(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    hvx_adc_testmode(1, 0);
    std::uint64_t requests = 0, sends = 0;
    for (auto _ : st) {
        tap::begin();
        capture_info rec = hvx_capture_execute(0xF, 1024, 0, 1);
        tap::Counts c = tap::end();
        if (rec.status != RUN_OK) return st.SkipWithError("capture run did not end with RUN_OK");
        if (c.requests == 0) return st.SkipWithError("the wire tap saw no request");
        requests += c.requests;
        sends += c.sends;
    }
    st.counters["exchanges"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
    st.counters["sends_per_request"] = requests ? double(sends) / double(requests) : 0.0;
}

// ---------------------------------------------------------------- pairs
//
// The figures compare a library path with its floor. Measured apart, even
// with repetitions interleaved, the two see different moments of a shared,
// noisy machine; the pairs below alternate them within every iteration
// (which goes first alternates too) and time each part on its own, so that
// whatever the machine does falls on both alike. Counters: operations or
// bytes per second of each side over the repetition.

struct SideClock {
    double seconds = 0;
    double amount = 0;
    template <class F>
    bool run(F &&f, double amount_per_run) {
        const auto t0 = Clock::now();
        const bool ok = f();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        amount += amount_per_run;
        return ok;
    }
    double rate() const { return seconds > 0 ? amount / seconds : 0; }
};

// Round trip against hvx_reg_read, two exchanges of each per iteration.
void BM_pair_exchange(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    const int fd = floor_link(floor::Kind::round_trip);
    if (fd < 0) return st.SkipWithError("floor server unreachable");
    std::uint8_t req[16], reply[4];
    floor::frame_round_trip(req, REG_FPGA_VERSION);
    // Two of each: the finer the alternation, the more alike the moments both
    // sides see (per-repetition ratios 0.95-1.02 here, against 0.74-1.26 with 32).
    constexpr int batch = 2;
    auto floor_part = [&] {
        for (int i = 0; i < batch; ++i)
            if (!floor::send_message(fd, req, 16) || !floor::receive_all(fd, reply, 4)) return false;
        return true;
    };
    auto lib_part = [&] {
        for (int i = 0; i < batch; ++i)
            if (hvx_reg_read(REG_FPGA_VERSION) == 0xFFFFFFFFu) return false;
        return true;
    };
    SideClock f, l;
    bool lib_first = false;
    for (auto _ : st) {
        const double before = f.seconds + l.seconds;
        lib_first = !lib_first;
        bool ok = lib_first ? l.run(lib_part, batch) && f.run(floor_part, batch)
                            : f.run(floor_part, batch) && l.run(lib_part, batch);
        if (!ok) return st.SkipWithError("an exchange failed");
        st.SetIterationTime(f.seconds + l.seconds - before);
    }
    st.counters["floor_per_s"] = f.rate();
    st.counters["lib_per_s"] = l.rate();
}

// A 1-frame capture run against as many floor round trips as the run made
// exchanges, the two alternating.
void BM_pair_capture(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    const int fd = floor_link(floor::Kind::round_trip);
    if (fd < 0) return st.SkipWithError("floor server unreachable");
    hvx_adc_testmode(1, 0);
    std::uint8_t req[16], reply[4];
    floor::frame_round_trip(req, REG_FPGA_VERSION);
    std::uint64_t exchanges = 0, sends = 0;
    std::uint64_t last = 20;  // the floor side repeats the previous run's count
    SideClock f, l;
    bool lib_first = false;
    auto lib_part = [&] {
        tap::begin();
        capture_info rec = hvx_capture_execute(0xF, 1024, 0, 1);
        tap::Counts c = tap::end();
        exchanges += c.requests;
        sends += c.sends;
        if (c.requests) last = c.requests;
        return rec.status == RUN_OK && c.requests > 0;
    };
    auto floor_part = [&] {
        for (std::uint64_t i = 0; i < last; ++i)
            if (!floor::send_message(fd, req, 16) || !floor::receive_all(fd, reply, 4)) return false;
        return true;
    };
    for (auto _ : st) {
        const double before = f.seconds + l.seconds;
        lib_first = !lib_first;
        const std::uint64_t n = last;
        bool ok = lib_first ? l.run(lib_part, 1) && f.run(floor_part, double(n))
                            : f.run(floor_part, double(n)) && l.run(lib_part, 1);
        if (!ok) return st.SkipWithError("a capture run or an exchange failed");
        st.SetIterationTime(f.seconds + l.seconds - before);
    }
    const double runs = l.amount;
    st.counters["exchanges"] = runs > 0 ? double(exchanges) / runs : 0;
    st.counters["sends_per_request"] = exchanges ? double(sends) / double(exchanges) : 0.0;
    st.counters["run_s"] = runs > 0 ? l.seconds / runs : 0;
    st.counters["lib_s_per_exchange"] = exchanges ? l.seconds / double(exchanges) : 0;
    st.counters["floor_s_per_exchange"] = f.amount > 0 ? f.seconds / f.amount : 0;
}

// Bulk floor, hvx_mem_read, gather floor and the read-out of every channel,
// one of each per iteration, in an order that rotates.
void BM_pair_transfer(benchmark::State &st) {
    if (!library_open()) return st.SkipWithError("no connection to hvx-sim");
    const int bulk_fd = floor_link(floor::Kind::bulk);
    const int gather_fd = floor_link(floor::Kind::gather);
    if (bulk_fd < 0 || gather_fd < 0) return st.SkipWithError("floor server unreachable");
    capture_info run;
    if (!readout_run(run)) return st.SkipWithError("read-out run failed");
    const Sizes &z = sizes();
    static const std::vector<std::uint8_t> gather_req =
        floor::frame_gather(z.readout_channels, z.readout_length, z.readout_frames);
    auto &big = bulk_buffer();
    auto &out = readout_buffer();
    std::uint8_t bulk_req[20];
    floor::frame_bulk(bulk_req, 0, std::uint32_t(big.size()));
    const std::size_t per_channel = std::size_t(run.count) * std::size_t(run.length) * 2;

    SideClock sides[4];  // bulk floor, memory read, gather floor, read-out
    std::function<bool()> parts[4] = {
        [&] { return floor::send_message(bulk_fd, bulk_req, 20) && floor::receive_all(bulk_fd, big.data(), big.size()); },
        [&] { return hvx_mem_read(0, unsigned(big.size()), big.data()) == int(big.size()); },
        [&] {
            return floor::send_message(gather_fd, gather_req.data(), gather_req.size()) &&
                   floor::receive_all(gather_fd, out.data(), out.size());
        },
        [&] {
            for (int ch = 1; ch <= run.chnum; ++ch)
                hvx_capture_datacopy(&run, ch, out.data() + std::size_t(ch - 1) * per_channel);
            return true;
        },
    };
    const double amounts[4] = {double(big.size()), double(big.size()), double(out.size()), double(out.size())};
    bool checked = false;
    int turn = 0;
    for (auto _ : st) {
        double before = 0;
        for (const SideClock &c : sides) before += c.seconds;
        for (int k = 0; k < 4; ++k) {
            const int p = (turn + k) % 4;
            if (!sides[p].run(parts[p], amounts[p])) return st.SkipWithError("a transfer failed");
            if (p == 3 && !checked) {
                checked = true;
                if (!readout_matches(run, out.data()))
                    return st.SkipWithError("read-out does not match the test pattern");
            }
        }
        turn = (turn + 1) % 4;
        double after = 0;
        for (const SideClock &c : sides) after += c.seconds;
        st.SetIterationTime(after - before);
    }
    st.counters["bulk_Bps"] = sides[0].rate();
    st.counters["mem_read_Bps"] = sides[1].rate();
    st.counters["gather_Bps"] = sides[2].rate();
    st.counters["readout_Bps"] = sides[3].rate();
}

void register_all() {
    using benchmark::RegisterBenchmark;
    // Transfers: each path on its own, repetitions interleaved with the rest.
    // Exchanges: library and floor alternated within every iteration.
    if (target.empty() || separate) RegisterBenchmark("floor/round_trip", BM_floor_round_trip)->UseRealTime();
    RegisterBenchmark("floor/bulk", BM_floor_bulk)->UseRealTime()->Unit(benchmark::kMillisecond);
    RegisterBenchmark("floor/gather", BM_floor_gather)->UseRealTime()->Unit(benchmark::kMillisecond);
    if (target.empty()) return;
    RegisterBenchmark("lib/mem_read", BM_lib_mem_read)->UseRealTime()->Unit(benchmark::kMillisecond);
    RegisterBenchmark("lib/readout", BM_lib_readout)->UseRealTime()->Unit(benchmark::kMillisecond);
    RegisterBenchmark("pair/exchange", BM_pair_exchange)->UseManualTime();
    RegisterBenchmark("pair/capture", BM_pair_capture)->UseManualTime()->Unit(benchmark::kMicrosecond);
    if (separate) {
        RegisterBenchmark("lib/reg_read", BM_lib_reg_read)->UseRealTime();
        RegisterBenchmark("lib/capture_1frame", BM_lib_capture_1frame)->UseRealTime()->Unit(benchmark::kMicrosecond);
        RegisterBenchmark("pair/transfer", BM_pair_transfer)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    RegisterBenchmark("lib/evcap", BM_lib_evcap)
            ->Arg(64)
            ->Arg(1024)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

// Takes this program's own flags out of argv before Google Benchmark sees it.
void take_flags(int &argc, char **argv) {
    if (const char *t = std::getenv("HVX_BENCH_TARGET")) target = t;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--target=", 9) == 0) {
            target = a + 9;
        } else if (std::strncmp(a, "--sim-pid=", 10) == 0) {
            sim_pid = std::atol(a + 10);
        } else if (std::strcmp(a, "--separate") == 0) {
            separate = true;
        } else if (std::strncmp(a, "--evcap-mode=", 13) == 0) {
            evcap_mode = std::atoi(a + 13);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
}

}  // namespace
}  // namespace hvx::bench

int main(int argc, char **argv) {
    using namespace hvx::bench;
    take_flags(argc, argv);
    const CpuPlan &plan = cpu_plan();
    // Before any thread exists: the floor servers' process is forked.
    floor_servers = floor::start_server_process(sizes().bulk_bytes, 1152 + sizes().readout_bytes());
    bool client_pinned = pin_this_thread(plan.client);
    int sim_threads = pin_process(sim_pid, plan.server);
    std::string where = plan.pinned() ? "client core " + std::to_string(plan.client) + ", server core " +
                                            std::to_string(plan.server)
                                      : std::string("not pinned");
    where += " (" + plan.note + ")";
    if (plan.pinned() && !client_pinned) where += "; pinning the client failed";
    if (sim_pid > 0) where += "; " + std::to_string(sim_threads) + " simulator thread(s) pinned";
    std::fprintf(stderr, "hvx-bench: %s\n", where.c_str());
    benchmark::AddCustomContext("hvx_cpus", where);
    benchmark::AddCustomContext("hvx_sizes", smoke() ? "smoke" : "full");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!target.empty()) hvx_close();
    floor::stop_server_process(floor_servers);
    return 0;
}
