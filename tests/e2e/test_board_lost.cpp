// The board lost in the middle of a run: hvx-sim is ended from another thread
// (SIGKILL, or SIGTERM, on which it shuts its connections down in an orderly
// way first) while a waveform run polls and while an event run drains a ring
// that wraps. Each run returns soon after with the status of a lost
// connection, the events delivered before the loss came once each and in
// order, the disconnect callback ran once, and later requests fail at once.
//
// The simulator is ended when the run's callback has been called a given
// number of times, so the loss always falls inside the run: either while the
// callback waits for the simulator to be gone (the library is between two
// exchanges, or inside a drain whose fetched span it is still handing over),
// or while the run goes on (the loss lands wherever the run then is).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/capture.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "platform/platform.h"
#include "sim_process.h"

#if !defined(SIGKILL)
#define SIGKILL 9  // Windows: no such signal; the tests skip there (the simulator is not ours)
#endif

using hvx::test::SimProcess;
using Clock = std::chrono::steady_clock;

using namespace hvx::test;

namespace {

// A run that returns later than this after the loss has hung.
constexpr auto return_bound = std::chrono::seconds(10);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


// Ends the simulator on a thread of its own once the run asks for it.
class Killer {
public:
    Killer(SimProcess &sim, int signal) : sim_(sim), signal_(signal), thread_([this] { run(); }) {}
    ~Killer() {
        {
            std::lock_guard<std::mutex> l(mu_);
            give_up_ = !asked_;  // the run never asked: the thread ends without a kill
            asked_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Called from the run's callback. With wait, returns once the simulator
    // is gone (bounded); false when it is not gone in time.
    bool ask(bool wait) {
        std::unique_lock<std::mutex> l(mu_);
        asked_ = true;
        cv_.notify_all();
        if (!wait) return true;
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return killed_; });
    }

    // Waits (bounded) until the simulator is gone; false when it is not.
    bool wait_killed() {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(15), [&] { return killed_; });
    }
    bool signalled() {
        std::lock_guard<std::mutex> l(mu_);
        return signalled_;
    }
    // When the signal was sent: the loss is no earlier.
    Clock::time_point signalled_at() {
        std::lock_guard<std::mutex> l(mu_);
        return signalled_at_;
    }

private:
    void run() {
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [&] { return asked_; });
            if (give_up_) return;
            signalled_ = true;
            signalled_at_ = Clock::now();
        }
        sim_.kill_and_wait(signal_);
        {
            std::lock_guard<std::mutex> l(mu_);
            killed_ = true;
        }
        cv_.notify_all();
    }

    SimProcess &sim_;
    const int signal_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool asked_ = false;
    bool give_up_ = false;
    bool signalled_ = false;
    bool killed_ = false;
    Clock::time_point signalled_at_{};
    std::thread thread_;
};

struct Loss {
    const char *name;
    int signal;
    bool wait_in_callback;  // the callback waits until the simulator is gone
};

const Loss losses[] = {
    {"SIGKILL between exchanges", SIGKILL, true},
    {"SIGTERM between exchanges", SIGTERM, true},
    {"SIGKILL while the run goes on", SIGKILL, false},
    {"SIGTERM while the run goes on", SIGTERM, false},
};

std::string loss_name(const testing::TestParamInfo<Loss> &info) {
    std::string out;
    for (const char *p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
    return out;
}

class BoardLost : public testing::TestWithParam<Loss> {
protected:
    void SetUp() override {
        count_disconnects();
    }
    void TearDown() override {
        hvx_regist_process_thread(nullptr);
        hvx_close();
    }

    // After the loss: later requests fail cleanly. A connection the peer
    // closed stays stored until an exchange on it fails (a request before
    // that comes back with its reply incomplete); that exchange runs the
    // failure path, and every request after it fails at its send without the
    // callback. The connection's network start-up has then been given back.
    void expect_later_requests_fail() {
        hvx::core::console_capture_begin();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (disconnects == 0 && Clock::now() < deadline) hvx_remote_version();
        EXPECT_EQ(disconnects, 1) << "no exchange failed on the lost connection";
        EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL), 0xFFFFFFFFu);
        EXPECT_EQ(hvx_reg_write(REG_CAP_CTRL, 0), 0);
        EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
        std::uint8_t buf[64];
        EXPECT_EQ(hvx_mem_read(0x480, sizeof buf, buf), -1);
        hvx::core::console_capture_end();
        EXPECT_EQ(disconnects, 1) << "the failure path ran again";
        EXPECT_EQ(net_startups(), 0);
        EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    }
};

// ---- waveform run ----------------------------------------------------------

Killer *wave_killer = nullptr;
int wave_calls = 0;
int wave_kill_at = 0;
bool wave_wait = false;
bool wave_kill_seen = true;
void wave_process() {
    if (++wave_calls == wave_kill_at) wave_kill_seen = wave_killer->ask(wave_wait);
}

TEST_P(BoardLost, WaveformRunEndsWithAnErrorWhenTheBoardIsLostWhileItPolls) {
    const Loss loss = GetParam();
    SimProcess sim;
    HVX_REQUIRE_SIM(sim);
    if (sim.pid() <= 0) GTEST_SKIP() << "the simulator is not ours to stop";
    ASSERT_EQ(hvx_open(IF_REMOTE, sim.target().c_str()), 1);
    ASSERT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);  // frames at every trigger period

    Killer killer(sim, loss.signal);
    wave_killer = &killer;
    wave_calls = 0;
    wave_kill_at = 50;
    wave_wait = loss.wait_in_callback;
    wave_kill_seen = true;
    hvx_regist_process_thread(wave_process);
    hvx_capture_timeout(30000);  // the run's own deadline: a hang ends as RUN_TIMEOUT

    hvx::core::console_capture_begin();
    const capture_info info = hvx_capture_execute(0x1, 100, 0, 1000000);  // about 100 s of frames
    const auto returned = Clock::now();
    const std::string out = hvx::core::console_capture_end();
    hvx_capture_timeout(0);

    ASSERT_TRUE(wave_kill_seen) << "the simulator did not end in time";
    ASSERT_TRUE(killer.signalled()) << "the run ended before the loss; output: " << out;
    ASSERT_TRUE(killer.wait_killed()) << "the simulator did not end";
    EXPECT_LT(returned - killer.signalled_at(), return_bound);
    EXPECT_EQ(info.status, RUN_ERROR) << out;
    EXPECT_GE(wave_calls, wave_kill_at);
    EXPECT_NE(info.end_time, 0);
    std::printf("board lost, waveform run, %s: returned %.1f ms after the signal, status %d, %d polls\n",
                loss.name, ms(returned - killer.signalled_at()), info.status, wave_calls);
    // A peer that closed leaves the connection stored until an exchange fails.
    EXPECT_LE(disconnects, 1);
    expect_later_requests_fail();

    // A new simulator is reached as before and runs a waveform to its end.
    SimProcess again;
    ASSERT_TRUE(again.available()) << again.why_unavailable();
    hvx_regist_process_thread(nullptr);
    ASSERT_EQ(hvx_open(IF_REMOTE, again.target().c_str()), 1);
    ASSERT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);
    EXPECT_EQ(hvx_capture_execute(0x1, 100, 0, 5).status, RUN_OK);
    EXPECT_EQ(disconnects, 1);
}

// ---- event run -----------------------------------------------------------

std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }

struct Delivered {
    std::uint32_t ordinal;  // the simulator numbers a run's records in words 10-11
    std::uint64_t timestamp;
    bool valid;
};

struct EventSink {
    std::vector<Delivered> events;
    Killer *killer = nullptr;
    std::size_t kill_at = 0;
    bool wait = false;
    bool kill_seen = true;
    std::size_t before_loss = 0;  // events delivered when the simulator was gone
};

void collect(void *data, int bytes, void *user) {
    auto *sink = static_cast<EventSink *>(user);
    const auto *p = static_cast<const std::uint8_t *>(data);
    Delivered d{};
    d.valid = bytes >= 24 && (le16(p) & 0xFE0F) == 1;
    if (bytes >= 24) {
        d.ordinal = std::uint32_t(le16(p + 20)) | std::uint32_t(le16(p + 22)) << 16;
        d.timestamp = std::uint64_t(le16(p + 4)) | std::uint64_t(le16(p + 6)) << 16 |
                      std::uint64_t(le16(p + 8)) << 32;
    }
    sink->events.push_back(d);
    if (sink->events.size() == sink->kill_at) {
        sink->kill_seen = sink->killer->ask(sink->wait);
        sink->before_loss = sink->events.size();
    }
}

TEST_P(BoardLost, EventRunEndsWithAnErrorWhenTheBoardIsLostWhileItDrains) {
    const Loss loss = GetParam();
    // 400 records a second in a ring of 1.25 s of them: the second drain
    // follows the writer over the ring end; each drain fetches its span in
    // pieces of 4 KiB, so a loss inside a drain falls between two fetches.
    SimProcess sim({"--small-ring", "--event-rate", "400", "--event-length", "16", "--seed", "3"});
    HVX_REQUIRE_SIM(sim);
    if (sim.pid() <= 0) GTEST_SKIP() << "the simulator is not ours to stop";
    ASSERT_EQ(hvx_open(IF_REMOTE, sim.target().c_str()), 1);
    hvx::acquisition::drain_piece_bytes = 4096;

    Killer killer(sim, loss.signal);
    EventSink sink;
    sink.killer = &killer;
    sink.kill_at = 600;  // in the second drain, past the ring end (a ring holds about 500)
    sink.wait = loss.wait_in_callback;

    hvx::core::console_capture_begin();
    const capture_info info = hvx_evcap_execute(0x3, 20, 4, collect, &sink);  // 20 s programmed
    const auto returned = Clock::now();
    const std::string out = hvx::core::console_capture_end();

    ASSERT_TRUE(sink.kill_seen) << "the simulator did not end in time";
    ASSERT_TRUE(killer.signalled()) << "the run ended before the loss; output: " << out;
    ASSERT_TRUE(killer.wait_killed()) << "the simulator did not end";
    EXPECT_LT(returned - killer.signalled_at(), return_bound);
    EXPECT_EQ(info.status, RUN_ERROR) << out;
    EXPECT_EQ(info.evnum, 0);
    EXPECT_EQ(out.find("corrupted"), std::string::npos) << out;
    EXPECT_LE(disconnects, 1);

    // What was delivered is the run's records from the first on, each once
    // and in order: none lost before the loss, none repeated after it.
    ASSERT_GE(sink.events.size(), sink.kill_at);
    for (std::size_t k = 0; k < sink.events.size(); ++k) {
        const Delivered &e = sink.events[k];
        ASSERT_TRUE(e.valid) << "event " << k;
        ASSERT_EQ(e.ordinal, k) << "event " << k << " repeated, out of order or missing";
        if (k > 0) ASSERT_GT(e.timestamp, sink.events[k - 1].timestamp) << "event " << k;
    }
    std::printf("board lost, event run, %s: returned %.1f ms after the signal, status %d, "
                "%zu events delivered once and in order, %zu of them after the %zu-th\n",
                loss.name, ms(returned - killer.signalled_at()), info.status, sink.events.size(),
                sink.events.size() - sink.before_loss, sink.before_loss);
    if (loss.wait_in_callback) {
        // Only what the drain had fetched before the loss follows: at most
        // the rest of one piece.
        EXPECT_LE((sink.events.size() - sink.before_loss) * 56, 4096u + 56u);
    }
    expect_later_requests_fail();
}

INSTANTIATE_TEST_SUITE_P(Losses, BoardLost, testing::ValuesIn(losses), loss_name);

}  // namespace
