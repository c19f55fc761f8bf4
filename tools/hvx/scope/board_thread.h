// The scope's board thread: the one thread that calls the library. It keeps
// the connection (reconnecting with a back-off), runs repeated waveform
// captures or event runs, refreshes the status about once a second and
// carries out the controls that HTTP handlers queue for it. Handlers never
// call the library: they queue a command and wait for its reply, or read the
// latest results, which the thread publishes under a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <hvx.h>

namespace hvx::cli::scope {

using json = nlohmann::json;

// One completed waveform run of one frame: the newest-set slot holds it.
struct FrameSet {
    std::uint64_t seq = 0;
    capture_info rec{};
    std::vector<int> channels;
    int samples = 0;
    int pre = 0;   // pre-trigger samples in force for the run
    std::string status;
    // Channel-major memory words: all samples of the first channel, then the next.
    std::vector<std::uint16_t> data;
};

// The event records accumulated by event runs since the last clear, kept
// for saving (bounded; see BoardThread::max_event_bytes).
struct EventStore {
    int samples = 0;          // payload length the runs asked for
    int bits = 16;            // resolution of the runs
    double sampling_mhz = 0;
    std::vector<int> channels;
    std::vector<std::uint32_t> offsets;  // start of each record in bytes
    std::vector<unsigned char> bytes;    // records as delivered
    bool truncated = false;              // the bound was reached: later records were not kept
};

// A 256-bin histogram over the resolution's full scale.
struct Histogram {
    std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(256, 0);
    double bin_width = 256;  // codes per bin
    std::uint64_t count = 0;
    void reset(int bits);
    void add(long long code);
    json to_json() const;
};

// Pulse height of one event record payload (stored words): the highest
// sample minus the pedestal, the mean of the first eighth of the samples
// (at least one, at most 16). In codes (word << shift). Negative heights
// count as 0.
long long record_pulse_height(const std::uint16_t *words, int n, int shift);

// The reply to a control: HTTP status and JSON body.
struct Reply {
    int status = 200;
    json body;
};

class BoardThread {
public:
    struct Options {
        std::string target;
        int io_timeout_ms = 10000;
        // Per waveform run: triggers slower than this show no frames; controls
        // end a waiting run at once.
        int capture_timeout_ms = 1000;
    };
    explicit BoardThread(Options o);
    ~BoardThread();  // stops the thread, closes the connection
    BoardThread(const BoardThread &) = delete;
    BoardThread &operator=(const BoardThread &) = delete;

    void start();
    void stop();

    // --- from any thread -------------------------------------------------
    json state() const;  // the latest /api/state object
    bool connected() const { return connected_.load(); }
    int channels_on_board() const { return board_channels_.load(); }
    // Validates a control (throws std::invalid_argument with the reason:
    // nothing is queued then), queues it and waits for the board thread's
    // reply until the deadline (then 504).
    Reply control(const json &request, std::chrono::milliseconds deadline);
    // Waits up to `wait` for a frame set newer than `after`; the newest one
    // or null.
    std::shared_ptr<const FrameSet> wait_frames(std::uint64_t after, std::chrono::milliseconds wait);
    std::shared_ptr<const FrameSet> latest_frames() const;
    json spectrum(int ch) const;  // throws std::invalid_argument for a bad channel
    // A copy of the accumulated events.
    EventStore events_copy() const;

    static constexpr size_t max_event_bytes = 64u << 20;

    // Board thread only: called after each drain of an event run.
    void end_events_chunk();

private:
    struct Command {
        std::function<void()> run;  // on the board thread
    };

    void loop();
    bool try_connect();
    void lost();
    void read_fixed();     // versions and chips, once per connection
    void read_settings();  // triggers, window, external, ADC
    void read_status();    // sensors, GPS, time, rates, counters
    void publish();        // builds the state object from the cached reads
    void do_capture();
    void do_events();
    void drain_commands();
    bool link_ok() const;
    void check_thread() const;
    static void on_event(void *data, int bytes, void *user);
    void apply(const json &req);  // the board thread's half of control()

    Options opt_;
    std::thread thread_;
    std::thread::id board_id_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<int> board_channels_{0};

    // Command queue.
    mutable std::mutex qm_;
    std::condition_variable qcv_;
    std::deque<std::shared_ptr<Command>> queue_;
    std::atomic<bool> pending_{false};

    // Published results.
    mutable std::mutex sm_;
    json state_;
    std::shared_ptr<const FrameSet> frames_;
    std::condition_variable fcv_;
    std::vector<Histogram> ev_hist_, counter_hist_;  // per channel, index ch - 1
    EventStore events_;

    // Board-thread state (only the board thread touches these).
    json fixed_, settings_, status_;
    std::string error_;
    std::string mode_ = "stopped";  // stopped | running | single | events
    std::vector<int> acq_channels_{1, 2, 3, 4};
    int acq_length_ = 1024;
    int ev_length_ = 256;
    std::uint64_t seq_ = 0;
    std::string last_status_ = "";
    double updates_per_s_ = 0;
    std::vector<double> update_times_;
    double last_status_read_ = -1e9;
    // Event run accounting (board thread; also read inside the callback).
    long long ev_count_ = 0, ev_bytes_ = 0;
    double ev_chunk_started_ = 0;
    bool in_events_ = false, chunk_ended_ = false;
    double ev_rate_ = 0, ev_mbps_ = 0;
    long long ev_mark_count_ = 0, ev_mark_bytes_ = 0;
    double ev_mark_t_ = 0;
    int bits_ = 16;
    double rate_mhz_ = 0;
    int pre_ = 0;
};

}  // namespace hvx::cli::scope
