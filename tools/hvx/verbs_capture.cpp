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

#include <hvx_layout.h>

#include "common.h"
#include "interrupt.h"
#include "outfile.h"
#include "report.h"
#include "run_file.h"
#include "svg_plot.h"
#include "verbs.h"
#include "writers.h"

namespace hvx::cli {

namespace {

constexpr long long window_bytes = 0x20000000;  // capture memory window
constexpr long long data_start = 1152;          // first byte of a run's data

// ---------------------------------------------------------------- capture

struct CaptureOptions {
    std::string channels = "1";
    int length = 1024;
    int count = 1;
    int mode = 0;
    int timeout_ms = 0;
    std::vector<std::string> outs;
    std::string plot;
    bool discard = false;
    bool volts = false;
};

enum class Format { csv, npy, h5 };

// Owns the files of one --out path. The sidecar stays null except for .npy, and the commit loop
// relies on that to know whether there is a second file.
struct Output {
    Format format;
    std::unique_ptr<OutFile> file;
    std::unique_ptr<OutFile> sidecar;  // .json beside a .npy
};

// The run's footprint in capture memory, from the layout the library and the
// simulator share (16-bit words at every resolution).
void check_fit(const CaptureOptions &o, size_t channels) {
    const uint64_t need = hvx_layout_run_bytes((int64_t)channels, o.length, o.count, 16);
    if (need > (uint64_t)(window_bytes - data_start)) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "--length/--count: %d frames of %d samples on %u channels need %llu bytes of capture "
                      "memory; %lld are available",
                      o.count, o.length, (unsigned)channels, (unsigned long long)need,
                      window_bytes - data_start);
        throw UsageError(buf);
    }
}

// The frames a stopped run completed, from the board's write address
// (REG_CAP_ADDR reads the address after the last frame stored): frames lie
// one after another from the start address, each taking B blocks of 256
// bytes per channel. -1 when the address says nothing about this run.
int completed_frames(const capture_info &rec, unsigned write_address) {
    const long long start = 0x20000000LL + data_start;
    const long long frame_bytes = 256LL * ((rec.length + 127) / 128) * rec.chnum;
    const long long stored = (long long)write_address - start;
    if (frame_bytes <= 0 || stored < 0 || stored > frame_bytes * rec.count) return -1;
    return int(stored / frame_bytes);
}

// The process callback of the capture run: ends a run whose connection is
// gone (every register read then shows the run bit set) and shows that the
// run is alive.
double run_started = 0, last_note = 0;
ProgressLine *run_row = nullptr;
void capture_poll() {
    if (link_lost()) {
        hvx_capture_abort();
        return;
    }
    const double now = now_seconds();
    if (now - last_note >= 1.0) {
        last_note = now;
        char text[80];
        std::snprintf(text, sizeof text, "capture: waiting for the run to end, %.0f s", now - run_started);
        if (run_row) run_row->update(text);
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
    const auto channels = parse_channels(o.channels, 0);
    for (int c : channels)
        if (c > mask_channels)
            throw UsageError("--channels: channel " + std::to_string(c) +
                             ": a run's channel mask holds channels 1-32");
    if (o.mode != 0 && o.mode != 1 && o.mode != 3) throw UsageError("--mode: expected 0, 1 or 3");
    if (o.outs.empty() && !o.discard)
        throw UsageError("capture: no --out given, the frames would be thrown away (give --out FILE, or "
                         "--discard to run without keeping them)");
    if (!o.outs.empty() && o.discard) throw UsageError("--discard and --out: give one of them");
    check_fit(o, channels.size());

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
    check_fit(o, channels.size());
    // What the outputs carry to repeat the run, read while the link is whole.
    RunSetup run;
    run.kind = RunKind::capture;
    run.channels = format_channels(channels);
    run.length = o.length;
    run.count = o.count;
    run.mode = o.mode;
    run.timeout_ms = o.timeout_ms;
    run.files = o.outs;
    run.plot = o.plot;
    run.zoom = plot_options().zoom;
    read_run_setup(run);

    Waveforms w;
    w.target = globals().target;
    w.channels = channels;
    w.volts = o.volts;
    w.frames_requested = o.count;
    w.setup = board_setup_json();
    w.setup_toml = board_setup_toml();
    if (plot_options().metadata.empty()) plot_options().metadata = w.setup_toml;
    hvx_capture_timeout(o.timeout_ms);
    hvx_regist_process_thread(capture_poll);
    double t_run = 0, t_read = 0;
    // Ctrl+C stops the run on the board (through the library's interrupt
    // flag); what the board completed is still read out and written.
    InterruptScope ctrl_c;
    run_started = last_note = now_seconds();
    const double t0 = now_seconds();
    {
        ProgressLine row;
        run_row = &row;
        w.rec = hvx_capture_execute(channel_mask(channels), o.length, o.mode, o.count);
        run_row = nullptr;
    }
    t_run = now_seconds() - t0;
    const bool interrupted = InterruptScope::pressed();
    hvx_regist_process_thread(nullptr);
    // Nothing read over a lost connection is shown or kept.
    check_link("the capture run");
    w.samples = w.rec.length;
    w.format = SampleFormat::of(w.rec.bits, w.rec.sampling_mhz);

    // How the run ended, as the outputs report it. A signal (Ctrl+C, SIGTERM,
    // SIGHUP) ends the run through the library's interrupt flag, after which
    // the library reports the end it saw (RUN_OK); the outputs say it was
    // aborted.
    bool stopped = false;
    if (interrupted && w.rec.status != RUN_BUSY) {
        w.ended_by = InterruptScope::what();
        if (w.rec.status == RUN_OK) w.rec.status = RUN_ABORTED;
        stopped = true;
    } else if (w.rec.status == RUN_TIMEOUT) {
        w.ended_by = "--timeout";
        stopped = true;
    } else if (w.rec.status == RUN_ABORTED) {
        w.ended_by = "abort";
        stopped = true;
    }
    w.frames = w.rec.status == RUN_BUSY ? 0 : w.rec.count;
    if (stopped) {
        const unsigned addr = hvx_reg_read(REG_CAP_ADDR);
        check_link("reading the write address");
        const int done = completed_frames(w.rec, addr);
        if (done >= 0) w.frames = done;
        else w.frames_known = false;  // the board cannot tell: read them all, say so
    }
    // The memory holds this run's frames only if nobody reprogrammed the board.
    if (w.frames > 0) check_not_reprogrammed(w.rec);

    long long bytes = 0;
    if (w.frames > 0) {
        const size_t per_channel = size_t(w.frames) * size_t(w.samples);
        w.data.assign(per_channel * channels.size(), 0);
        std::vector<void *> buffers;
        for (size_t ci = 0; ci < channels.size(); ++ci) buffers.push_back(w.data.data() + ci * per_channel);
        capture_info part = w.rec;
        part.count = w.frames;  // frames lie in order: the first k are where a k-frame run puts them
        const double t1 = now_seconds();
        const int got = hvx_capture_readout(&part, buffers.data(), int(buffers.size()));
        t_read = now_seconds() - t1;
        check_link("the read-out");
        if (got < 0) throw BoardError("the read-out failed; no files written");
        bytes = got;
        if (InterruptScope::pressed() && !interrupted)
            throw BoardError(std::string("capture interrupted by ") + InterruptScope::what() +
                             " during the read-out; no files written");
        // The frames read are this run's only if nobody started another since.
        check_not_reprogrammed(w.rec);
    }

    const char *status = run_status_name(w.rec.status);
    auto summary = [&] {
        if (json_mode()) {
            auto j = run_record_json(w);
            j["run_seconds"] = t_run;
            j["readout_bytes"] = bytes;
            j["readout_seconds"] = t_read;
            auto files = nlohmann::ordered_json::array();
            for (auto &out : outputs) {
                if (out.file->committed()) files.push_back(out.file->path());
                if (out.sidecar && out.sidecar->committed()) files.push_back(out.sidecar->path());
            }
            if (plot && plot->committed()) files.push_back(plot->path());
            j["files"] = files;
            emit_json(j);
            return;
        }
        std::printf("capture: %s, %d of %d frame%s saved%s, %zu channel%s (%s), %d samples, run %.3f s, read-out "
                    "%lld bytes in %.3f s (%.1f MB/s)\n",
                    status, w.frames, w.frames_requested, w.frames_requested == 1 ? "" : "s",
                    w.frames_known ? "" : " (completion unknown)", channels.size(), channels.size() == 1 ? "" : "s",
                    format_channels(channels).c_str(), w.samples, t_run, bytes, t_read,
                    t_read > 0 ? double(bytes) / t_read / 1e6 : 0.0);
        std::fflush(stdout);
    };

    // Each output stands or falls alone: one that cannot be written (a full
    // disk) does not take the others with it.
    std::vector<std::string> failed;
    size_t total = 0;
    auto keep = [&](OutFile &f, const std::function<void()> &write) {
        ++total;
        try {
            write();
            f.commit();
            progress("wrote %s\n", shown(f.path(), 200).c_str());
        } catch (const BoardError &e) {
            f.discard();
            failed.push_back(e.what());
        }
    };
    const bool save = w.frames > 0 && !o.discard;
    if (save) {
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
    }
    if (plot && w.frames > 0) keep(*plot, [&] { write_svg(*plot, w); });
    summary();
    if (!failed.empty()) throw BoardError(join_failures(failed, total));
    if (w.rec.status == RUN_BUSY) throw BoardError("capture: another run is in progress on the board (RUN_BUSY)");
    if (w.rec.status == RUN_ERROR)
        throw BoardError(std::string("capture run ended with RUN_ERROR (the board's error bit); ") +
                         (save ? std::to_string(w.frames) + " frames saved with that status" : "no files written"));
    if (stopped) {
        const std::string why = interrupted                 ? std::string("capture interrupted by ") + w.ended_by
                                : w.ended_by == "--timeout" ? "capture run ended at --timeout (RUN_TIMEOUT)"
                                                            : std::string("capture run ended with ") + status;
        if (w.frames == 0) throw BoardError(why + "; no frame was complete, no files written");
        progress("%s; %d of %d frames %s\n", why.c_str(), w.frames, w.frames_requested,
                 o.discard ? "completed" : w.frames_known ? "saved" : "saved (the board did not report how many "
                                                                      "were complete: all were read)");
    }
    return exit_ok;
}

// ---------------------------------------------------------------- evcap

struct EvcapOptions {
    std::string channels = "1";
    int mode = 4;
    int samples = 64;
    double duration = 0;
    long long events = 0;
    std::vector<std::string> outs;
    std::string csv;
};

// What the event callback sees; counters are read by the progress thread.
struct EvcapState {
    std::vector<std::unique_ptr<EventWriter>> *writers = nullptr;
    long long limit = 0;  // --events: stop after this many (0: no limit)
    std::atomic<long long> events{0};
    std::atomic<long long> bytes{0};
    std::atomic<long long> per_channel[max_board_channels + 1] = {};
    std::atomic<double> last_event_at{0};
    long long beyond_limit = 0;  // delivered by the final drain after --events was reached
    long long short_records = 0;
};

// Runs inside the library's drain: the record is only valid during the call.
void on_event(void *data, int bytes, void *user) {
    auto *st = static_cast<EvcapState *>(user);
    if (!data || bytes < 24) {
        ++st->short_records;
        return;
    }
    const long long n = st->events.load();
    if (st->limit > 0 && n >= st->limit) {
        ++st->beyond_limit;
        return;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    const EventHeader h = EventHeader::decode(p, std::uint64_t(n));
    for (auto &w : *st->writers) w->add(h, p, bytes);
    if (h.channel <= unsigned(max_board_channels)) st->per_channel[h.channel].fetch_add(1);
    st->bytes.fetch_add(bytes);
    st->last_event_at.store(now_seconds());
    st->events.fetch_add(1);
    // The library's interrupt flag stops the run; the drain then goes on and
    // the final drain follows, whose records past the limit are not kept.
    // The tool says itself that --events ended the run.
    if (st->limit > 0 && n + 1 == st->limit) {
        drop_ctrl_c_note(true);
        hvx_interrupt();
    }
}

// Prints the progress line after each drain of the library (about once a
// second: a drain is over once records stop arriving for a moment), with
// the rates of that drain interval, per channel, and ends the run at
// --duration by raising the library's interrupt flag (safe from any thread:
// the run then stops, drains and ends normally).
class ProgressThread {
public:
    ProgressThread(EvcapState &st, const std::vector<int> &channels, double duration)
        : st_(st), channels_(channels), duration_(duration) {
        t0_ = now_seconds();
        mark_t_ = t0_;
        mark_.assign(channels_.size(), 0);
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
        line(true, now_seconds());
    }
    bool duration_reached() const { return reached_; }
    double elapsed() const { return now_seconds() - t0_; }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stopped_) {
            cv_.wait_for(lock, std::chrono::milliseconds(50));
            if (stopped_) break;
            const double now = now_seconds(), t = now - t0_;
            if (duration_ > 0 && t >= duration_ && !reached_) {
                reached_ = true;
                // The tool says itself that --duration ended the run.
                drop_ctrl_c_note(true);
                hvx_interrupt();
            }
            const long long n = st_.events.load();
            const double last = st_.last_event_at.load();
            // A drain has delivered and finished, or a quiet second passed.
            if ((n != mark_events_ && now - last >= 0.05) || now - mark_t_ >= 1.5)
                line(false, n != mark_events_ ? last : now);
        }
    }
    void line(bool final, double at) {
        const long long n = st_.events.load(), b = st_.bytes.load();
        const double dt = at - mark_t_;
        std::string rates;
        for (size_t i = 0; i < channels_.size(); ++i) {
            const long long c = st_.per_channel[channels_[i]].load();
            if (i < 8) {
                char r[40];
                std::snprintf(r, sizeof r, "%sch%d %.0f/s", i ? " " : "", channels_[i],
                              dt > 0 ? double(c - mark_[i]) / dt : 0.0);
                rates += r;
            } else if (i == 8) {
                rates += " ...";
            }
            mark_[i] = c;
        }
        char buf[640];
        std::snprintf(buf, sizeof buf, "evcap: %.1f s, %lld events, %.0f events/s (%s), %.2f MB/s, %.2f MB",
                      at - t0_, n, dt > 0 ? double(n - mark_events_) / dt : 0.0, rates.c_str(),
                      dt > 0 ? double(b - mark_bytes_) / dt / 1e6 : 0.0, double(b) / 1e6);
        mark_events_ = n;
        mark_bytes_ = b;
        mark_t_ = at;
        // The last line is drawn again on a terminal only (elsewhere each
        // drain's line already stands), and only after one was shown.
        if (!final) {
            row_.update(buf);
            printed_ = true;
        } else {
            if (printed_ && row_.on_terminal()) row_.update(buf);
            row_.finish();
        }
    }

    EvcapState &st_;
    std::vector<int> channels_;
    double duration_;
    ProgressLine row_;
    bool printed_ = false;
    double t0_ = 0, mark_t_ = 0;
    long long mark_events_ = 0, mark_bytes_ = 0;
    std::vector<long long> mark_;
    std::atomic<bool> reached_{false};
    bool stopped_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

std::string format_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The sampling rate and resolution an event run will see: the capture
// reload's reading of REG_ADC_CONFIG (clock select 0 is 5 MHz at 18 bits).
SampleFormat event_format() {
    const unsigned w = hvx_reg_read(REG_ADC_CONFIG);
    const int res = int((w >> 27) & 3), select = int((w >> 8) & 3);
    const double clock = select == 0 ? (res == 3 ? 5 : 80) : select == 2 ? 125 : 100;
    return SampleFormat::of(resolution_bits(res), clock / double(((w >> 16) & 0xFF) + 1));
}

int run_evcap(const EvcapOptions &o) {
    const auto channels = parse_channels(o.channels, 0);
    for (int c : channels)
        if (c > mask_channels)
            throw UsageError("--channels: channel " + std::to_string(c) +
                             ": a run's channel mask holds channels 1-32");
    if (o.mode != 4 && o.mode != 5) throw UsageError("--mode: event capture runs in mode 4 or 5");
    if (!std::isfinite(o.duration) || o.duration < 0)
        throw UsageError("--duration: expected a finite number of seconds, 0 or more");
    if (o.events < 0) throw UsageError("--events: must not be negative");
    // The board takes one length argument: the payload samples, and in mode 4
    // also the run's length in seconds, in mode 5 the number of events.
    if (o.mode == 4 && o.duration > o.samples)
        throw UsageError("--duration " + format_number(o.duration) + ": in mode 4 the board ends the run after "
                         "--samples seconds (" + std::to_string(o.samples) + "); give --duration of at most " +
                         std::to_string(o.samples) + " s or more --samples");
    if (o.mode == 5 && o.events > o.samples)
        throw UsageError("--events " + std::to_string(o.events) + ": in mode 5 the board ends the run after "
                         "--samples events (" + std::to_string(o.samples) + "); give --events of at most " +
                         std::to_string(o.samples) + " or more --samples");
    std::vector<std::unique_ptr<EventWriter>> writers;
    std::vector<std::string> paths = o.outs;
    if (!o.csv.empty()) {
        if (extension_of(o.csv) != ".csv") throw UsageError("--csv " + o.csv + ": the event table is a .csv file");
        paths.push_back(o.csv);
    }
    for (const auto &p : paths) writers.push_back(make_event_writer(p));

    connect_board();
    check_channels_on_board(channels);
    const SampleFormat format = event_format();
    check_link("reading the ADC settings");

    nlohmann::ordered_json meta;
    meta["target"] = globals().target;
    meta["channels"] = channels;
    meta["mask"] = channel_mask(channels);
    meta["mode"] = o.mode;
    meta["samples"] = o.samples;
    meta["board_length"] = o.samples;
    meta["board_end"] = o.mode == 4 ? "after board_length seconds" : "after board_length events";
    meta["duration_s"] = o.duration;
    meta["events_limit"] = o.events;
    put_units(meta, format, false);
    RunSetup evrun;
    evrun.kind = RunKind::evcap;
    evrun.channels = format_channels(channels);
    evrun.length = o.samples;
    evrun.mode = o.mode;
    evrun.duration = o.duration;
    for (const auto &p : paths) {
        std::string &slot = extension_of(p) == ".csv" ? evrun.events_csv : evrun.events;
        if (slot.empty()) slot = p;
    }
    read_run_setup(evrun);
    meta["run_setup"] = board_setup_json();
    meta["run_file"] = board_setup_toml();
    for (auto &w : writers) w->begin(format, o.samples, meta);

    EvcapState st;
    st.writers = &writers;
    st.limit = o.events;
    capture_info rec{};
    bool interrupted = false, reached = false;
    double seconds = 0;
    // Ctrl+C ends the run cleanly; once it has ended, a Ctrl+C no longer
    // interrupts the writing of what was received.
    InterruptScope ctrl_c;
    {
        ProgressThread progress_line(st, channels, o.duration);
        rec = hvx_evcap_execute(channel_mask(channels), o.samples, o.mode, on_event, &st);
        seconds = progress_line.elapsed();
        progress_line.stop();
        interrupted = InterruptScope::pressed();
        reached = progress_line.duration_reached();
    }
    std::fflush(stdout);
    const long long n = st.events.load(), b = st.bytes.load();
    const bool limit_reached = o.events > 0 && n >= o.events;
    if (interrupted) progress("evcap: %s: the run was stopped and drained\n", InterruptScope::what());
    else if (limit_reached) progress("evcap: --events reached: the run was stopped and drained\n");
    else if (reached) progress("evcap: --duration reached: the run was stopped and drained\n");

    nlohmann::ordered_json run;
    run["status"] = run_status_name(rec.status);
    run["status_code"] = rec.status;
    run["ended_by"] = interrupted     ? InterruptScope::what()
                      : limit_reached ? "--events"
                      : reached       ? "--duration"
                                      : "board";
    run["events"] = n;
    run["board_events"] = rec.evnum;
    run["bytes"] = b;
    run["seconds"] = seconds;
    put_run_times(run, rec);
    auto per = nlohmann::ordered_json::object();
    for (int c : channels) per[std::to_string(c)] = st.per_channel[c].load();
    run["events_per_channel"] = per;

    // Everything received is kept, also when the run ended badly; a refused
    // run (another one in progress) delivered nothing, and after a lost
    // connection the last records may be incomplete, so nothing is kept.
    // Each output stands or falls alone.
    auto files = nlohmann::ordered_json::array();
    std::vector<std::string> failed;
    size_t total = 0;
    if (rec.status != RUN_BUSY && !link_lost()) {
        for (auto &w : writers) {
            const auto outs = w->files();
            total += outs.size();
            try {
                w->finish(run);
            } catch (const BoardError &e) {
                for (OutFile *f : outs) f->discard();
                failed.push_back(e.what());
                continue;
            }
            for (OutFile *f : outs) {
                try {
                    f->commit();
                    files.push_back(f->path());
                    progress("wrote %s\n", shown(f->path(), 200).c_str());
                } catch (const BoardError &e) {
                    failed.push_back(e.what());
                }
            }
        }
    }
    // Counts read over a lost connection are not the board's.
    check_link("the event capture run; no files written");
    if (json_mode()) {
        nlohmann::ordered_json j = run;
        j["channels"] = channels;
        j["mode"] = o.mode;
        j["samples"] = o.samples;
        j["files"] = files;
        emit_json(j);
    } else {
        std::printf("evcap: %s, %lld events (board counted %d), %zu channel%s (%s), %.3f s, %lld bytes moved "
                    "(%.2f MB/s)\n",
                    run_status_name(rec.status), n, rec.evnum, channels.size(), channels.size() == 1 ? "" : "s",
                    format_channels(channels).c_str(), seconds, b, seconds > 0 ? double(b) / seconds / 1e6 : 0.0);
        std::fflush(stdout);
    }
    if (!failed.empty()) throw BoardError(join_failures(failed, total));
    if (st.short_records) throw BoardError("evcap: the library delivered records shorter than a header");
    switch (rec.status) {
    case RUN_OK: return exit_ok;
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
        sub->add_option("--channels", o->channels, "Channel list, e.g. 1,2,5-8 (within the board's channels and 1-32)")
            ->capture_default_str();
        sub->add_option("--length", o->length, "Samples per channel per frame")
            ->capture_default_str()
            ->check(CLI::Range(1, 0x10000000));
        sub->add_option("--count", o->count, "Frames")->capture_default_str()->check(CLI::Range(1, 0x10000000));
        sub->add_option("--mode", o->mode, "Capture mode: 0, 1 or 3")->capture_default_str();
        sub->add_option("--timeout", o->timeout_ms,
                        "Capture timeout in ms (0: none); the frames completed by then are kept")
            ->capture_default_str()
            ->check(CLI::Range(0, 0x7FFFFFFF));
        sub->add_option("--out", o->outs, "Output file by extension: .csv, .npy (+ .json sidecar), .h5; repeatable");
        sub->add_flag("--discard", o->discard, "Run without --out: the frames are read out and not kept");
        sub->add_flag("--volts", o->volts, "Write float32 volts instead of the stored sample words");
        sub->add_option("--plot", o->plot, "SVG plot of the frames per channel");
        sub->add_flag("--zoom", plot_options().zoom, "Plot only the time around the pulse");
        on_selected(sub, run, [o] { return run_capture(*o); });
    }
    {
        auto *sub = app.add_subcommand("evcap", "Event capture run with live progress; Ctrl+C ends it cleanly");
        auto o = std::make_shared<EvcapOptions>();
        sub->add_option("--channels", o->channels, "Channel list, e.g. 1,2,5-8 (within the board's channels and 1-32)")
            ->capture_default_str();
        sub->add_option("--mode", o->mode, "4: the board ends the run after --samples seconds; 5: after --samples events")
            ->capture_default_str();
        sub->add_option("--samples,--length", o->samples,
                        "Samples per event: the board's length argument, which also sets the board's end of the "
                        "run (--length: the old name)")
            ->capture_default_str()
            ->check(CLI::Range(1, 65535));
        sub->add_option("--duration", o->duration, "End the run after this many seconds (mode 4: at most --samples)")
            ->capture_default_str();
        sub->add_option("--events", o->events, "End the run after this many events (mode 5: at most --samples)")
            ->capture_default_str();
        sub->add_option("--out", o->outs,
                        "Output by extension: .bin (records as delivered), .csv, .npy (+ .json), .h5; repeatable");
        sub->add_option("--csv", o->csv, "CSV table: one row per event (the same as --out FILE.csv)");
        on_selected(sub, run, [o] { return run_evcap(*o); });
    }
}

}  // namespace hvx::cli
