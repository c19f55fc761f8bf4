// Out-of-step detection and the exchange deadline. Bytes waiting on the
// socket before a request that reads a reply mean every later reply would
// be read from the wrong bytes: the connection is ended instead. A bound set
// with hvx_set_timeout limits the whole exchange, with room for large
// transfers at the floor rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {

// Polls (bounded) until at least n unread bytes have reached the library's
// socket; true when they have.
bool unread_at_least(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (unread_reply_bytes() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class StreamStep : public OpenPeer {
protected:
    BoardModel board;
    void SetUp() override { start(board.handler()); }
};

}  // namespace

TEST_F(StreamStep, SurplusAfterAReplyEndsTheConnectionAtTheNextRequest) {
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command == CMD_REG_READ && r.words.at(0) == 7)
            return Reply::data(le32s({0x11111111, 0x22222222}));  // 4 bytes too many
        return std::nullopt;
    };
    EXPECT_EQ(hvx_reg_read(7), 0x11111111u);
    ASSERT_TRUE(unread_at_least(4));
    const std::size_t requests_before = peer->requests().size();

    console_capture_begin();
    EXPECT_EQ(hvx_reg_read(8), 0xFFFFFFFFu) << "not the surplus word read as the reply";
    EXPECT_EQ(console_capture_end(),
              "Connection out of step: 4 unexpected bytes waiting before a request\n");
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(hvx_connection_ok(), 0);
    EXPECT_FALSE(socket_stored());
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_EQ(peer->requests().size(), requests_before) << "the request was not sent";
    // Later requests fail at their send, without the callback.
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(StreamStep, StatusBlockWithANegativeLengthWordLeavesItsBodyUnread) {
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_UPP_STATUS) return std::nullopt;
        Bytes out = le32s({0xFFFFFFFFu});
        out.resize(100, 0xA5);
        return Reply::data(std::move(out));
    };
    std::vector<std::uint8_t> buffer(2316);
    EXPECT_EQ(hvx_get_upp_status(buffer.data()), 4);
    ASSERT_TRUE(unread_at_least(96));
    console_capture_begin();
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu) << "not 0 read from the block's body";
    EXPECT_EQ(console_capture_end(),
              "Connection out of step: 96 unexpected bytes waiting before a request\n");
    EXPECT_EQ(disconnects, 1);
}

// Every command of the table on one connection, including the commands
// whose reply a later hvx_get_mcadata collects and requests without a reply
// of their own sent while that data waits: none of it trips the check.
TEST_F(StreamStep, NoLegitimateSequenceTripsTheCheck) {
    const Bytes records = [] {
        Bytes b = le32s({64});
        b.resize(64, 0x3C);
        return b;
    }();
    board.intercept = [&records](const Request &r) -> std::optional<Reply> {
        if (r.command == CMD_EVCAP_GETDATA) return Reply::data(records);
        return std::nullopt;
    };
    board.set(7, 0x77);
    board.write_memory(0, le32s({1, 2, 3, 4}).data(), 16);
    std::vector<std::uint8_t> buf(4096);
    int status[12] = {};
    mem_table_item items[2] = {{0, 8}, {8, 8}};

    struct Step {
        const char *name;
        std::function<bool()> call;
    };
    const std::vector<Step> steps = {
        {"version", [] { return hvx_remote_version() == 0x00010002u; }},
        {"reg_read", [] { return hvx_reg_read(7) == 0x77u; }},
        {"reg_write", [] { return hvx_reg_write(7, 5) == 1; }},
        {"mem_read", [&] { return hvx_mem_read(0, 16, buf.data()) == 16; }},
        {"mem_read_empty", [&] { return hvx_mem_read(0, 0, buf.data()) == 0; }},
        {"mem_vaddr", [] { return hvx_mem_vaddr(0x40) != nullptr; }},
        {"table_read", [&] { return hvx_mem_read_table(buf.data(), items, 2) == 2; }},
        {"adc_reset", [] { return hvx_adc_reset() == 1; }},
        {"adc_freq", [] { return hvx_adc_freq(100) == 1; }},
        {"clk_phase", [] { return hvx_remote_clkphase(3) == 0; }},
        {"get_status", [&] { return remote_get_status(buf.data()) == 1; }},
        {"upp_status", [&] { return hvx_get_upp_status(buf.data()) == 100; }},
        {"mca_header", [&] { return hvx_get_mcaheader(buf.data()) == 128; }},
        {"evcap_start", [] { return hvx_evcap_start(1, 2, 3) == 20; }},
        {"evcap_status", [&] { return hvx_evcap_status(status) == 0; }},
        {"evcap_status_null", [] { return hvx_evcap_status(nullptr) == 0; }},
        {"mca_start", [] { return hvx_mca_start(5, 1, 0) == 20; }},
        // The data request's reply waits while requests go out.
        {"evcap_getdata", [] { return hvx_evcap_getdata() == 12; }},
        {"data_waits", [] { return unread_at_least(64); }},
        {"mca_stop", [] { return hvx_mca_stop() == 12; }},
        {"mca_clear", [] { return hvx_mca_clear() == 12; }},
        {"mcadata_length", [&] { return hvx_get_mcadata(buf.data(), 4) == 4; }},
        {"mcadata_records", [&] { return hvx_get_mcadata(buf.data(), 60) == 60; }},
        // Taken in full: requests are checked again, and nothing waits.
        {"reg_read_after", [] { return hvx_reg_read(7) == 5u; }},
        {"getdata_again", [] { return hvx_evcap_getdata() == 12; }},
        {"mcadata_whole", [&] { return hvx_get_mcadata(buf.data(), 64) == 64; }},
        {"version_after", [] { return hvx_remote_version() == 0x00010002u; }},
    };
    for (const Step &step : steps) {
        console_capture_begin();
        const bool ok = step.call();
        const std::string said = console_capture_end();
        EXPECT_TRUE(ok) << step.name;
        EXPECT_EQ(said.find("out of step"), std::string::npos) << step.name << ": " << said;
        ASSERT_EQ(hvx_connection_ok(), 1) << step.name;
    }
    EXPECT_EQ(disconnects, 0);
}

// A server that sends one byte every 0.4 s: each receive alone stays within
// a 1000 ms bound, the exchange does not.
TEST_F(StreamStep, TheBoundLimitsTheWholeExchange) {
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_VERSION) return std::nullopt;
        return Reply::word(0x01020304).in_pieces(1).paced(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    };
    hvx_set_timeout(1000);
    console_capture_begin();
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    console_capture_end();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket_stored());
}

// 1 MB in ten pieces 30 ms apart (about 3 MB/s, above the 1 MB/s floor) takes
// longer than the 100 ms bound alone, but not than bound + size / floor rate.
TEST_F(StreamStep, ALargeTransferAtTheFloorRateIsNotCut) {
    constexpr std::uint32_t size = 1000000;
    Bytes data(size);
    for (std::uint32_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 7);
    board.write_memory(0, data.data(), size);
    board.intercept = [&data](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_MEM_READ || r.third != 8) return std::nullopt;
        return Reply::data(data).in_pieces(int(size / 10)).paced(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    };
    hvx_set_timeout(100);
    Bytes got(size);
    console_capture_begin();
    EXPECT_EQ(hvx_mem_read(0, size, got.data()), int(size));
    console_capture_end();
    EXPECT_EQ(got, data);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(hvx_connection_ok(), 1);
}
