// hvx-bench: every hot path of the library against hvx-sim, each paired with
// the floor of the same shape on the same loopback.
//
//   hvx-bench [--target=HOST:PORT] [--sim-pid=PID] [--evcap-mode=4|5]
//             [--pairs-out=FILE] [--busy-poll-us=US] [google benchmark flags]
//
// Every figure comes from a pair: within each iteration the floor and the
// library path (and any further variant) run one after the other, the first
// of them rotating, each timed on its own. --pairs-out writes every
// iteration's times and amounts as JSON; bench/report.py takes the median of
// the per-iteration ratios and their spread from it.
//
// Without a target only the floors' own benchmarks run. With --sim-pid the
// simulator's threads are pinned to the server core (the floor servers run
// there too), while this thread runs on the client core; HVX_BENCH_CPUS="a,b"
// chooses the cores. HVX_BENCH_SMOKE=1 shrinks every transfer to 1 MiB at
// most. --busy-poll-us=US runs only the busy-poll pair: the spinning floor
// with a spin budget of US, and (when the library has hvx_set_busy_poll and
// a target is given) the library with that budget against the target, an
// hvx-sim started with --busy-poll.
//
// Pairs: pair/exchange, pair/capture, pair/mem_read/<bytes>,
// pair/readout/<frames>, pair/split, pair/evcap/<samples>,
// pair/nodelay/<0|1>, pair/busy_poll.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_env.h"
#include "floor.h"
#include "hvx.h"
#include "pattern.h"  // the simulator's test pattern: without it nothing can be checked
#include "wire_tap.h"

namespace hvx::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string target;
long sim_pid = 0;
int evcap_mode = 4;
int busy_us = -1;  // >= 0: the busy-poll invocation
std::string pairs_out;
int failures = 0;  // benchmarks that ended with an error: the exit status

void fail(benchmark::State &st, const char *why) {
    ++failures;
    st.SkipWithError(why);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A buffer touched once so that no timed iteration pays for first faults.
std::vector<std::uint8_t> &touched(std::vector<std::uint8_t> &b, std::size_t n) {
    if (b.size() < n) b.assign(n, 1);
    return b;
}
std::vector<std::uint8_t> &bulk_buffer() {  // floors and hvx_mem_read
    static std::vector<std::uint8_t> b;
    return touched(b, sizes().bulk_bytes);
}
std::vector<std::uint8_t> &readout_buffer() {  // hvx_capture_readout
    static std::vector<std::uint8_t> b;
    return touched(b, sizes().readout_bytes());
}
std::vector<std::uint8_t> &datacopy_buffer() {  // hvx_capture_datacopy
    static std::vector<std::uint8_t> b;
    return touched(b, sizes().readout_bytes());
}

// ---------------------------------------------------------------- pairs

// Every iteration of every pair, for the report: per side its seconds and
// what it moved, then the pair's extra columns.
struct PairTable {
    std::vector<std::string> columns;
    std::vector<double> cells;  // rows of columns.size()
};
std::map<std::string, PairTable> pair_tables;

struct Measure {
    double amount = 0;    // bytes, exchanges: what the part moved
    double seconds = -1;  // left negative: the part's wall time
};

struct Side {
    std::string name;
    std::function<bool(Measure &)> op;
};

struct PairSpec {
    PairSpec(std::string n, std::vector<Side> s) : name(std::move(n)), sides(std::move(s)) {}
    std::string name;
    std::vector<Side> sides;  // sides[0] is the floor the others are held to
    // Called once per repetition after a side's untimed warm-up run: false
    // means the side delivered the wrong bytes.
    std::function<bool(int side)> check;
    std::vector<std::string> extra_columns;
    std::function<void(std::vector<double> &)> extras;  // appends one value per extra column
};

// Runs every side once untimed (warm caches and connections, then the
// check), then once per iteration, the first of them rotating, timing each
// on its own; the iteration's time is the sum.
void run_pair(benchmark::State &st, const PairSpec &p) {
    PairTable &table = pair_tables[p.name];
    if (table.columns.empty()) {
        for (const Side &s : p.sides) {
            table.columns.push_back(s.name + "_s");
            table.columns.push_back(s.name + "_n");
        }
        for (const std::string &e : p.extra_columns) table.columns.push_back(e);
    }
    const std::size_t n = p.sides.size();
    for (std::size_t i = 0; i < n; ++i) {
        Measure m;
        if (!p.sides[i].op(m)) return fail(st, ("side " + p.sides[i].name + " failed").c_str());
        if (p.check && !p.check(int(i)))
            return fail(st, (p.sides[i].name + " delivered bytes that do not match the test pattern").c_str());
    }
    std::vector<double> secs(n, 0), amounts(n, 0), row;
    std::size_t turn = 0;
    for (auto _ : st) {
        row.assign(2 * n, 0);
        double total = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (turn + k) % n;
            Measure m;
            const auto t0 = Clock::now();
            const bool ok = p.sides[i].op(m);
            const double wall = since(t0);
            if (!ok) return fail(st, ("side " + p.sides[i].name + " failed").c_str());
            const double s = m.seconds >= 0 ? m.seconds : wall;
            if (s <= 0) return fail(st, ("side " + p.sides[i].name + " measured no time").c_str());
            row[2 * i] = s;
            row[2 * i + 1] = m.amount;
            secs[i] += s;
            amounts[i] += m.amount;
            total += s;
        }
        turn = (turn + 1) % n;
        if (p.extras) p.extras(row);
        if (row.size() != table.columns.size()) return fail(st, "pair row does not match its columns");
        table.cells.insert(table.cells.end(), row.begin(), row.end());
        st.SetIterationTime(total);
    }
    for (std::size_t i = 0; i < n; ++i)
        st.counters[p.sides[i].name + "_per_s"] = secs[i] > 0 ? amounts[i] / secs[i] : 0;
}

void write_pairs(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "hvx-bench: cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    std::fprintf(f, "{");
    bool first = true;
    for (const auto &[name, t] : pair_tables) {
        std::fprintf(f, "%s\n\"%s\": {\"columns\": [", first ? "" : ",", name.c_str());
        first = false;
        for (std::size_t c = 0; c < t.columns.size(); ++c)
            std::fprintf(f, "%s\"%s\"", c ? ", " : "", t.columns[c].c_str());
        std::fprintf(f, "], \"rows\": [");
        const std::size_t w = t.columns.size();
        for (std::size_t r = 0; w && r < t.cells.size() / w; ++r) {
            std::fprintf(f, "%s[", r ? ",\n" : "\n");
            for (std::size_t c = 0; c < w; ++c) std::fprintf(f, "%s%.9g", c ? "," : "", t.cells[r * w + c]);
            std::fprintf(f, "]");
        }
        std::fprintf(f, "]}");
    }
    std::fprintf(f, "\n}\n");
    if (std::fclose(f) != 0) ++failures;
}

// ---------------------------------------------------------------- floors

floor::ServerProcess floor_servers;

// One connection per floor, opened on first use and kept for the run.
int floor_link(floor::Kind kind) {
    static int fds[floor::kinds] = {-1, -1, -1, -1};
    int &fd = fds[int(kind)];
    if (fd < 0 && floor_servers.port[int(kind)] != 0) fd = floor::connect_client(floor_servers.port[int(kind)]);
    return fd;
}

// n round trips on fd; spin: receive without blocking.
bool round_trips(int fd, int n, bool spin = false) {
    std::uint8_t req[16], reply[4];
    floor::frame_round_trip(req, REG_FPGA_VERSION);
    for (int i = 0; i < n; ++i) {
        if (!floor::send_message(fd, req, 16)) return false;
        if (!(spin ? floor::receive_all_spin(fd, reply, 4) : floor::receive_all(fd, reply, 4))) return false;
    }
    return true;
}

// One bulk reply of size bytes from the floor's memory at address.
bool bulk(int fd, std::uint32_t address, std::size_t size, std::uint8_t *dst) {
    std::uint8_t req[20];
    floor::frame_bulk(req, address, std::uint32_t(size));
    return floor::send_message(fd, req, 20) && floor::receive_all(fd, dst, size);
}

Side round_trip_side(int batch) {
    return {"floor", [batch](Measure &m) {
                m.amount = batch;
                const int fd = floor_link(floor::Kind::round_trip);
                return fd >= 0 && round_trips(fd, batch);
            }};
}

Side bulk_side(std::size_t size) {
    return {"floor", [size](Measure &m) {
                m.amount = double(size);
                const int fd = floor_link(floor::Kind::bulk);
                return fd >= 0 && bulk(fd, 0, size, bulk_buffer().data());
            }};
}

// The floors alone, without a target: to look at a floor by itself.
void BM_floor_round_trip(benchmark::State &st) {
    const int fd = floor_link(floor::Kind::round_trip);
    if (fd < 0) return fail(st, "floor server unreachable");
    for (auto _ : st)
        if (!round_trips(fd, 1)) return fail(st, "floor exchange failed");
    st.SetItemsProcessed(st.iterations());
}

void BM_floor_bulk(benchmark::State &st) {
    const int fd = floor_link(floor::Kind::bulk);
    if (fd < 0) return fail(st, "floor server unreachable");
    auto &buf = bulk_buffer();
    for (auto _ : st) {
        if (!bulk(fd, 0, buf.size(), buf.data())) return fail(st, "floor exchange failed");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(buf.size()));
}

// ---------------------------------------------------------------- library

bool library_open() {
    static const bool open = [] {
#if defined(HVX_BENCH_HAVE_BUSY_POLL)
        if (busy_us >= 0) hvx_set_busy_poll(busy_us);
#endif
        if (hvx_open(IF_REMOTE, target.c_str()) != 1) {
            std::fprintf(stderr, "hvx-bench: cannot open %s\n", target.c_str());
            return false;
        }
        // External input 1 on: hvx-sim's waveform runs get a frame at every
        // trigger period (with every trigger off they capture nothing).
        hvx_exttrig_set(1, EXTTRIG_RISE);
        return true;
    }();
    return open;
}

#if defined(HVX_BENCH_HAVE_NODELAY)
bool reopen() {
    hvx_close();
    if (hvx_open(IF_REMOTE, target.c_str()) != 1) {
        std::fprintf(stderr, "hvx-bench: cannot reopen %s\n", target.c_str());
        return false;
    }
    return true;
}
#endif

// A waveform run in ADC test mode: the simulator stores the test pattern, so
// that whatever is read back can be checked. Captured at the start of every
// repetition that reads it: the event runs interleaved with the rest write
// their ring over the same memory. hvx-sim stores a run's frames on the way
// to the next memory read; one small read here has it store them before
// anything is timed, so that no timed read carries the simulator's writing.
bool waveform_run(int frames, capture_info &rec) {
    const Sizes &z = sizes();
    hvx_adc_testmode(1, 0);
    rec = hvx_capture_execute((1u << z.readout_channels) - 1, z.readout_length, 0, frames);
    if (rec.status != RUN_OK || rec.chnum != z.readout_channels || rec.count != frames) {
        std::fprintf(stderr, "hvx-bench: a %d-frame run ended with status %d, %d channels, %d frames\n", frames,
                     rec.status, rec.chnum, rec.count);
        return false;
    }
    std::uint8_t word[4];
    return hvx_mem_read(1152, 4, word) == 4;
}

// The frames a run needs so that its blocks cover window bytes [0, bytes).
int frames_covering(std::size_t bytes) {
    const Sizes &z = sizes();
    const std::size_t frame = std::size_t(z.readout_channels) * std::size_t(z.readout_length) * 2;
    return int(std::max<std::size_t>(1, (bytes + frame - 1) / frame));
}

// Every 16-bit word of a memory read of window bytes [0, size) from byte
// 1152 on (where the run's blocks start), against the pattern of the run's
// interleaved blocks: frame by frame, block by block, channel by channel.
bool memory_matches(const capture_info &rec, const std::uint8_t *buf, std::size_t size) {
    const int blocks = (rec.length + 127) / 128;
    std::size_t a = 1152;
    for (int j = 0; j < rec.count; ++j)
        for (int b = 0; b < blocks; ++b)
            for (int k = 0; k < rec.chnum; ++k)
                for (int h = 0; h < 128; ++h, a += 2) {
                    if (a + 2 > size) return true;
                    const std::uint16_t got = std::uint16_t(buf[a] | buf[a + 1] << 8);
                    if (got != hvx_sim_test_pattern(k + 1, j, 128 * b + h, rec.bits)) return false;
                }
    return a >= size;  // the run covered the whole read
}

// Every sample of every channel of a read-out laid out channel after channel.
bool readout_matches(const capture_info &rec, const std::uint8_t *buf) {
    std::size_t at = 0;
    for (int ch = 1; ch <= rec.chnum; ++ch)
        for (int j = 0; j < rec.count; ++j)
            for (int s = 0; s < rec.length; ++s, at += 2)
                if (std::uint16_t(buf[at] | buf[at + 1] << 8) != hvx_sim_test_pattern(ch, j, s, rec.bits))
                    return false;
    return true;
}

bool mem_read(std::uint8_t *dst, std::size_t size, std::size_t piece) {
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        if (hvx_mem_read(unsigned(at), unsigned(n), dst + at) != int(n)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- the pairs

bool reg_reads(int n) {
    for (int i = 0; i < n; ++i)
        if (hvx_reg_read(REG_FPGA_VERSION) == 0xFFFFFFFFu) return false;
    return true;
}

// Two hvx_reg_read against two round trips: the finer the alternation, the
// more alike the moments both sides see. A third side makes the same reads
// with a time-out set, which bounds every receive by the exchange's deadline
// (a readiness wait before each receive call); setting and clearing the
// time-out lies outside its timed part.
constexpr int exchange_timeout_ms = 1000;

void BM_pair_exchange(benchmark::State &st) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    constexpr int batch = 2;
    PairSpec p{"pair/exchange", {round_trip_side(batch),
                                 {"lib",
                                  [](Measure &m) {
                                      m.amount = batch;
                                      return reg_reads(batch);
                                  }},
                                 {"lib_timeout", [](Measure &m) {
                                      m.amount = batch;
                                      hvx_set_timeout(exchange_timeout_ms);
                                      const auto t0 = Clock::now();
                                      const bool ok = reg_reads(batch);
                                      m.seconds = since(t0);
                                      hvx_set_timeout(0);
                                      return ok;
                                  }}}};
    run_pair(st, p);
}

// A 1-frame capture run against as many round trips as it made exchanges
// (the floor repeats the count of the previous run).
void BM_pair_capture(benchmark::State &st) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    hvx_adc_testmode(1, 0);
    int last = 20;
    std::uint64_t sends = 0, requests = 0;
    PairSpec p{"pair/capture",
               {{"floor",
                 [&](Measure &m) {
                     m.amount = last;
                     const int fd = floor_link(floor::Kind::round_trip);
                     return fd >= 0 && round_trips(fd, last);
                 }},
                {"lib", [&](Measure &m) {
                     tap::begin();
                     const capture_info rec = hvx_capture_execute(0xF, 1024, 0, 1);
                     const tap::Counts c = tap::end();
                     if (c.requests) last = int(c.requests);
                     requests += c.requests;
                     sends += c.sends;
                     m.amount = double(c.requests);
                     return rec.status == RUN_OK && c.requests > 0;
                 }}}};
    run_pair(st, p);
    st.counters["sends_per_request"] = requests ? double(sends) / double(requests) : 0;
}

// hvx_mem_read of `size` bytes against one bulk reply of the same size.
void BM_pair_mem_read(benchmark::State &st, std::size_t size) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    capture_info run;
    if (!waveform_run(frames_covering(size), run)) return fail(st, "the run that fills the memory failed");
    auto &buf = bulk_buffer();
    PairSpec p{"pair/mem_read/" + std::to_string(size),
               {bulk_side(size), {"lib", [&](Measure &m) {
                                      m.amount = double(size);
                                      return hvx_mem_read(0, unsigned(size), buf.data()) == int(size);
                                  }}}};
    p.check = [&](int side) { return side == 0 || memory_matches(run, buf.data(), size); };
    run_pair(st, p);
}

// Large reads: one hvx_mem_read of the bulk size against the same bytes in
// pieces of bulk/256, bulk/64 and bulk/16 (1, 4 and 16 MiB at full size).
void BM_pair_split(benchmark::State &st) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    const std::size_t size = sizes().bulk_bytes;
    capture_info run;
    if (!waveform_run(frames_covering(size), run)) return fail(st, "the run that fills the memory failed");
    auto &buf = bulk_buffer();
    auto side = [&](const char *name, std::size_t piece) {
        return Side{name, [&buf, size, piece](Measure &m) {
                        m.amount = double(size);
                        return mem_read(buf.data(), size, piece);
                    }};
    };
    PairSpec p{"pair/split",
               {side("one", size), side("piece256", size / 256), side("piece64", size / 64),
                side("piece16", size / 16)}};
    p.check = [&](int) { return memory_matches(run, buf.data(), size); };
    run_pair(st, p);
}

// The read-out of every channel of a run of `frames` frames: the bulk floor
// of the same byte count, hvx_capture_readout, hvx_capture_datacopy channel
// by channel, and at the full size the gather floor (one table read of the
// run's blocks, gathered by the floor server into one reply).
void BM_pair_readout(benchmark::State &st, int frames) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    capture_info run;
    if (!waveform_run(frames, run)) return fail(st, "read-out run failed");
    const Sizes &z = sizes();
    const std::size_t per_channel = std::size_t(run.count) * std::size_t(run.length) * 2;
    const std::size_t total = per_channel * std::size_t(run.chnum);
    auto &out = readout_buffer();
    auto &copy = datacopy_buffer();
    std::vector<void *> ptrs;
    for (int ch = 0; ch < run.chnum; ++ch) ptrs.push_back(out.data() + std::size_t(ch) * per_channel);
    PairSpec p{"pair/readout/" + std::to_string(frames),
               {bulk_side(total),
                {"readout",
                 [&](Measure &m) {
                     m.amount = double(total);
                     return hvx_capture_readout(&run, ptrs.data(), int(ptrs.size())) == int(total);
                 }},
                {"datacopy", [&](Measure &m) {
                     m.amount = double(total);
                     for (int ch = 1; ch <= run.chnum; ++ch)
                         hvx_capture_datacopy(&run, ch, copy.data() + std::size_t(ch - 1) * per_channel);
                     return hvx_connection_ok() == 1;
                 }}}};
    static std::vector<std::uint8_t> gather_req;
    if (frames == z.readout_frames) {
        if (gather_req.empty()) gather_req = floor::frame_gather(z.readout_channels, z.readout_length, frames);
        p.sides.push_back({"gather", [&](Measure &m) {
                               m.amount = double(total);
                               const int fd = floor_link(floor::Kind::gather);
                               return fd >= 0 && floor::send_message(fd, gather_req.data(), gather_req.size()) &&
                                      floor::receive_all(fd, bulk_buffer().data(), total);
                           }});
    }
    p.check = [&](int side) {
        if (side == 1) return readout_matches(run, out.data());
        if (side == 2) return readout_matches(run, copy.data());
        return true;
    };
    run_pair(st, p);
}

// Event runs. The tap marks every request: the drain's time is the sum over
// its fetches from each fetch request to the library's next request (the
// walk, with every callback, lies between). The simulator's writing is timed
// apart: hvx-sim stores a run's records on the way to the next memory read,
// so just before the drain's first fetch the hook puts a 4-byte memory read
// of its own on the library's socket (between two of the library's
// exchanges, so the library never sees it) and times it; a simulator that
// writes at the requests of the run instead shows in the longest other
// exchange, which is added. The callback only counts, so the clock is read
// once per request, not once per event.
struct RunClock {
    bool open = false;
    bool fetch = false;
    bool stored = false;  // the store exchange has been made
    Clock::time_point last;
    double drain_s = 0, longest_other_s = 0, store_s = 0;
    std::vector<std::uint32_t> pieces;  // bytes asked for by each fetch
    std::uint64_t bytes = 0, events = 0, bad = 0;

    void close(Clock::time_point now) {
        if (!open) return;
        const double d = std::chrono::duration<double>(now - last).count();
        if (fetch) drain_s += d;
        else longest_other_s = std::max(longest_other_s, d);
        open = false;
    }
};

std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One 4-byte memory read on fd past the tap; false when it failed.
bool store_exchange(int fd) {
    std::uint8_t req[20], word[4];
    floor::frame_bulk(req, 1152, 4);
    if (tap::raw_send(fd, req, sizeof req, MSG_NOSIGNAL) != long(sizeof req)) return false;
    return floor::receive_all(fd, word, sizeof word);
}

void on_request(int fd, std::uint32_t command, const unsigned char *req, std::size_t len, void *user) {
    auto *c = static_cast<RunClock *>(user);
    Clock::time_point now = Clock::now();
    c->close(now);
    c->fetch = command == CMD_MEM_READ_TABLE || (command == CMD_MEM_READ && len >= 20 && le32(req + 8) == 8);
    if (c->fetch && !c->stored) {
        c->stored = true;
        if (!store_exchange(fd)) ++c->bad;
        const Clock::time_point after = Clock::now();
        c->store_s = std::chrono::duration<double>(after - now).count();
        now = after;
    }
    c->open = true;
    c->last = now;
    if (command == CMD_MEM_READ_TABLE) {
        std::uint64_t sum = 0;
        for (std::size_t at = 12; at + 8 <= len; at += 8) sum += le32(req + at + 4);
        c->pieces.push_back(std::uint32_t(sum));
    } else if (c->fetch) {
        c->pieces.push_back(le32(req + 16));
    }
}

void on_event(void *data, int bytes, void *user) {
    auto *c = static_cast<RunClock *>(user);
    const auto *w = static_cast<const std::uint8_t *>(data);
    if (bytes < 24 || (w[0] & 0x0F) != 1 || (w[1] & 0xFE) != 0) ++c->bad;
    c->bytes += std::uint64_t(bytes);
    ++c->events;
}

// One event run against its drain's own shape: the floor fetches, in bulk
// replies, as many pieces of the same sizes as the previous run's drain
// fetched, into a host buffer reused for the run.
void BM_pair_evcap(benchmark::State &st, int samples) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
    hvx_adc_testmode(0, 0);
    RunClock clock;
    double run_s = 0;
    auto lib_run = [&](Measure &m) {
        clock = RunClock{};
        tap::begin(on_request, &clock);
        const auto t0 = Clock::now();
        const capture_info rec = hvx_evcap_execute(0xF, samples, evcap_mode, on_event, &clock);
        const auto t1 = Clock::now();
        tap::end();
        clock.close(t1);
        run_s = std::chrono::duration<double>(t1 - t0).count();
        m.amount = double(clock.bytes);
        m.seconds = clock.drain_s;
        if (rec.status != RUN_OK || clock.bad) {
            std::fprintf(stderr, "hvx-bench: event run: status %d, %llu bad records or store exchanges\n", rec.status,
                         static_cast<unsigned long long>(clock.bad));
            return false;
        }
        return clock.events > 0 && clock.drain_s > 0;
    };
    Measure warm;  // one run first: the floor needs a shape before its first turn
    if (!lib_run(warm)) return fail(st, "event run failed");
    std::vector<std::uint32_t> shape = clock.pieces;
    std::vector<std::uint8_t> host;
    std::uint32_t at = 0;
    PairSpec p{"pair/evcap/" + std::to_string(samples),
               {{"floor",
                 [&](Measure &m) {
                     const int fd = floor_link(floor::Kind::bulk);
                     if (fd < 0) return false;
                     const std::size_t memory = sizes().bulk_bytes;
                     for (std::uint32_t n : shape) {
                         if (n > host.size()) touched(host, n);
                         if (at + std::size_t(n) > memory) at = 0;
                         if (!bulk(fd, at, n, host.data())) return false;
                         at += n;
                         m.amount += n;
                     }
                     return true;
                 }},
                {"lib", [&](Measure &m) {
                     if (!lib_run(m)) return false;
                     shape = clock.pieces;
                     return true;
                 }}}};
    p.extra_columns = {"run_s", "write_s", "events", "fetches"};
    p.extras = [&](std::vector<double> &row) {
        row.push_back(run_s);
        row.push_back(clock.store_s + clock.longest_other_s);
        row.push_back(double(clock.events));
        row.push_back(double(clock.pieces.size()));
    };
    // The floor's buffer is touched before anything is timed.
    std::size_t largest = 0;
    for (std::uint32_t n : shape) largest = std::max<std::size_t>(largest, n);
    touched(host, largest);
    run_pair(st, p);
}

// A request without a reply followed by a register read, with the library's
// TCP_NODELAY off or on, against one round trip.
void BM_pair_nodelay(benchmark::State &st, int on) {
    if (!library_open()) return fail(st, "no connection to hvx-sim");
#if defined(HVX_BENCH_HAVE_NODELAY)
    hvx_set_nodelay(on);
    if (!reopen()) return fail(st, "reconnect failed");
#endif
    PairSpec p{"pair/nodelay/" + std::to_string(on), {round_trip_side(1), {"lib", [](Measure &m) {
                                                                             m.amount = 1;
                                                                             return hvx_mca_stop() == 12 &&
                                                                                    hvx_reg_read(REG_FPGA_VERSION) !=
                                                                                            0xFFFFFFFFu;
                                                                         }}}};
    run_pair(st, p);
#if defined(HVX_BENCH_HAVE_NODELAY)
    if (on) {
        hvx_set_nodelay(0);
        if (!reopen()) return fail(st, "reconnect failed");
    }
#endif
}

// The busy-poll floor (both ends spinning), the blocking round trip, and,
// with a target, hvx_reg_read with busy-poll against an hvx-sim that spins:
// eight exchanges of each per iteration.
void BM_pair_busy_poll(benchmark::State &st) {
    constexpr int batch = 8;
    PairSpec p{"pair/busy_poll", {{"spin", [](Measure &m) {
                                       m.amount = batch;
                                       const int fd = floor_link(floor::Kind::spin);
                                       return fd >= 0 && round_trips(fd, batch, true);
                                   }},
                                  round_trip_side(batch)}};
#if defined(HVX_BENCH_HAVE_BUSY_POLL)
    if (!target.empty()) {
        if (!library_open()) return fail(st, "no connection to hvx-sim");
        p.sides.push_back({"lib", [](Measure &m) {
                               m.amount = batch;
                               for (int i = 0; i < batch; ++i)
                                   if (hvx_reg_read(REG_FPGA_VERSION) == 0xFFFFFFFFu) return false;
                               return true;
                           }});
    }
#endif
    run_pair(st, p);
}

// ---------------------------------------------------------------- registration

std::vector<std::size_t> mem_read_sizes() {
    std::vector<std::size_t> v;
    for (std::size_t s = 4096; s <= sizes().bulk_bytes; s *= 4) v.push_back(s);
    return v;
}

std::vector<int> readout_frames() {
    std::vector<int> v;
    for (int f = 1; f < sizes().readout_frames; f *= 4) v.push_back(f);
    v.push_back(sizes().readout_frames);
    return v;
}

void register_all() {
    using benchmark::RegisterBenchmark;
    auto pair = [](const std::string &name, auto fn) {
        return RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Unit(benchmark::kMicrosecond);
    };
    if (busy_us >= 0) {
        pair("pair/busy_poll", BM_pair_busy_poll);
        return;
    }
    if (target.empty()) {
        RegisterBenchmark("floor/round_trip", BM_floor_round_trip)->UseRealTime();
        RegisterBenchmark("floor/bulk", BM_floor_bulk)->UseRealTime()->Unit(benchmark::kMillisecond);
        return;
    }
    pair("pair/exchange", BM_pair_exchange);
    pair("pair/capture", BM_pair_capture);
    for (std::size_t s : mem_read_sizes())
        pair("pair/mem_read/" + std::to_string(s), [s](benchmark::State &st) { BM_pair_mem_read(st, s); });
    for (int f : readout_frames())
        pair("pair/readout/" + std::to_string(f), [f](benchmark::State &st) { BM_pair_readout(st, f); });
    pair("pair/split", BM_pair_split)->Unit(benchmark::kMillisecond);
    for (int samples : {64, 1024})
        pair("pair/evcap/" + std::to_string(samples), [samples](benchmark::State &st) { BM_pair_evcap(st, samples); })
                ->Unit(benchmark::kMillisecond);
    pair("pair/nodelay/0", [](benchmark::State &st) { BM_pair_nodelay(st, 0); });
#if defined(HVX_BENCH_HAVE_NODELAY)
    pair("pair/nodelay/1", [](benchmark::State &st) { BM_pair_nodelay(st, 1); });
#endif
}

// Takes this program's own flags out of argv before Google Benchmark sees it.
void take_flags(int &argc, char **argv) {
    if (const char *t = std::getenv("HVX_BENCH_TARGET")) target = t;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--target=", 9) == 0) target = a + 9;
        else if (std::strncmp(a, "--sim-pid=", 10) == 0) sim_pid = std::atol(a + 10);
        else if (std::strncmp(a, "--evcap-mode=", 13) == 0) evcap_mode = std::atoi(a + 13);
        else if (std::strncmp(a, "--pairs-out=", 12) == 0) pairs_out = a + 12;
        else if (std::strncmp(a, "--busy-poll-us=", 15) == 0) busy_us = std::max(0, std::atoi(a + 15));
        else argv[out++] = argv[i];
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
    floor_servers = floor::start_server_process(sizes().bulk_bytes, 1152 + sizes().readout_bytes(),
                                                busy_us >= 0 ? busy_us : 200);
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
#if defined(HVX_BENCH_HAVE_BUSY_POLL)
    benchmark::AddCustomContext("hvx_busy_poll", "library");
#endif
#if defined(HVX_BENCH_HAVE_NODELAY)
    benchmark::AddCustomContext("hvx_nodelay", "library");
#endif

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!target.empty()) hvx_close();
    floor::stop_server_process(floor_servers);
    if (!pairs_out.empty()) write_pairs(pairs_out);
    if (failures) std::fprintf(stderr, "hvx-bench: %d benchmark(s) failed\n", failures);
    return failures ? 1 : 0;
}
