// Acquisition against hvx-sim: waveform runs read back sample by sample in
// ADC test mode, event runs over a small ring that wraps several times,
// the walk over a finished run, every way of ending a run early, the board's
// fault modes and the server-side modes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "hvx.h"
#include "pattern.h"
#include "sim_process.h"

using hvx::test::SimProcess;
using hvx::test::sim_default_resolution_bits;

namespace {

// External input 1 on: the simulator's waveform runs then get a frame at
// every trigger period (with every trigger off they capture nothing).
#define OPEN_SIM(sim)                                 \
    HVX_REQUIRE_SIM(sim);                             \
    ASSERT_EQ(hvx_open(IF_REMOTE, (sim).target().c_str()), 1); \
    ASSERT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1)

// Building values from single bytes keeps the decoding independent of the host's byte order and of
// the alignment of p: bytes 0x01, 0x80 give 0x8001.
std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t *p) {
    // The bytes are widened to unsigned 32 bits before shifting; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// One delivered event record, decoded.
struct Event {
    int channel = 0;
    // This is the count from the record's header. The payload vector can be longer, because it
    // also holds the padding words.
    std::uint16_t samples = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t ordinal = 0;  // the simulator numbers a run's records in words 10-11
    std::vector<std::uint16_t> payload;
    int bytes = 0;
    bool valid = false;
};

// Reads the 24-byte header without looking at bytes, so callers must pass at least a whole header.
// The remaining bytes become the payload.
Event decode(const std::uint8_t *p, int bytes) {
    Event e;
    e.bytes = bytes;
    // The mask leaves out bits 4 to 8, which hold the channel, and requires the low four bits to
    // be 1 and bits 9 to 15 to be 0. Thus 0x0011 is valid and means channel 2, while 0x8001 is not
    // valid.
    e.valid = (le16(p) & 0xFE0F) == 1;
    e.channel = ((le16(p) >> 4) & 0x1F) + 1;
    e.samples = le16(p + 2);
    // The timestamp is 48 bits wide, spread over header words 2, 3 and 4 with the lowest word
    // first.
    e.timestamp = std::uint64_t(le16(p + 4)) | std::uint64_t(le16(p + 6)) << 16 |
                  std::uint64_t(le16(p + 8)) << 32;
    e.ordinal = std::uint32_t(le16(p + 20)) | std::uint32_t(le16(p + 22)) << 16;
    // The loop follows the delivered size, not the sample count: a record of 30 samples arrives as
    // 88 bytes and gives 32 words, the last two being padding.
    for (int i = 0; 24 + 2 * i < bytes; ++i) e.payload.push_back(le16(p + 24 + 2 * i));
    return e;
}

// Passed to the event runs as the user pointer. The default of -1 never matches, since the event
// count is at least 1 when it is compared.
struct Collector {
    std::vector<Event> events;
    int abort_at = -1;      // hvx_capture_abort on this event (1-based)
    int interrupt_at = -1;  // hvx_interrupt on this event
};

// The event is stored before any stop is requested, so the one that triggers the stop counts as
// delivered. Comparing for equality makes the request once, even if the drain goes on delivering
// events afterwards.
void collect(void *data, int bytes, void *user) {
    auto *c = static_cast<Collector *>(user);
    c->events.push_back(decode(static_cast<const std::uint8_t *>(data), bytes));
    const int n = int(c->events.size());
    if (n == c->abort_at) hvx_capture_abort();
    if (n == c->interrupt_at) hvx_interrupt();
}

// Every event once, in order, with no gap; payloads as the test pattern.
void expect_complete_run(const std::vector<Event> &events, std::size_t count, int bits, bool pattern) {
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
    // next line.
    ASSERT_EQ(events.size(), count);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const Event &e = events[k];
        ASSERT_TRUE(e.valid) << k;
        ASSERT_EQ(e.ordinal, k) << "event " << k << " out of order or missing";
        if (k > 0) ASSERT_GT(e.timestamp, events[k - 1].timestamp) << k;
        // Payloads are padded to a multiple of four samples: 16 samples need no padding and give
        // 56 bytes, 30 are rounded up to 32 and give 88.
        ASSERT_EQ(std::size_t(e.bytes), 24 + 2 * ((std::size_t(e.samples) + 3) & ~std::size_t(3)));
        // The pattern comparison needs ADC test mode on during the run. The frame number is the
        // event's place in the whole run, not within its channel, and padding words are not
        // compared.
        if (pattern)
            for (int s = 0; s < e.samples; ++s)
                ASSERT_EQ(e.payload[std::size_t(s)], hvx_sim_test_pattern(e.channel, int(k), s, bits))
                    << "event " << k << " sample " << s;
    }
}

// The process callback takes no argument, so its counter and its two trigger points have to be
// globals.
int process_calls = 0;
int abort_after = -1;
int raise_after = -1;
void process_callback() {
    ++process_calls;
    if (process_calls == abort_after) hvx_capture_abort();
    // std::raise returns only after the handler has run, so the interrupt is already requested
    // when the callback returns to the run.
    if (process_calls == raise_after) std::raise(SIGINT);
}
extern "C" void on_sigint(int) { hvx_interrupt(); }

class AcquisitionSim : public testing::Test {
protected:
    // The globals outlive a test, so without this reset one test's abort or signal point could
    // fire in the next when both run in one process.
    void SetUp() override {
        process_calls = 0;
        abort_after = -1;
        raise_after = -1;
    }
    void TearDown() override {
        // Leave a shared simulator as it was found.
        if (hvx_get_interface_type() == IF_REMOTE) {
            // Both requests need the connection, so they come before hvx_close. They run after the
            // test body's locals, its SimProcess included, have been destroyed, so their results
            // are not checked.
            hvx_capture_abort();
            hvx_adc_testmode(0, 0);
        }
        hvx_close();
    }
};

// Reads back every enabled channel of a test-mode run sample by sample.
void expect_test_pattern(const capture_info &info) {
    ASSERT_EQ(info.status, RUN_OK);
    // One channel's data is laid out frame after frame: sample s of frame j sits at j * length +
    // s.
    std::vector<std::uint16_t> buf(std::size_t(info.length) * std::size_t(info.count));
    for (int ch = 1; ch <= 32; ++ch) {
        if (!(info.mask >> (ch - 1) & 1u)) continue;
        // Refilling before each copy keeps samples left over from the previous channel from
        // passing as this channel's data.
        std::fill(buf.begin(), buf.end(), 0xDEAD);
        hvx_capture_datacopy(&info, ch, buf.data());
        for (int j = 0; j < info.count; ++j)
            for (int s = 0; s < info.length; ++s)
                ASSERT_EQ(buf[std::size_t(j) * std::size_t(info.length) + std::size_t(s)],
                          hvx_sim_test_pattern(ch, j, s, info.bits))
                    << "channel " << ch << " frame " << j << " sample " << s;
    }
}

}  // namespace

// ---- waveform runs -------------------------------------------------------

TEST_F(AcquisitionSim, WaveformRunInTestModeReadsBackEverySample) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    capture_info info = hvx_capture_execute(0x8305, 300, 0, 7);  // channels 1, 3, 9, 10, 16
    EXPECT_EQ(info.chnum, 5);
    EXPECT_EQ(info.bits, 16);
    expect_test_pattern(info);
}

TEST_F(AcquisitionSim, WaveformRunAt18BitsReadsBackTheStoredWords) {
    SimProcess sim({"--resolution", "18", "--chips", "1"});
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    capture_info info = hvx_capture_execute(0xFF, 257, 0, 3);
    EXPECT_EQ(info.bits, 18);
    // 257 samples doubled make 514, and the register holds 516.
    EXPECT_EQ(hvx_reg_read(REG_CAP_LENGTH), 516u);  // doubled, rounded up
    expect_test_pattern(info);
}

TEST_F(AcquisitionSim, AbortFromTheProcessCallbackStopsTheBoard) {
    SimProcess sim;
    OPEN_SIM(sim);
    abort_after = 5;
    hvx_regist_process_thread(process_callback);
    // A million frames take far longer than five callbacks, so the run cannot end by itself before
    // the abort.
    capture_info info = hvx_capture_execute(0x1, 100, 0, 1000000);  // about 100 s
    EXPECT_EQ(info.status, RUN_ABORTED);
    // An exact count shows that the callback is not called again once it has asked for the abort.
    EXPECT_EQ(process_calls, 5);
    EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL) & 1u, 0u);
}

TEST_F(AcquisitionSim, InterruptFromASignalHandlerEndsTheRun) {
    SimProcess sim;
    OPEN_SIM(sim);
    // The handler has to be in place before the callback raises SIGINT, whose default action would
    // end the test process.
    auto previous = std::signal(SIGINT, on_sigint);
    raise_after = 3;
    hvx_regist_process_thread(process_callback);
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 100, 0, 1000000);
    const std::string out = hvx::core::console_capture_end();
    // The old handler is put back before the checks. SIG_ERR is signal's failure value and cannot
    // be installed as a handler, so the default action is used instead.
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
    EXPECT_EQ(out, "#CTRL+C pushed abort\n");
    // An interrupt ends the run as RUN_OK, unlike hvx_capture_abort, which ends it as RUN_ABORTED.
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(process_calls, 3);
    EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL) & 1u, 0u);
}

TEST_F(AcquisitionSim, TimeoutStopsALongRun) {
    SimProcess sim;
    OPEN_SIM(sim);
    hvx_capture_timeout(100);
    capture_info info = hvx_capture_execute(0x1, 100, 0, 1000000);
    EXPECT_EQ(info.status, RUN_TIMEOUT);
    EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL) & 1u, 0u);
    // The timeout stays set after a run, so it is put back to 0 to keep it from cutting later runs
    // short.
    hvx_capture_timeout(0);
}

// hvx-sim captures only what a trigger fires: with every input and channel
// trigger off, the OR trigger alone, or a level above the pulses, a run
// stores nothing and ends at its timeout.
TEST_F(AcquisitionSim, ARunThatNothingFiresEndsAtItsTimeout) {
    SimProcess sim;
    OPEN_SIM(sim);
    // OPEN_SIM has switched input 1 on, which would fire frames in all the cases below.
    ASSERT_EQ(hvx_exttrig_set(1, EXTTRIG_OFF), 1);
    struct Case {
        const char *name;
        int type, level, ortrig;
    };
    const Case cases[] = {
        {"every trigger off", TRIG_OFF, 0, 0},
        {"the OR trigger alone", TRIG_OFF, 0, 1},
        {"RISE above the pulses", TRIG_RISE, 60000, 0},
    };
    hvx_capture_timeout(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round sets both the channel trigger and the OR trigger, so nothing carries over
        // from the case before.
        ASSERT_EQ(hvx_trig_set(1, c.type, c.level), 1);
        hvx_trig_ortrig(c.ortrig);
        const capture_info info = hvx_capture_execute(0x3, 128, 0, 1);
        EXPECT_EQ(info.status, RUN_TIMEOUT);
        EXPECT_EQ(hvx_capture_status(), 7) << "stopped while armed";
        // The address is still at the start of the data area, the same 0x20000480 the ring tests
        // subtract, so nothing was written.
        EXPECT_EQ(hvx_reg_read(REG_CAP_ADDR), 0x20000480u) << "no frame stored";
    }
    hvx_trig_ortrig(0);
    ASSERT_EQ(hvx_trig_set(1, TRIG_RISE, 30000), 1);  // within the pulses' range
    // The counter-check: with the level lowered from 60000 to 30000 and the same timeout still
    // set, the run completes, so the timeouts above came from the trigger settings.
    EXPECT_EQ(hvx_capture_execute(0x3, 128, 0, 5).status, RUN_OK);
    hvx_trig_set(1, TRIG_OFF, 0);  // a shared simulator as it was found
    hvx_capture_timeout(0);
}

TEST_F(AcquisitionSim, CaptureErrorFault) {
    SimProcess sim({"--fault-capture-error"});
    OPEN_SIM(sim);
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 100, 0, 2);
    EXPECT_EQ(hvx::core::console_capture_end(), "err1\n");
    EXPECT_EQ(info.status, RUN_ERROR);
    Collector c;
    hvx::core::console_capture_begin();
    // The same fault in an event run. Its console output is captured only to keep it out of the
    // test log and is not compared.
    info = hvx_evcap_execute(0x1, 20, 5, collect, &c);
    hvx::core::console_capture_end();
    EXPECT_EQ(info.status, RUN_ERROR);
    EXPECT_EQ(info.evnum, 0);
}

// ---- event runs ----------------------------------------------------------

TEST_F(AcquisitionSim, EventRunOverASmallRingDeliversEveryEventOnce) {
    // 1600 records of 16 samples at 400 per second: the ring holds 1.25 s of
    // them (a whole number of records: each wrap ends a record exactly at the
    // ring end), so it wraps three times and the drains follow every wrap.
    SimProcess sim({"--small-ring", "--event-rate", "400", "--event-length", "16", "--seed", "7"});
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    Collector c;
    hvx::core::console_capture_begin();
    // With 5 as the third argument the second is the number of events to take; with 4, as in the
    // next test, it is the run time in seconds.
    capture_info info = hvx_evcap_execute(0x3, 1600, 5, collect, &c);
    const std::string out = hvx::core::console_capture_end();
    EXPECT_EQ(info.status, RUN_OK) << out;
    EXPECT_EQ(info.evnum, 1600);
    EXPECT_EQ(hvx_reg_read(REG_EVCOUNT), 1600u);
    EXPECT_NE(out.find("Elapsed "), std::string::npos);
    EXPECT_EQ(out.find("corrupted"), std::string::npos);
    expect_complete_run(c.events, 1600, sim_default_resolution_bits(), true);
    // The ring's size is its end address less its start. A record takes 24 + 2 * 16 = 56 bytes, so
    // the run stores 89600 bytes, which must exceed three rings.
    const std::uint32_t ring = hvx_reg_read(REG_RING_END) - 0x20000480u;
    EXPECT_GT(1600u * 56u, 3u * ring) << "the ring should have wrapped at least three times";
    for (const Event &e : c.events) EXPECT_TRUE(e.channel == 1 || e.channel == 2);
}

TEST_F(AcquisitionSim, EventRunOverAReprogrammedRingEndWraps) {
    // Any simulator (also the shared one under Wine): a ring of 50.25 records
    // of 4 samples, so that records are split at its end, which the board
    // fills at 0.8 rings per second, for 4 s.
    SimProcess sim;
    OPEN_SIM(sim);
    const std::uint32_t old_end = hvx_reg_read(REG_RING_END);
    // A record of 4 samples takes 24 + 8 = 32 bytes, so 1608 bytes hold 50 records and 8 bytes of
    // the next, which continues at the ring's start.
    ASSERT_EQ(hvx_reg_write(REG_RING_END, 0x20000480u + 1608u), 1);
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    Collector c;
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x1, 4, 4, collect, &c);
    const std::string out = hvx::core::console_capture_end();
    // The ring end is restored straight after the run, before the results are checked, so that a
    // shared simulator does not keep the small ring.
    hvx_reg_write(REG_RING_END, old_end);
    EXPECT_EQ(info.status, RUN_OK) << out;
    EXPECT_EQ(out.find("corrupted"), std::string::npos) << out;
    // A run timed in seconds has no fixed event count, so the board's count is compared with what
    // the callback received.
    EXPECT_EQ(std::uint32_t(info.evnum), c.events.size());
    expect_complete_run(c.events, std::size_t(info.evnum), sim_default_resolution_bits(), true);
    // Three rings are 4824 bytes, so at least 151 records of 32 bytes are needed.
    EXPECT_GT(c.events.size() * 32u, 3u * 1608u) << "the ring should have wrapped at least three times";
}

TEST_F(AcquisitionSim, GetNextWalksAFinishedRun) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    Collector c;
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x5, 30, 5, collect, &c);
    hvx::core::console_capture_end();
    ASSERT_EQ(info.status, RUN_OK);
    ASSERT_EQ(info.evnum, 30);
    expect_complete_run(c.events, 30, sim_default_resolution_bits(), true);

    capture_event ev{};
    // 30 samples are padded to 32 words, so the buffer must have room for the padding too.
    std::vector<std::uint16_t> payload(32);
    for (int k = 0; k < 30; ++k) {
        const Event &e = c.events[std::size_t(k)];
        // Repeated calls with the same info step through the stored records in the order in which
        // the callback saw them.
        ASSERT_EQ(hvx_evcap_get_next(&info, &ev, payload.data()), 1) << k;
        EXPECT_EQ(ev.index, k);
        EXPECT_EQ(ev.channel, e.channel);
        EXPECT_EQ(ev.samples, 30);
        EXPECT_EQ(ev.timestamp, e.timestamp);
        // Positions count 16-bit words: 576 words are the 0x480 bytes before the data, and each
        // record adds 12 header words and 32 payload words. Record 1 is therefore at 620.
        EXPECT_EQ(ev.position, 576 + k * (12 + 32));
        // Whole vectors are compared, so the two padding words must match as well as the 30
        // samples.
        EXPECT_EQ(payload, e.payload);
    }
    // Past the last record the call returns 0 and also sets the sample count to 0.
    EXPECT_EQ(hvx_evcap_get_next(&info, &ev, payload.data()), 0);
    EXPECT_EQ(ev.samples, 0);
}

TEST_F(AcquisitionSim, AbortFromTheEventCallback) {
    SimProcess sim;
    OPEN_SIM(sim);
    Collector c;
    c.abort_at = 1;
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x1, 10, 4, collect, &c);  // 10 s programmed
    const std::string out = hvx::core::console_capture_end();
    EXPECT_EQ(info.status, RUN_ABORTED);
    EXPECT_NE(out.find("#capture aborted.\n"), std::string::npos) << out;
    EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL) & 1u, 0u);
    // The drain that aborted finished its walk: what it delivered is whole.
    ASSERT_FALSE(c.events.empty());
    // Test mode is off here, so only validity, order and sizes are checked and the 16 bits are not
    // used. Taking the count from the events themselves accepts any number of them.
    expect_complete_run(c.events, c.events.size(), 16, false);
}

TEST_F(AcquisitionSim, InterruptFromTheEventCallbackEndsWithAFinalDrain) {
    SimProcess sim;
    OPEN_SIM(sim);
    Collector c;
    c.interrupt_at = 1;
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x3, 10, 4, collect, &c);
    const std::string out = hvx::core::console_capture_end();
    // In contrast to the abort test, the interrupted run counts as RUN_OK, and its event count
    // must match what was delivered.
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_NE(out.find("#CTRL+C pushed abort\n"), std::string::npos) << out;
    EXPECT_EQ(hvx_reg_read(REG_CAP_CTRL) & 1u, 0u);
    // Every event the board stored reached the callback, once and in order.
    EXPECT_EQ(std::size_t(info.evnum), c.events.size());
    expect_complete_run(c.events, std::size_t(info.evnum), 16, false);
}

TEST_F(AcquisitionSim, CorruptedEventStopsTheDrains) {
    SimProcess sim({"--fault-corrupt-event", "5"});
    OPEN_SIM(sim);
    Collector c;
    hvx::core::console_capture_begin();
    capture_info info = hvx_evcap_execute(0x1, 40, 5, collect, &c);
    const std::string out = hvx::core::console_capture_end();
    EXPECT_EQ(info.status, RUN_CORRUPTED);
    // The event count still covers all 40 events the board stored, although only the four before
    // the corrupted fifth reach the callback.
    EXPECT_EQ(info.evnum, 40);
    // The 8001 in the message is a header word with bit 15 set, which decode would also reject.
    EXPECT_NE(out.find("data corrupted! 8001\n"), std::string::npos) << out;
    expect_complete_run(c.events, 4, 16, false);
}

// ---- server-side modes -----------------------------------------------------

TEST_F(AcquisitionSim, ServerEventCaptureDeliversThroughGetdata) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_evcap_start(0x3, 32, 20), 20);
    int status[12] = {};
    // The deadline turns a server that never stores events into a test failure instead of an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        ASSERT_NE(hvx_evcap_status(status), 9);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server stored no events";
    } while (status[2] < 20);  // records pending
    EXPECT_EQ(status[6], 0x3);
    EXPECT_EQ(status[7], 32);

    ASSERT_EQ(hvx_evcap_getdata(), 12);
    std::uint8_t word[4];
    ASSERT_EQ(hvx_get_mcadata(word, 4), 4);
    // The server sends a 4-byte length first and then that many bytes. Both have to be read in
    // full, or the rest would be taken for the reply to the next request.
    const std::uint32_t n = le32(word);
    ASSERT_EQ(n % 88, 0u);  // whole records of 32 samples
    // A record is 24 + 2 * 32 = 88 bytes. More than 20 of them may have arrived since the status
    // was read, so this is only a lower limit.
    ASSERT_GE(n, 20u * 88u);
    std::vector<std::uint8_t> data(n);
    ASSERT_EQ(hvx_get_mcadata(data.data(), int(n)), int(n));
    for (std::uint32_t at = 0; at < n; at += 88) {
        Event e = decode(data.data() + at, 88);
        EXPECT_TRUE(e.valid);
        EXPECT_EQ(e.samples, 32);
        EXPECT_TRUE(e.channel == 1 || e.channel == 2);
    }
    EXPECT_EQ(hvx_evcap_start(0, 0, 0), 20);
    // All ones is the value for no answer, so any other value shows that the earlier replies were
    // read to their last byte.
    EXPECT_NE(hvx_remote_version(), 0xFFFFFFFFu);  // still in step
}

TEST_F(AcquisitionSim, McaHeaderAndHistogram) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_mca_start(256, 1, 1), 20);  // attach the histogram, clear it
    std::uint8_t header[64];
    ASSERT_EQ(hvx_get_mcaheader(header), 128);
    EXPECT_EQ(le32(header), 0x3141434Du);
    EXPECT_EQ(le32(header + 4), 1u);    // running
    EXPECT_EQ(le32(header + 8), 256u);  // bins
    EXPECT_EQ(le32(header + 20), 3u);   // flags
    // The header gives the byte size of the histogram that follows it: four bytes a bin, 256 bins,
    // times the word at offset 12.
    const std::uint32_t hist = le32(header + 16);
    EXPECT_EQ(hist, 4u * 256u * le32(header + 12));
    std::vector<std::uint8_t> data(hist);
    // The histogram follows the header on the connection, so all of it has to be read before the
    // next request is sent.
    ASSERT_EQ(hvx_get_mcadata(data.data(), int(hist)), int(hist));
    EXPECT_EQ(hvx_mca_stop(), 12);
    EXPECT_EQ(hvx_mca_clear(), 12);
    ASSERT_EQ(hvx_mca_start(256, 0, 0), 20);  // no histogram after the header
    ASSERT_EQ(hvx_get_mcaheader(header), 128);
    // Started without the histogram, the server announces 0 bytes, so no hvx_get_mcadata call may
    // follow this header.
    EXPECT_EQ(le32(header + 16), 0u);
    EXPECT_EQ(hvx_mca_stop(), 12);
    EXPECT_NE(hvx_remote_version(), 0xFFFFFFFFu);
}

TEST_F(AcquisitionSim, StatusBlocksAndClockPhase) {
    SimProcess sim;
    OPEN_SIM(sim);
    std::vector<std::uint8_t> status(1504);
    ASSERT_EQ(remote_get_status(status.data()), 1);
    EXPECT_EQ(le32(status.data()), 0x54535848u);
    EXPECT_EQ(le32(status.data() + 12), hvx_reg_read(REG_ADC_CONFIG));

    std::vector<std::uint8_t> upp(2316, 0xEE);
    ASSERT_EQ(hvx_get_upp_status(upp.data()), 2348);
    // The return value is the length the server puts in the block's first word, not the size of
    // the buffer.
    EXPECT_EQ(le32(upp.data()), 2348u);
    EXPECT_EQ(le32(upp.data() + 4), 0x54535848u);

    EXPECT_EQ(hvx_remote_clkphase(12), 12);
    EXPECT_EQ(hvx_remote_clkphase(-1), 12);  // a negative value only reads
    // The phase goes back to 0, the value the next test expects to read, also from a shared
    // simulator.
    EXPECT_EQ(hvx_remote_clkphase(0), 0);
}

TEST_F(AcquisitionSim, LongStatusBlockKeepsTheConnectionInStep) {
    SimProcess sim({"--upp-status-len", "5000"});
    OPEN_SIM(sim);
    std::vector<std::uint8_t> upp(2316);
    ASSERT_EQ(hvx_get_upp_status(upp.data()), 5000);
    EXPECT_EQ(le32(upp.data()), 5000u);
    // This request and the next get their own answers only if the whole 5000-byte block has been
    // taken off the connection, including what lies beyond the 2316 bytes of the buffer.
    EXPECT_EQ(hvx_fpga_version(), 0x00050101u);
    EXPECT_EQ(hvx_remote_clkphase(-1), 0);
}
