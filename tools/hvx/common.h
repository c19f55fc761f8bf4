// Shared pieces of the hvx tool: error kinds and exit statuses, the board
// connection, argument parsing helpers and small formatting helpers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <hvx.h>

namespace hvx::cli {

// Exit statuses of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_BOARD = 1;  // the board, the connection or the run failed
constexpr int EXIT_USAGE = 2;  // the command line is wrong; nothing was done

// A bad argument: reported as one line on standard error, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The board or the run failed: one line on standard error, exit status 1.
struct BoardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Global settings from the command line.
struct Globals {
    std::string target = "127.0.0.1";
    int io_timeout_ms = 10000;
    bool quiet = false;  // no progress on standard error
    bool json = false;   // reports as one JSON document on standard output
};

Globals &globals();

// Tool progress and notes go to standard error; the library's own messages
// stay on standard output as it prints them.
void progress(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Checks the target text (HOST or HOST:PORT with a port of 1-65535); throws
// UsageError otherwise. The library reads the port leniently, the tool does not.
void check_target(const std::string &target);

// Opens the connection named by --target; throws BoardError when it fails.
// Registers a disconnect callback so that a lost connection is noticed.
void connect_board();
// True once the library has reported the connection as lost.
bool link_lost();
// Throws BoardError when the connection was lost (what: what was being done).
void check_link(const char *what);
// Closes the connection if one is open.
void disconnect_board();

// Number parsing: decimal, or hexadecimal with a 0x prefix. Throws UsageError
// naming `what` when the text is not a number in [lo, hi].
long long parse_int(const std::string &text, const char *what, long long lo, long long hi);
double parse_double(const std::string &text, const char *what);
// "on"/"off"/"1"/"0"/"yes"/"no"/"true"/"false".
bool parse_on_off(const std::string &text, const char *what);

// The most channels a board can have (7 ADC chips of 8 channels).
constexpr int kMaxBoardChannels = 56;

// Channel lists: "1,2,5-8", numbered from 1. Returns them sorted and without
// duplicates. what: the option named in errors. max_channel: the range of
// the list (inputs 1-4); 0 for board channels, whose range is the board's
// and is checked once connected (check_channels_on_board), so that a bad
// channel is reported with the board's range in every verb.
std::vector<int> parse_channels(const std::string &text, int max_channel, const char *what = "--channels");
// Checks channels against the board's channel count (hvx_adc_maxch); throws
// UsageError naming the first channel outside it.
void check_channels_on_board(const std::vector<int> &channels);
std::string format_channels(const std::vector<int> &channels);
std::uint32_t channel_mask(const std::vector<int> &channels);

// Names of the run status values ("RUN_OK" ...).
const char *run_status_name(int status);
// Bits per sample for a resolution code 0-3.
int resolution_bits(int code);

// Trigger type by name (OFF, UPPER, ...) or number 0-8.
int parse_trig_type(const std::string &text);
// External trigger mode by name (OFF, RISE, FALL, HIGH) or number 0-3.
int parse_exttrig_mode(const std::string &text);

// Calendar seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(std::int64_t seconds);

// Monotonic seconds since an arbitrary start, from the library's timer.
double now_seconds();

}  // namespace hvx::cli
