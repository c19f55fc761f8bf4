/*
 * Keeps a board connected, acquires waveforms or event records from it, and applies settings, with
 * the library calls made on one thread once that has started. HTTP threads check a request in
 * control(), queue it and wait; loop() applies queued commands between runs, refreshes the status
 * and then does one capture or one piece of an event run. Results reach the readers through a JSON
 * state, a shared frame set, an event store and histograms, all under sm_, while the queue has its
 * own lock, qm_. The pending flag cuts a run short when a command waits. After a loss the loop
 * reconnects with a growing delay.
 */
#include "board_thread.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "../common.h"
#include "../writers.h"

namespace hvx::cli::scope {

namespace {

// Set by the library's disconnect callback (which takes no user pointer).
std::atomic<bool> g_link_lost{false};
// Only raises the flag, because the library may be in the middle of a call. The board thread sees
// it through link_ok() at its next check and closes the connection in lost().
void on_disconnect() { g_link_lost.store(true); }

// Called by the library between the polls of a waveform run, on the board
// thread: a control that waits (or the end of the program) ends the run at
// once through the interrupt flag, so that a long capture timeout (for slow
// triggers) does not delay controls.
std::atomic<bool> *g_run_wanted_end = nullptr;
std::atomic<bool> g_run_interrupted{false};
// The exchange comes last in the condition, so the flag is set only when an end is wanted, and the
// interrupt is raised once per run however many polls follow. do_capture() clears the flag before
// the run and reads it afterwards to tell a cut run from a complete one.
void on_capture_poll() {
    if (g_run_wanted_end && g_run_wanted_end->load() && !g_run_interrupted.exchange(true)) hvx_interrupt();
}

// The library's messages: to standard error with --verbose, dropped otherwise
// (standard output carries only the URL line).
// Also the board thread's hook into an event run: the library reports its
// progress after every drain (about once a second, records or not), so the
// run can be ended there (BoardThread::end_events_chunk).
void on_library_text(const char *text, int len, void *user) {
    if (globals().verbose && len > 0) write_stderr(text, size_t(len));
    // user is the BoardThread given to hvx_set_output in loop(). Messages from other library calls
    // come here too; end_events_chunk() ignores them because no event run is active.
    if (user) static_cast<BoardThread *>(user)->end_events_chunk();
}

std::string hex32(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Names of trigger types and external modes, taken from the library once
// (before the board thread runs), so that validation on HTTP threads needs
// no library call.
std::vector<std::string> trig_names, ext_names;

// Turns a request value into a library index: an integer within the table is used as it is, a
// string is matched without regard to case. Anything else, including null for a missing key, ends
// in the exception that lists the valid names.
int name_index(const std::vector<std::string> &names, const json &v, const char *what) {
    if (v.is_number_integer()) {
        const long long n = v.get<long long>();
        if (n >= 0 && n < (long long)names.size()) return int(n);
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        for (auto &c : s) c = char(std::toupper((unsigned char)c));
        for (size_t i = 0; i < names.size(); ++i)
            if (s == names[i]) return int(i);
    }
    std::string list;
    for (const auto &n : names) list += (list.empty() ? "" : ", ") + n;
    throw std::invalid_argument(std::string(what) + ": expected one of " + list);
}

// Both bounds are inclusive. A number written with a fraction, such as 3.0, is refused even when
// its value is whole.
long long int_field(const json &req, const char *key, long long lo, long long hi) {
    if (!req.contains(key)) throw std::invalid_argument(std::string(key) + ": missing");
    const json &v = req[key];
    if (!v.is_number_integer())
        throw std::invalid_argument(std::string(key) + ": expected an integer");
    const long long n = v.get<long long>();
    if (n < lo || n > hi)
        throw std::invalid_argument(std::string(key) + ": " + std::to_string(n) + " is outside " +
                                    std::to_string(lo) + "-" + std::to_string(hi));
    return n;
}

bool bool_field(const json &req, const char *key) {
    if (!req.contains(key) || !req[key].is_boolean())
        throw std::invalid_argument(std::string(key) + ": expected true or false");
    return req[key].get<bool>();
}

std::vector<int> channel_list(const json &req, int board_channels) {
    if (!req.contains("channels") || !req["channels"].is_array() || req["channels"].empty())
        throw std::invalid_argument("channels: expected a non-empty list of channel numbers");
    // The list must fit the channel mask as well as the board, so the smaller limit counts.
    const int hi = std::min(board_channels, mask_channels);
    std::vector<int> out;
    for (const auto &c : req["channels"]) {
        if (!c.is_number_integer() || c.get<long long>() < 1 || c.get<long long>() > hi)
            throw std::invalid_argument("channels: each must be a channel number 1-" + std::to_string(hi));
        out.push_back(c.get<int>());
    }
    // Sorted and without repeats: [3, 1, 3] becomes [1, 3]. control() counts this list for its
    // size limit, and do_capture() lays out its buffers in this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

double seconds_now() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so intervals taken from it stay
    // valid. Its values mean nothing as a time of day.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ------------------------------------------------------------- histograms

void Histogram::reset(int bits) {
    // Divides the whole code range into 256 bins: 16 bits give a width of 256 codes, 18 bits a
    // width of 1024. add() indexes the bins without checking that they exist, so this must run
    // first.
    bins.assign(256, 0);
    bin_width = double(1LL << bits) / 256.0;
    count = 0;
}

// Codes outside the range are counted in the end bins instead of being dropped, so count equals
// the sum of the bins. With 16 bits, code 1000 gives 1000 / 256 = 3.9 and falls in bin 3.
void Histogram::add(long long code) {
    if (code < 0) code = 0;
    long long b = (long long)(double(code) / bin_width);
    if (b > 255) b = 255;
    ++bins[size_t(b)];
    ++count;
}

json Histogram::to_json() const { return {{"bins", bins}, {"bin_width", bin_width}, {"count", count}}; }

// Height of the peak above a baseline, which is the mean of the first eighth of the record,
// limited to 1 to 16 words. For 64 words the baseline takes 8; if they sum to 800 and the peak is
// 150, the height is (150 * 8 - 800) / 8 = 50, or 200 with a shift of 2. Multiplying by m before
// the division leaves a single rounding. A pulse that begins within the baseline words raises the
// mean and lowers the result.
long long record_pulse_height(const std::uint16_t *words, int n, int shift) {
    if (n <= 0) return 0;
    const int m = std::clamp(n / 8, 1, 16);
    long long sum = 0, peak = 0;
    for (int i = 0; i < m; ++i) sum += words[i];
    for (int i = 0; i < n; ++i) peak = std::max<long long>(peak, words[i]);
    const long long h = ((peak << shift) * m - (sum << shift)) / m;
    return h > 0 ? h : 0;
}

// ------------------------------------------------------------ the thread

BoardThread::BoardThread(Options o) : opt_(std::move(o)) {
    // The name tables are shared by all instances and filled once. This has to happen before
    // start(), since HTTP threads later read them without a lock.
    if (trig_names.empty()) {
        for (int i = 0; i <= TRIG_USER; ++i) trig_names.emplace_back(hvx_trig_tostr(i));
        for (int i = 0; i <= EXTTRIG_HIGH; ++i) ext_names.emplace_back(hvx_exttrig_tostr(i));
    }
    state_ = {{"connected", false}, {"target", opt_.target}, {"error", ""}};
}

BoardThread::~BoardThread() { stop(); }

void BoardThread::start() {
    thread_ = std::thread([this] { loop(); });
}

void BoardThread::stop() {
    // stop_ is set before pending_ on purpose. drain_commands() may clear pending_ just after it
    // is set here, but loop() tests stop_ right after draining and so still leaves before starting
    // another run.
    stop_.store(true);
    pending_.store(true);  // ends a waveform run in progress
    qcv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BoardThread::check_thread() const {
    // Every library call happens on the board thread.
    assert(std::this_thread::get_id() == board_id_);
}

// Two signs of a loss are combined: the flag from the disconnect callback and the library's own
// answer. Many reads in this class have no check of their own, so this is asked after a group of
// them, before the values are used.
bool BoardThread::link_ok() const { return !g_link_lost.load() && hvx_connection_ok(); }

void BoardThread::loop() {
    // check_thread() compares against this id, so it must be set before the first method that
    // asserts it.
    board_id_ = std::this_thread::get_id();
    hvx_set_output(on_library_text, this);
    double backoff = 0.25;
    while (!stop_.load()) {
        if (!connected_.load()) {
            if (try_connect()) {
                backoff = 0.25;
                continue;
            }
            // Wait for the back-off; controls are refused meanwhile (503).
            std::unique_lock<std::mutex> lock(qm_);
            // Only stop_ ends this wait early. The delays run 0.25, 0.5, 1, 2, 4 and then 5
            // seconds, and a successful connection starts the series again.
            qcv_.wait_for(lock, std::chrono::duration<double>(backoff), [this] { return stop_.load(); });
            backoff = std::min(backoff * 2, 5.0);
            continue;
        }
        // Commands go first, so that a new setting or mode already holds for the run below. A
        // command can also find the link lost or overlap with a stop, hence the test that follows.
        drain_commands();
        if (!connected_.load() || stop_.load()) continue;
        const double now = seconds_now();
        // Runs and idle waits are kept to about a second or less where possible, but a capture
        // without a trigger can last up to its timeout and delay this refresh.
        if (now - last_status_read_ >= 1.0) {
            read_status();
            if (!link_ok()) {
                lost();
                continue;
            }
            publish();
        }
        // mode_ is changed only on this thread, by commands and by the run methods, so it is read
        // without a lock. Each pass does one run and then returns to the commands.
        if (mode_ == "running" || mode_ == "single") {
            do_capture();
        } else if (mode_ == "events") {
            do_events();
        } else {
            std::unique_lock<std::mutex> lock(qm_);
            // Wakes at once for a command; otherwise the 100 ms limit brings the loop round often
            // enough to keep the one-second status refresh on time.
            qcv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load() || !queue_.empty(); });
        }
        if (connected_.load() && !link_ok()) lost();
    }
    if (connected_.load()) hvx_close();
    // Must be false before the last drain: each waiting command then takes its 503 branch and
    // makes no library call on the closed connection.
    connected_.store(false);
    // Commands still waiting are answered as refused.
    drain_commands();
}

bool BoardThread::try_connect() {
    check_thread();
    hvx_set_timeout(opt_.io_timeout_ms);
    hvx_disconnected_from_target(on_disconnect);
    // A flag left from the previous connection would make link_ok() fail straight after a
    // successful open, and no reconnection could succeed.
    g_link_lost.store(false);
    if (!hvx_open(IF_REMOTE, opt_.target.c_str())) {
        hvx_close();
        return false;
    }
    // The order matters: read_settings() copies the chip types and the pre-trigger limit from
    // fixed_, and read_status() loops over the channel count that read_settings() stores.
    read_fixed();
    read_settings();
    read_status();
    if (!link_ok()) {
        hvx_close();
        return false;
    }
    (void)is_crtlc_pushed();  // no stale interrupt flag ends the first run
    // Set only after the reads have passed the link check, and before publish(), which copies it
    // into the state.
    connected_.store(true);
    error_.clear();
    if (!globals().quiet) progress("hvx scope: connected to %s\n", shown(opt_.target).c_str());
    publish();
    return true;
}

// mode_, the channels and the lengths are left alone, so an acquisition that was running goes on
// after the reconnection. The published state likewise keeps the last known settings and changes
// only its connected flag and error text.
void BoardThread::lost() {
    check_thread();
    hvx_close();
    connected_.store(false);
    error_ = "connection to " + opt_.target + " lost";
    if (!globals().quiet) progress("hvx scope: %s; reconnecting\n", error_.c_str());
    std::lock_guard<std::mutex> lock(sm_);
    state_["connected"] = false;
    state_["error"] = error_;
}

void BoardThread::read_fixed() {
    check_thread();
    fixed_["versions"] = {{"fpga", hex32(hvx_fpga_version())},
                          {"remote", hex32(hvx_remote_version())},
                          {"firmware", hex32(hvx_firmware_version())},
                          {"firmware_date", hex32(hvx_firmware_date())},
                          {"driver", hex32(hvx_driver_version())}};
    int found = 0;
    char types[8][32];
    std::memset(types, 0, sizeof types);
    hvx_adc_enumerate(&found, &types[0][0]);
    json chips = json::array();
    for (int n = 0; n < adc_settings.adcnum && n < 8; ++n) {
        // strnlen limits the length to the 32-byte slot, so a name that fills it without a
        // terminating zero is still read correctly. Padding spaces are removed below.
        std::string t(types[n], strnlen(types[n], sizeof types[n]));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        chips.push_back(t);
    }
    fixed_["chip_types"] = chips;
    fixed_["pre_max"] = hvx_pretrig_max();
}

void BoardThread::read_settings() {
    check_thread();
    (void)hvx_adc_getfreq();  // reloads adc_settings
    const int nch = hvx_adc_maxch();
    bits_ = resolution_bits(adc_settings.resolution);
    rate_mhz_ = adc_settings.sampling_mhz;
    json adc = {{"chips", adc_settings.adcnum},
                {"channels", nch},
                {"clock_mhz", adc_settings.clock_mhz},
                {"divider", adc_settings.divider},
                {"rate_mhz", adc_settings.sampling_mhz},
                {"bits", bits_},
                {"test_mode", hvx_adc_is_testmode() != 0},
                {"chip_types", fixed_.value("chip_types", json::array())}};
    json trig = json::array();
    for (int ch = 1; ch <= nch; ++ch) {
        const int type = hvx_trig_gettype(ch);
        trig.push_back({{"ch", ch},
                        {"type", hvx_trig_tostr(type)},
                        {"level", hvx_trig_getadcval(ch)},
                        {"volts", hvx_trig_getvoltage(ch)},
                        {"gcap", hvx_trig_get_gcap(ch) != 0}});
    }
    pre_ = hvx_pretrig_get();
    json window = {{"pre", pre_},
                   {"post", hvx_posttrig_get()},
                   {"fixed", hvx_posttrig_is_fixed() != 0},
                   {"pre_max", fixed_.value("pre_max", 0xFFFF)}};
    json ext = json::array();
    for (int i = 1; i <= 4; ++i) ext.push_back({{"input", i}, {"mode", hvx_exttrig_tostr(hvx_exttrig_get(i))}});
    json cal = json::array();
    // One register serves two chips, the odd one in the upper 16 bits, with two bits for each of 8
    // channels. A channel counts as calibrated only when both are set. For p = 3 and k = 2 that is
    // register REG_CAL_STATUS + 1, bits 20 and 21, and entry 26 of the list.
    for (int p = 0; p < adc_settings.adcnum; ++p) {
        unsigned stat = hvx_reg_read(REG_CAL_STATUS + p / 2);
        if (p & 1) stat >>= 16;
        for (int k = 0; k < 8; ++k) cal.push_back(((stat >> (2 * k)) & 3) == 3);
    }
    settings_ = {{"adc", adc},           {"triggers", trig},
                 {"window", window},     {"external", ext},
                 {"or_trigger", hvx_trig_is_ortrig() != 0},
                 {"calibration", cal}};
    // Atomic because HTTP threads use it to check channel numbers while this thread may be storing
    // a new value.
    board_channels_.store(nch);
    std::lock_guard<std::mutex> lock(sm_);
    // The spectra are rebuilt only when the channel count or the resolution changes, so other
    // settings leave their contents in place. Comparing the widths for equality is exact, since
    // both come from the same power of two. Both vectors change size together under the lock.
    if ((int)ev_hist_.size() != nch || (ev_hist_.size() && ev_hist_[0].bin_width != double(1LL << bits_) / 256.0)) {
        ev_hist_.assign(size_t(nch), Histogram{});
        counter_hist_.assign(size_t(nch), Histogram{});
        for (auto &h : ev_hist_) h.reset(bits_);
        for (auto &h : counter_hist_) h.reset(bits_);
    }
}

void BoardThread::read_status() {
    check_thread();
    last_status_read_ = seconds_now();
    int gps = 0, ns10 = 0, maxcount = 0;
    hvx_gps_time(&gps, &ns10, &maxcount);
    json rates = json::array();
    const int nch = board_channels_.load();
    // Heights are gathered first and added under the lock at the end, so that readers are not held
    // up while the library talks to the board.
    std::vector<int> heights;
    for (int ch = 1; ch <= nch; ++ch) {
        const int ph = hvx_trig_pulseheight(ch);
        heights.push_back(ph);
        rates.push_back({{"ch", ch}, {"rate", hvx_trig_rate(ch)}, {"pedestal", hvx_trig_pedestal(ch)},
                         {"pulse_height", ph}});
    }
    status_ = {{"sensors",
                {{"temp_c", hvx_xadc_tempe()},
                 {"vccint", hvx_xadc_vccint()},
                 {"vccaux", hvx_xadc_vccaux()},
                 {"vccddro", hvx_xadc_vccddro()}}},
               {"gps", {{"seconds", gps}, {"ns10", ns10}}},
               {"time48", hvx_time48()},
               {"rates", rates}};
    // Values read over a broken link must not enter the histograms. Each status read adds one
    // height per channel to the counter spectrum, so it grows by about one entry a second.
    if (!link_ok()) return;
    std::lock_guard<std::mutex> lock(sm_);
    for (size_t i = 0; i < heights.size() && i < counter_hist_.size(); ++i) counter_hist_[i].add(heights[i]);
}

void BoardThread::publish() {
    // The document is built from members that belong to the board thread, without the lock, and
    // only moved into place under it. Readers therefore get either the old state or the new one,
    // not a mixture.
    json s = {{"connected", connected_.load()}, {"target", opt_.target}, {"error", error_}};
    s["versions"] = fixed_.value("versions", json::object());
    for (const auto *part : {&settings_, &status_})
        for (auto it = part->begin(); it != part->end(); ++it) s[it.key()] = it.value();
    s["acq"] = {{"mode", mode_},
                {"channels", acq_channels_},
                {"length", mode_ == "events" ? ev_length_ : acq_length_},
                {"seq", seq_},
                {"updates_per_s", updates_per_s_},
                {"last_status", last_status_}};
    s["events"] = {{"running", mode_ == "events"}, {"count", ev_count_}, {"rate_hz", ev_rate_},
                   {"mb_per_s", ev_mbps_}};
    std::lock_guard<std::mutex> lock(sm_);
    state_ = std::move(s);
}

json BoardThread::state() const {
    std::lock_guard<std::mutex> lock(sm_);
    return state_;
}

// --------------------------------------------------------------- capture

void BoardThread::do_capture() {
    check_thread();
    const std::vector<int> chans = acq_channels_;
    (void)is_crtlc_pushed();
    hvx_capture_timeout(opt_.capture_timeout_ms);
    // Cleared before the poll hook is installed, so that an interrupt from the previous run is not
    // taken for one in this run.
    g_run_interrupted.store(false);
    g_run_wanted_end = &pending_;
    hvx_regist_process_thread(on_capture_poll);
    capture_info rec = hvx_capture_execute(channel_mask(chans), acq_length_, 0, 1);
    hvx_regist_process_thread(nullptr);
    g_run_wanted_end = nullptr;
    (void)is_crtlc_pushed();
    if (!link_ok()) return;
    // A run ended for a waiting control holds no complete frame: the next
    // run follows the control.
    if (g_run_interrupted.load()) return;
    last_status_ = run_status_name(rec.status);
    // A timeout is normal with slow triggers and is not reported as an error. mode_ stays as it
    // was, so a single acquisition keeps trying until it gets a frame.
    if (rec.status != RUN_OK) {
        if (rec.status != RUN_TIMEOUT) error_ = std::string("capture run ended with ") + last_status_;
        publish();
        return;
    }
    // Every run fills a new set. Readers may still hold the previous one through their shared
    // pointers, so a set is not changed after it has been handed over.
    auto fs = std::make_shared<FrameSet>();
    fs->rec = rec;
    fs->channels = chans;
    fs->samples = rec.length;
    fs->pre = pre_;
    fs->status = last_status_;
    const size_t per = size_t(rec.length);
    // Channels lie one after another, not interleaved. With channels 1 and 3 and 1024 samples,
    // channel 3 begins at element 1024.
    fs->data.assign(per * chans.size(), 0);
    std::vector<void *> bufs;
    for (size_t i = 0; i < chans.size(); ++i) bufs.push_back(fs->data.data() + i * per);
    const int got = hvx_capture_readout(&rec, bufs.data(), int(bufs.size()));
    if (got < 0 || !link_ok()) {
        if (link_ok()) error_ = "the read-out failed";
        return;
    }
    error_.clear();
    const double now = seconds_now();
    update_times_.push_back(now);
    // The rate covers the frames of the last two seconds and counts the intervals between them:
    // five frames spread over 2 s give 4 / 2 = 2 per second. A lone frame has no interval and
    // gives 0.
    while (!update_times_.empty() && now - update_times_.front() > 2.0)
        update_times_.erase(update_times_.begin());
    updates_per_s_ = update_times_.size() >= 2
                         ? double(update_times_.size() - 1) / (update_times_.back() - update_times_.front())
                         : 0.0;
    fs->seq = ++seq_;
    // Comes after the read-out, so a failed read-out leaves the single acquisition armed for
    // another try.
    if (mode_ == "single") mode_ = "stopped";
    {
        // The frame and its sequence number in the state change under one lock, so a reader that
        // sees the new number can also fetch that set.
        std::lock_guard<std::mutex> lock(sm_);
        frames_ = std::move(fs);
        state_["acq"]["seq"] = seq_;
        state_["acq"]["updates_per_s"] = updates_per_s_;
        state_["acq"]["last_status"] = last_status_;
        state_["acq"]["mode"] = mode_;
    }
    fcv_.notify_all();
}

std::shared_ptr<const FrameSet> BoardThread::wait_frames(std::uint64_t after, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(sm_);
    // A sequence number beyond the newest comes from a page that talked to
    // an earlier run of the server: it gets the newest set.
    if (after > (frames_ ? frames_->seq : 0)) after = 0;
    // With set 7 the newest, a caller that passes 7 waits for set 8, while one that passes 50 is
    // treated as 0 and gets set 7 at once. Null means that nothing newer came in time.
    fcv_.wait_for(lock, wait, [&] { return stop_.load() || (frames_ && frames_->seq > after); });
    if (frames_ && frames_->seq > after) return frames_;
    return nullptr;
}

std::shared_ptr<const FrameSet> BoardThread::latest_frames() const {
    std::lock_guard<std::mutex> lock(sm_);
    return frames_;
}

// ---------------------------------------------------------------- events

void BoardThread::on_event(void *data, int bytes, void *user) {
    auto *self = static_cast<BoardThread *>(user);
    if (!data || bytes < 24) return;
    const auto *p = static_cast<const unsigned char *>(data);
    const EventHeader h = EventHeader::decode(p, std::uint64_t(self->ev_count_));
    // The header's sample count is limited by the bytes that arrived: a record of 536 bytes holds
    // (536 - 24) / 2 = 256 samples, even if its header claims 300.
    const int n = std::min<int>(int(h.samples), (bytes - 24) / 2);
    std::vector<std::uint16_t> words(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) words[size_t(i)] = std::uint16_t(p[24 + 2 * i] | (p[25 + 2 * i] << 8));
    // At 18 bits the words are scaled by 4, so that heights cover the same 18-bit range as the
    // histogram bins.
    const int shift = self->bits_ == 18 ? 2 : 0;
    const long long height = record_pulse_height(words.data(), n, shift);
    {
        std::lock_guard<std::mutex> lock(self->sm_);
        if (h.channel >= 1 && h.channel <= self->ev_hist_.size()) self->ev_hist_[h.channel - 1].add(height);
        auto &st = self->events_;
        // Records are stored whole or not at all. When the store is full the histogram and the
        // counters below go on, so the spectrum and the rates still cover records that are not
        // kept.
        if (st.bytes.size() + size_t(bytes) <= max_event_bytes) {
            st.offsets.push_back(std::uint32_t(st.bytes.size()));
            st.bytes.insert(st.bytes.end(), p, p + bytes);
        } else {
            st.truncated = true;
        }
    }
    ++self->ev_count_;
    self->ev_bytes_ += bytes;
    self->end_events_chunk();
}

void BoardThread::end_events_chunk() {
    // A piece of an event run ends after about a second, or at the next drain
    // when a control waits: the interrupt flag makes the run stop, drain and
    // return. Only ever on the board thread, inside hvx_evcap_execute.
    if (!in_events_ || chunk_ended_) return;
    check_thread();
    // The limit is a little under a second because drains come about once a second: a check
    // slightly before the full second still ends the piece instead of waiting for another drain.
    // Marking the piece as ended first keeps later calls from raising a second interrupt.
    if (pending_.load() || seconds_now() - ev_chunk_started_ >= 0.9) {
        chunk_ended_ = true;
        hvx_interrupt();
    }
}

void BoardThread::do_events() {
    check_thread();
    (void)is_crtlc_pushed();
    ev_chunk_started_ = seconds_now();
    // Mode 4: the board would end the run after ev_length_ seconds; the run
    // is ended long before, at the drain after about a second
    // (end_events_chunk), also when no record arrives.
    in_events_ = true;
    chunk_ended_ = false;
    const capture_info rec = hvx_evcap_execute(channel_mask(acq_channels_), ev_length_, 4, on_event, this);
    in_events_ = false;
    (void)is_crtlc_pushed();  // a flag raised after the run ended must not end the next one
    if (!link_ok()) return;
    last_status_ = run_status_name(rec.status);
    // Without leaving the events mode, the loop would start a new attempt at once and go on doing
    // so while the other run lasts.
    if (rec.status == RUN_BUSY) {
        error_ = "another run is in progress on the board (RUN_BUSY)";
        mode_ = "stopped";
    }
    const double now = seconds_now();
    // A piece cut short by a control may last much less than a second, so the marks stay until a
    // full second has passed. 500 records with 268000 bytes in 1.25 s give 400 Hz and 0.2144 MB/s.
    if (now - ev_mark_t_ >= 1.0) {
        const double dt = now - ev_mark_t_;
        ev_rate_ = double(ev_count_ - ev_mark_count_) / dt;
        ev_mbps_ = double(ev_bytes_ - ev_mark_bytes_) / dt / 1e6;
        ev_mark_t_ = now;
        ev_mark_count_ = ev_count_;
        ev_mark_bytes_ = ev_bytes_;
    }
    publish();
}

EventStore BoardThread::events_copy() const {
    // The whole store is copied under the lock, so bytes and offsets match. A large store holds up
    // on_event() for the time of the copy.
    std::lock_guard<std::mutex> lock(sm_);
    return events_;
}

json BoardThread::spectrum(int ch) const {
    std::lock_guard<std::mutex> lock(sm_);
    // Both histogram vectors have the same length, so one check covers both. Before the first
    // connection they are empty and every channel is refused.
    if (ch < 1 || ch > (int)ev_hist_.size())
        throw std::invalid_argument("ch: expected a channel number 1-" + std::to_string(ev_hist_.size()));
    return {{"ch", ch}, {"events", ev_hist_[size_t(ch - 1)].to_json()},
            {"counter", counter_hist_[size_t(ch - 1)].to_json()}};
}

// -------------------------------------------------------------- controls

Reply BoardThread::control(const json &in, std::chrono::milliseconds deadline) {
    // Malformed requests throw std::invalid_argument here on the HTTP thread, before anything is
    // queued. Otherwise the reply tells the outcome: 200 applied, 400 refused by the library, 503
    // no connection, 504 no answer before the deadline.
    if (!in.is_object() || !in.contains("op") || !in["op"].is_string())
        throw std::invalid_argument("expected a JSON object with \"op\"");
    const std::string op = in["op"].get<std::string>();
    if (!connected_.load()) return {503, {{"ok", false}, {"error", "the board is not connected"}}};
    // The limits come from the published state, so checking needs no library call. Defaults stand
    // in where a key has not been published yet.
    const json st = state();
    const int nch = channels_on_board();
    const int bits = st.contains("adc") ? st["adc"].value("bits", 16) : 16;
    // The validated command, in the board thread's terms.
    json cmd = {{"op", op}};
    if (op == "trigger") {
        cmd["ch"] = int_field(in, "ch", 1, std::max(nch, 1));
        cmd["type"] = name_index(trig_names, in.value("type", json()), "type");
        if (in.contains("level") && in.contains("volts"))
            throw std::invalid_argument("give level or volts, not both");
        if (in.contains("volts")) {
            if (!in["volts"].is_number() || !std::isfinite(in["volts"].get<double>()) ||
                std::fabs(in["volts"].get<double>()) > 0.5)
                throw std::invalid_argument("volts: expected a number from -0.5 to 0.5");
            cmd["volts"] = in["volts"].get<double>();
        } else {
            // The highest level follows the resolution: 65535 at 16 bits, 262143 at 18 bits.
            cmd["level"] = int_field(in, "level", 0, (1LL << bits) - 1);
        }
    } else if (op == "gcap") {
        cmd["ch"] = int_field(in, "ch", 1, std::max(nch, 1));
        cmd["on"] = bool_field(in, "on");
    } else if (op == "window") {
        const int pre_max = st.contains("window") ? st["window"].value("pre_max", 0xFFFF) : 0xFFFF;
        bool any = false;
        if (in.contains("pre")) cmd["pre"] = int_field(in, "pre", 0, pre_max), any = true;
        if (in.contains("post")) cmd["post"] = int_field(in, "post", 0, 0x3FFF), any = true;
        if (in.contains("fixed")) cmd["fixed"] = bool_field(in, "fixed"), any = true;
        if (!any) throw std::invalid_argument("window: give pre, post or fixed");
    } else if (op == "external") {
        cmd["input"] = int_field(in, "input", 1, 4);
        cmd["mode"] = name_index(ext_names, in.value("mode", json()), "mode");
    } else if (op == "or_trigger" || op == "test_mode") {
        cmd["on"] = bool_field(in, "on");
    } else if (op == "rate") {
        cmd["mhz"] = int_field(in, "mhz", 1, 125);
    } else if (op == "run" || op == "single" || op == "events") {
        cmd["channels"] = channel_list(in, std::max(nch, 1));
        const long long max_len = op == "events" ? 0xFFFF : 65536;
        // The upper limit differs by mode: 65535 samples for event records and 65536 for
        // waveforms. Without a length, 256 or 1024 is used.
        const long long len = in.contains("length") ? int_field(in, "length", 1, max_len) : (op == "events" ? 256 : 1024);
        // A frame set lives in the board's 512 MiB window and in this process.
        if (len * (long long)cmd["channels"].size() > (16LL << 20))
            throw std::invalid_argument("length: channels x length must be at most 16 Mi samples");
        cmd["length"] = len;
    } else if (op == "stop" || op == "events_stop" || op == "spectrum_clear") {
    } else {
        throw std::invalid_argument("unknown op '" + shown(op) + "'");
    }

    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Reply reply;
    };
    // Shared ownership is needed because this method may time out and return while the command is
    // still queued. The command then runs later all the same and writes its reply here, so a 504
    // does not mean that the setting was not applied.
    auto sh = std::make_shared<Shared>();
    auto c = std::make_shared<Command>();
    c->run = [this, sh, cmd] {
        Reply r;
        if (!connected_.load()) {
            r = {503, {{"ok", false}, {"error", "the board is not connected"}}};
        } else {
            std::string refused;
            try {
                apply(cmd);
            } catch (const std::exception &e) {
                refused = e.what();
            }
            // Checked before the refusal, because a lost link can also make a write fail, and the
            // caller should then hear 503 and not 400.
            if (!link_ok()) {
                lost();
                r = {503, {{"ok", false}, {"error", "connection lost during the write"}}};
            } else {
                // Published before the reply is made, so that the state in the reply already
                // reflects the command.
                publish();
                if (!refused.empty()) r = {400, {{"ok", false}, {"error", refused}, {"state", state()}}};
                else r = {200, {{"ok", true}, {"state", state()}}};
            }
        }
        std::lock_guard<std::mutex> lock(sh->m);
        sh->reply = std::move(r);
        sh->done = true;
        sh->cv.notify_all();
    };
    {
        std::lock_guard<std::mutex> lock(qm_);
        queue_.push_back(c);
        // Set under the same lock as the push. drain_commands() clears the flag under that lock
        // only when the queue is empty, so a waiting command cannot lose its flag.
        pending_.store(true);
    }
    qcv_.notify_all();
    std::unique_lock<std::mutex> lock(sh->m);
    if (!sh->cv.wait_for(lock, deadline, [&] { return sh->done; }))
        return {504, {{"ok", false}, {"error", "the board thread did not answer in time"}}};
    return sh->reply;
}

void BoardThread::drain_commands() {
    for (;;) {
        std::shared_ptr<Command> c;
        {
            std::lock_guard<std::mutex> lock(qm_);
            if (queue_.empty()) {
                pending_.store(false);
                return;
            }
            c = queue_.front();
            queue_.pop_front();
        }
        // Runs with qm_ released, so that HTTP threads can queue more commands meanwhile; the loop
        // picks those up before it returns.
        c->run();
    }
}

void BoardThread::apply(const json &cmd) {
    check_thread();
    const std::string op = cmd["op"];
    // A zero result from the library becomes an exception, which the command in control() turns
    // into a 400 reply carrying this text.
    auto need = [](int ok, const char *what) {
        if (!ok) throw std::runtime_error(std::string("the library refused the ") + what);
    };
    if (op == "trigger") {
        const int ch = cmd["ch"], type = cmd["type"];
        // The trigger word carries the gcap flag, which a level write clears:
        // it is set again so that moving a level keeps it.
        const bool gcap = hvx_trig_get_gcap(ch) != 0;
        if (cmd.contains("volts")) need(hvx_trig_set_voltage(ch, type, cmd["volts"].get<double>()), "trigger");
        else need(hvx_trig_set(ch, type, cmd["level"].get<int>()), "trigger");
        if (gcap) hvx_trig_set_gcap(ch, 1);
    } else if (op == "gcap") {
        need(hvx_trig_set_gcap(cmd["ch"], cmd["on"].get<bool>() ? 1 : 0), "gcap flag");
    } else if (op == "window") {
        if (cmd.contains("pre")) need(hvx_pretrig_set(cmd["pre"]), "pre-trigger length");
        if (cmd.contains("post")) need(hvx_posttrig_set(cmd["post"]), "post-trigger length");
        if (cmd.contains("fixed")) hvx_posttrig_fixed(cmd["fixed"].get<bool>() ? 1 : 0);
    } else if (op == "external") {
        need(hvx_exttrig_set(cmd["input"], cmd["mode"]), "external trigger mode");
    } else if (op == "or_trigger") {
        hvx_trig_ortrig(cmd["on"].get<bool>() ? 1 : 0);
    } else if (op == "rate") {
        need(hvx_adc_freq(cmd["mhz"]), "sampling rate");
    } else if (op == "test_mode") {
        hvx_adc_testmode(cmd["on"].get<bool>() ? 1 : 0, 0);
    } else if (op == "run" || op == "single") {
        // Only records what to acquire; the run itself starts when loop() has emptied the queue.
        mode_ = op == "run" ? "running" : "single";
        acq_channels_ = cmd["channels"].get<std::vector<int>>();
        acq_length_ = cmd["length"];
    } else if (op == "events") {
        mode_ = "events";
        acq_channels_ = cmd["channels"].get<std::vector<int>>();
        ev_length_ = cmd["length"];
        ev_count_ = ev_bytes_ = ev_mark_count_ = ev_mark_bytes_ = 0;
        ev_rate_ = ev_mbps_ = 0;
        ev_mark_t_ = seconds_now();
        // Held to the end of this branch and released before read_settings() below, which takes
        // sm_ itself and would otherwise deadlock. The old records are dropped here, but the
        // spectra go on adding up until spectrum_clear.
        std::lock_guard<std::mutex> lock(sm_);
        events_ = EventStore{};
        events_.samples = ev_length_;
        events_.bits = bits_;
        events_.sampling_mhz = rate_mhz_;
        events_.channels = acq_channels_;
    } else if (op == "stop" || op == "events_stop") {
        // Records and frames already taken stay available after a stop.
        mode_ = "stopped";
    } else if (op == "spectrum_clear") {
        std::lock_guard<std::mutex> lock(sm_);
        for (auto &h : ev_hist_) h.reset(bits_);
        for (auto &h : counter_hist_) h.reset(bits_);
    }
    // Reads the settings back from the board, so that the published state shows what it holds and
    // not what was asked for. A new resolution also rebuilds the histograms here.
    read_settings();
}

}  // namespace hvx::cli::scope
