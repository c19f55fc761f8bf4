// capture (waveform capture run and read-out) and evcap (event capture run).
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "interrupt.h"
#include "outfile.h"
#include "verbs.h"
#include "writers.h"

namespace hvx::cli {

namespace {

constexpr long long kMaskChannels = 32;       // channel masks are 32 bits wide
constexpr long long kWindowBytes = 0x20000000;  // capture memory window
constexpr long long kDataStart = 1152;          // first byte of a run's data

// ---------------------------------------------------------------- capture

struct CaptureOptions {
    std::string channels = "1";
    int length = 1024;
    int count = 1;
    int mode = 0;
    int timeout_ms = 0;
    std::vector<std::string> outs;
    std::string plot;
};

enum class Format { csv, npy, h5 };

struct Output {
    Format format;
    std::unique_ptr<OutFile> file;
    std::unique_ptr<OutFile> sidecar;  // .json beside a .npy
};

// Bytes of capture memory a run occupies: B blocks of 256 bytes per channel
// per frame, where B follows the capture length the library programs (doubled
// at 18-bit resolution, rounded up to a multiple of 4).
long long capture_bytes(long long length, long long count, long long channels, bool doubled) {
    long long words = doubled ? 2 * length : length;
    words = (words + 3) / 4 * 4;
    const long long blocks = (words + 127) / 128;
    return blocks * 256 * count * channels;
}

void check_fit(const CaptureOptions &o, size_t channels, bool doubled) {
    const long long need = capture_bytes(o.length, o.count, (long long)channels, doubled);
    if (kDataStart + need > kWindowBytes) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "--length/--count: %d frames of %d samples on %zu channels need %lld bytes of capture "
                      "memory; %lld are available",
                      o.count, o.length, channels, need, kWindowBytes - kDataStart);
        throw UsageError(buf);
    }
}

// The process callback of the capture run: ends a run whose connection is
// gone (every register read then shows the run bit set) and shows that the
// run is alive.
double g_run_started = 0, g_last_note = 0;
ProgressLine *g_run_row = nullptr;
void capture_poll() {
    if (link_lost()) {
        hvx_capture_abort();
        return;
    }
    const double now = now_seconds();
    if (now - g_last_note >= 1.0) {
        g_last_note = now;
        char text[80];
        std::snprintf(text, sizeof text, "capture: waiting for the run to end, %.0f s", now - g_run_started);
        if (g_run_row) g_run_row->update(text);
    }
}

// Capture length in 16-bit words as the library programs it: doubled at
// 18-bit resolution, rounded up to a multiple of 4.
unsigned programmed_length(int length, int resolution) {
    unsigned words = unsigned(length);
    if (resolution == 3) words *= 2;
    return (words + 3) / 4 * 4;
}

// Another client may program and start a run of its own on the same board
// while this one runs or is read out; the memory then holds its frames, not
// this run's. The registers this run programmed tell: another client's run
// leaves its own length, mask or count there, or is still going.
void check_not_reprogrammed(const capture_info &rec) {
    const unsigned length = hvx_reg_read(REG_CAP_LENGTH), mask = hvx_reg_read(REG_CH_MASK),
                   count = hvx_reg_read(REG_CAP_COUNT), ctrl = hvx_reg_read(REG_CAP_CTRL);
    check_link("reading back the capture registers");
    if (length != programmed_length(rec.length, adc_settings.resolution) || mask != rec.mask ||
        count != unsigned(rec.count) || (ctrl & 1u))
        throw BoardError("the board was reprogrammed by another client during the run; no files written");
}

// One reason line for the outputs that could not be written.
std::string join_failures(const std::vector<std::string> &failed, size_t total) {
    std::string text;
    for (const auto &f : failed) text += (text.empty() ? "" : "; ") + f;
    if (failed.size() < total) text += "; the other outputs were written";
    return text;
}

int run_capture(const CaptureOptions &o) {
    const auto channels = parse_channels(o.channels, kMaskChannels);
    if (o.mode != 0 && o.mode != 1 && o.mode != 3) throw UsageError("--mode: expected 0, 1 or 3");
    check_fit(o, channels.size(), false);

    // Every output path is checked (and its temporary file created) before
    // the board is touched.
    std::vector<Output> outputs;
    for (const auto &path : o.outs) {
        const std::string ext = extension_of(path);
        Output out;
        if (ext == ".csv") out.format = Format::csv;
        else if (ext == ".npy") out.format = Format::npy;
        else if (ext == ".h5" || ext == ".hdf5") out.format = Format::h5;
        else throw UsageError("--out " + path + ": unknown extension (use .csv, .npy or .h5)");
        if (out.format == Format::h5 && !have_hdf5())
            throw UsageError("--out " + path + ": this hvx was built without HDF5 support (use .csv or .npy)");
        out.file = std::make_unique<OutFile>(path);
        if (out.format == Format::npy) out.sidecar = std::make_unique<OutFile>(replace_extension(path, ".json"));
        outputs.push_back(std::move(out));
    }
    std::unique_ptr<OutFile> plot;
    if (!o.plot.empty()) {
        if (extension_of(o.plot) != ".svg") throw UsageError("--plot " + o.plot + ": the plot is an .svg file");
        plot = std::make_unique<OutFile>(o.plot);
    }

    connect_board();
    check_channels_on_board(channels);
    (void)hvx_adc_getfreq();  // reload: the resolution decides the memory a run takes
    check_link("reading the ADC settings");
    check_fit(o, channels.size(), adc_settings.resolution == 3);

    Waveforms w;
    w.target = globals().target;
    w.channels = channels;
    hvx_capture_timeout(o.timeout_ms);
    hvx_regist_process_thread(capture_poll);
    double t_run = 0, t_read = 0;
    // Ctrl+C from here to the end stops the run on the board (through the
    // library's interrupt flag) or, later, drops the files: none is left
    // half-written by an interrupted program.
    InterruptScope ctrl_c;
    g_run_started = g_last_note = now_seconds();
    const double t0 = now_seconds();
    {
        ProgressLine row;
        g_run_row = &row;
        w.rec = hvx_capture_execute(channel_mask(channels), o.length, o.mode, o.count);
        g_run_row = nullptr;
    }
    t_run = now_seconds() - t0;
    const bool interrupted = InterruptScope::pressed();
    hvx_regist_process_thread(nullptr);
    check_link("the capture run");
    w.frames = w.rec.count;
    w.samples = w.rec.length;

    auto summary = [&](long long bytes) {
        std::printf("capture: %s, %d frame%s, %zu channel%s (%s), %d samples, run %.3f s, read-out %lld bytes in "
                    "%.3f s (%.1f MB/s)\n",
                    run_status_name(w.rec.status), w.frames, w.frames == 1 ? "" : "s", channels.size(),
                    channels.size() == 1 ? "" : "s", format_channels(channels).c_str(), w.samples, t_run, bytes,
                    t_read, t_read > 0 ? double(bytes) / t_read / 1e6 : 0.0);
        std::fflush(stdout);
    };
    if (interrupted) {
        summary(0);
        throw BoardError(std::string("capture interrupted by ") + InterruptScope::what() + "; no files written");
    }
    if (w.rec.status != RUN_OK) {
        summary(0);
        throw BoardError(std::string("capture run ended with ") + run_status_name(w.rec.status) +
                         "; no files written");
    }
    check_not_reprogrammed(w.rec);

    const size_t per_channel = size_t(w.frames) * size_t(w.samples);
    w.data.assign(per_channel * channels.size(), 0);
    const double t1 = now_seconds();
    for (size_t ci = 0; ci < channels.size(); ++ci) {
        hvx_capture_datacopy(&w.rec, channels[ci], w.data.data() + ci * per_channel);
        check_link("the read-out");
    }
    t_read = now_seconds() - t1;
    const long long bytes = (long long)(w.data.size() * 2);
    if (InterruptScope::pressed())
        throw BoardError(std::string("capture interrupted by ") + InterruptScope::what() +
                         " during the read-out; no files written");
    // The frames read are this run's only if nobody started another since.
    check_not_reprogrammed(w.rec);

    // Each output stands or falls alone: one that cannot be written (a full
    // disk) does not take the others with it.
    std::vector<std::string> failed;
    auto keep = [&](OutFile &f, const std::function<void()> &write) {
        try {
            write();
            f.commit();
            progress("wrote %s\n", shown(f.path(), 200).c_str());
        } catch (const BoardError &e) {
            f.discard();
            failed.push_back(e.what());
        }
    };
    for (auto &out : outputs) {
        switch (out.format) {
        case Format::csv: keep(*out.file, [&] { write_csv(*out.file, w); }); break;
        case Format::npy:
            keep(*out.file, [&] { write_npy(*out.file, w); });
            keep(*out.sidecar, [&] { write_json(*out.sidecar, run_record_json(w)); });
            break;
        case Format::h5: keep(*out.file, [&] { write_h5(*out.file, w); }); break;
        }
    }
    if (plot) keep(*plot, [&] { write_svg(*plot, w); });
    summary(bytes);
    size_t total = plot ? 1 : 0;
    for (const auto &out : outputs) total += out.sidecar ? 2 : 1;
    if (!failed.empty()) throw BoardError(join_failures(failed, total));
    return EXIT_OK;
}

// ---------------------------------------------------------------- evcap

struct EvcapOptions {
    std::string channels = "1";
    int mode = 4;
    int length = 64;
    double duration = 0;
    std::string out, csv;
};

// What the event callback sees; counters are read by the progress thread.
struct EvcapState {
    OutFile *out = nullptr;
    OutFile *csv = nullptr;
    std::atomic<long long> events{0};
    std::atomic<long long> bytes{0};
    long long short_records = 0;
};

unsigned le16(const unsigned char *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// Runs inside the library's drain: the record is only valid during the call.
void on_event(void *data, int bytes, void *user) {
    auto *st = static_cast<EvcapState *>(user);
    if (!data || bytes < 24) {
        ++st->short_records;
        return;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    if (st->out) st->out->write(p, size_t(bytes));
    if (st->csv) {
        unsigned w[12];
        for (int i = 0; i < 12; ++i) w[i] = le16(p + 2 * i);
        const unsigned long long ts = (unsigned long long)w[2] | (unsigned long long)w[3] << 16 |
                                      (unsigned long long)w[4] << 32;
        st->csv->print("%lld,%u,%llu,%u,%u,%u,%u,%u,%u,%u,%u,%u\n", st->events.load(), ((w[0] >> 4) & 0x1F) + 1,
                       ts, w[1], w[0], w[5], w[6], w[7], w[8], w[9], w[10], w[11]);
    }
    st->events.fetch_add(1);
    st->bytes.fetch_add(bytes);
}

// Prints the progress line about once a second and ends the run at
// --duration by raising the library's interrupt flag (safe from any thread
// or handler: the run then stops, drains and ends normally).
class ProgressThread {
public:
    ProgressThread(EvcapState &st, double duration) : st_(st), duration_(duration) {
        t0_ = now_seconds();
        thread_ = std::thread([this] { loop(); });
    }
    ~ProgressThread() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopped_) return;
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        line(true);
    }
    bool duration_reached() const { return reached_; }
    double elapsed() const { return now_seconds() - t0_; }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stopped_) {
            cv_.wait_for(lock, std::chrono::milliseconds(duration_ > 0 && duration_ < 1 ? 50 : 250));
            if (stopped_) break;
            const double t = elapsed();
            if (duration_ > 0 && t >= duration_ && !reached_) {
                reached_ = true;
                // The tool says itself that --duration ended the run.
                drop_ctrl_c_note(true);
                hvx_interrupt();
            }
            if (t - last_ >= 1.0) {
                last_ = t;
                line(false);
            }
        }
    }
    void line(bool final) {
        const double t = elapsed();
        const long long n = st_.events.load(), b = st_.bytes.load();
        char buf[160];
        std::snprintf(buf, sizeof buf, "evcap: %.1f s, %lld events, %.0f events/s, %.2f MB", t, n,
                      t > 0 ? double(n) / t : 0.0, double(b) / 1e6);
        row_.update(buf);
        if (final) row_.finish();
    }

    EvcapState &st_;
    double duration_;
    ProgressLine row_;
    double t0_ = 0, last_ = 0;
    std::atomic<bool> reached_{false};
    bool stopped_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

int run_evcap(const EvcapOptions &o) {
    const auto channels = parse_channels(o.channels, kMaskChannels);
    if (o.mode != 4 && o.mode != 5) throw UsageError("--mode: event capture runs in mode 4 or 5");
    if (!std::isfinite(o.duration) || o.duration < 0)
        throw UsageError("--duration: expected a finite number of seconds, 0 or more");
    std::unique_ptr<OutFile> out, csv;
    if (!o.out.empty()) out = std::make_unique<OutFile>(o.out);
    if (!o.csv.empty()) {
        if (extension_of(o.csv) != ".csv") throw UsageError("--csv " + o.csv + ": the event table is a .csv file");
        csv = std::make_unique<OutFile>(o.csv);
    }

    connect_board();
    check_channels_on_board(channels);

    EvcapState st;
    st.out = out.get();
    st.csv = csv.get();
    if (csv) csv->print("index,channel,timestamp,samples,tag,word5,word6,word7,word8,word9,word10,word11\n");
    capture_info rec{};
    bool interrupted = false, reached = false;
    double seconds = 0;
    // Ctrl+C ends the run cleanly; once it has ended, a Ctrl+C no longer
    // interrupts the writing of what was received.
    InterruptScope ctrl_c;
    {
        ProgressThread progress_line(st, o.duration);
        rec = hvx_evcap_execute(channel_mask(channels), o.length, o.mode, on_event, &st);
        seconds = progress_line.elapsed();
        progress_line.stop();
        interrupted = InterruptScope::pressed();
        reached = progress_line.duration_reached();
    }
    std::fflush(stdout);
    if (interrupted) progress("evcap: %s: the run was stopped and drained\n", InterruptScope::what());
    else if (reached) progress("evcap: --duration reached: the run was stopped and drained\n");

    // Everything received is kept, also when the run ended badly; a refused
    // run (another one in progress) delivered nothing, and after a lost
    // connection the last records may be incomplete, so nothing is kept.
    // Each file stands or falls alone.
    const bool lost = link_lost();
    std::vector<std::string> failed;
    size_t total = 0;
    for (OutFile *f : {out.get(), csv.get()}) {
        if (!f) continue;
        ++total;
        if (rec.status == RUN_BUSY || lost) {
            f->discard();
            continue;
        }
        try {
            f->commit();
            progress("wrote %s\n", shown(f->path(), 200).c_str());
        } catch (const BoardError &e) {
            failed.push_back(e.what());
        }
    }
    // Counts read over a lost connection are not the board's.
    check_link("the event capture run; no files written");
    const long long n = st.events.load(), b = st.bytes.load();
    std::printf("evcap: %s, %lld events (board counted %d), %zu channel%s (%s), %.3f s, %lld bytes moved "
                "(%.2f MB/s)\n",
                run_status_name(rec.status), n, rec.evnum, channels.size(), channels.size() == 1 ? "" : "s",
                format_channels(channels).c_str(), seconds, b, seconds > 0 ? double(b) / seconds / 1e6 : 0.0);
    std::fflush(stdout);
    if (!failed.empty()) throw BoardError(join_failures(failed, total));
    if (st.short_records) throw BoardError("evcap: the library delivered records shorter than a header");
    switch (rec.status) {
    case RUN_OK: return EXIT_OK;
    case RUN_CORRUPTED: throw BoardError("evcap: the board delivered corrupted event records (RUN_CORRUPTED)");
    case RUN_BUSY: throw BoardError("evcap: another run is in progress on the board (RUN_BUSY)");
    default: throw BoardError(std::string("evcap: the run ended with ") + run_status_name(rec.status));
    }
}

}  // namespace

void add_capture_verbs(CLI::App &app, Action &run) {
    {
        auto *sub = app.add_subcommand("capture", "Waveform capture run and read-out of every enabled channel");
        auto o = std::make_shared<CaptureOptions>();
        sub->add_option("--channels", o->channels, "Channel list, e.g. 1,2,5-8 (1-32)")->capture_default_str();
        sub->add_option("--length", o->length, "Samples per channel per frame")
            ->capture_default_str()
            ->check(CLI::Range(1, 0x10000000));
        sub->add_option("--count", o->count, "Frames")->capture_default_str()->check(CLI::Range(1, 0x10000000));
        sub->add_option("--mode", o->mode, "Capture mode: 0, 1 or 3")->capture_default_str();
        sub->add_option("--timeout", o->timeout_ms, "Capture timeout in ms (0: none)")
            ->capture_default_str()
            ->check(CLI::Range(0, 0x7FFFFFFF));
        sub->add_option("--out", o->outs, "Output file by extension: .csv, .npy (+ .json sidecar), .h5; repeatable");
        sub->add_option("--plot", o->plot, "SVG plot of the frames per channel");
        on_selected(sub, run, [o] { return run_capture(*o); });
    }
    {
        auto *sub = app.add_subcommand("evcap", "Event capture run with live progress; Ctrl+C ends it cleanly");
        auto o = std::make_shared<EvcapOptions>();
        sub->add_option("--channels", o->channels, "Channel list, e.g. 1,2,5-8 (1-32)")->capture_default_str();
        sub->add_option("--mode", o->mode, "Event capture mode: 4 or 5")->capture_default_str();
        sub->add_option("--length", o->length,
                        "Samples per event; in mode 4 also the run's length in seconds on the board")
            ->capture_default_str()
            ->check(CLI::Range(1, 65535));
        sub->add_option("--duration", o->duration, "End the run after this many seconds (0: the board ends it)")
            ->capture_default_str();
        sub->add_option("--out", o->out, "Binary file: the event records as delivered, concatenated");
        sub->add_option("--csv", o->csv, "CSV table: one row per event");
        on_selected(sub, run, [o] { return run_evcap(*o); });
    }
}

}  // namespace hvx::cli
