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
constexpr int exit_ok = 0;
constexpr int exit_board = 1;  // the board, the connection or the run failed
constexpr int exit_usage = 2;  // the command line is wrong; nothing was done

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
    bool quiet = false;    // no progress and no library messages on standard error
    bool verbose = false;  // library messages verbatim, '!' partial-delivery markers included
    bool json = false;     // reports as one JSON document on standard output
};

Globals &globals();

// Standard output carries only results. Tool progress and notes, the
// one-line reason of a failure and the library's own messages go to standard
// error, through one writer that keeps the progress line on its own row.
void progress(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes text to standard error as it is (the reason line, library messages).
void write_stderr(const char *text, size_t len);

// Routes the library's messages (hvx_set_output): to standard error, without
// the bare '!' markers unless --verbose, none with --quiet.
void route_library_output();
// While alive, the library's messages are the verb's result (a memory dump, a
// register listing) for standard output ('!' markers dropped unless
// --verbose; --quiet keeps them). They are held back until print(), so that
// a listing read over a lost connection is never shown; past 16 MiB they
// are passed on as they come, except with --json, where the whole text is
// kept for the report (text()).
class LibraryResultScope {
public:
    LibraryResultScope();
    ~LibraryResultScope();  // drops what was held back
    void print();
    const std::string &text() const;
    LibraryResultScope(const LibraryResultScope &) = delete;
    LibraryResultScope &operator=(const LibraryResultScope &) = delete;
};
// The library announces a raised interrupt flag as "#CTRL+C pushed abort";
// when the tool raised it itself (--duration), that line is dropped.
void drop_ctrl_c_note(bool drop);

// A progress line that owns its terminal row: on a terminal each update
// rewrites the row (carriage return), other messages clear it first and the
// next update draws it again; elsewhere every update is a line of its own.
// Nothing is shown with --quiet. Safe to update from another thread.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();  // ends the row (as finish)
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    void update(const std::string &text);
    // Leaves the last text standing on its row (a newline on a terminal).
    void finish();
    bool on_terminal() const { return tty_; }

private:
    bool tty_ = false;
    bool finished_ = false;
};

// Text from outside (a target, a number as typed) for a message: control
// characters shown as '?', cut to max characters with "...".
std::string shown(const std::string &text, size_t max = 64);

// Checks the target text (HOST or HOST:PORT with a port of 1-65535); throws
// UsageError otherwise. The library reads the port leniently, the tool does not.
void check_target(const std::string &target);

// Opens the connection named by --target; throws BoardError when it fails.
// Registers a disconnect callback so that a lost connection is noticed.
void connect_board();
// True once an exchange failed or the peer closed the connection, even in
// the middle of a reply (hvx_connection_ok): replies may then be incomplete.
bool link_lost();
// Throws BoardError when the connection was lost (what: what was being done):
// a server that stopped answering within --io-timeout is named as such.
// Every verb calls it after its exchanges and before it prints or writes
// what they returned.
void check_link(const char *what);
// Throws the lost-connection error of check_link: for a receive that came
// back short without the library marking the connection (hvx_get_mcadata).
[[noreturn]] void throw_link_lost(const char *what);
// Closes the connection if one is open.
void disconnect_board();

// Number parsing: decimal, or hexadecimal with a 0x prefix. Throws UsageError
// naming `what` when the text is not a number in [lo, hi].
long long parse_int(const std::string &text, const char *what, long long lo, long long hi);
double parse_double(const std::string &text, const char *what);
// "on"/"off"/"1"/"0"/"yes"/"no"/"true"/"false".
bool parse_on_off(const std::string &text, const char *what);

// The most channels a board can have (7 ADC chips of 8 channels).
constexpr int max_board_channels = 56;
// Run channel masks are 32 bits wide: a run takes channels 1-32.
constexpr int mask_channels = 32;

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
