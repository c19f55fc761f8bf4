/*
 * Connects a command-line program to a board through the hvx library, turns argument text into
 * checked values and decides which stream each message goes to. Bad arguments raise UsageError and
 * connection trouble raises BoardError. The disconnect callback only records a loss in shared
 * flags; check_link later turns them into an exception, so it belongs after library calls whose
 * results a dead link could falsify. Library text arrives through another callback, which holds it
 * as a result for stdout or passes it to stderr, where one mutex and a few row flags keep messages
 * and the progress row apart.
 */
#include "common.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define hvx_isatty _isatty
#define hvx_fileno _fileno
#else
#include <unistd.h>
#define hvx_isatty isatty
#define hvx_fileno fileno
#endif

namespace hvx::cli {

namespace {

// True from a successful hvx_open until disconnect_board, so hvx_close runs once per opened
// connection.
bool board_connected = false;
// Latched by on_disconnect and cleared only by connect_board, so a loss stays visible however many
// calls follow it.
volatile bool link_was_lost = false;
volatile bool link_timed_out = false;

// The failing receive or send has just returned: its error code still tells
// a bound that ran out (--io-timeout) from a broken connection.
bool last_error_was_timeout() {
#if defined(_WIN32)
    return GetLastError() == 10060;  // WSAETIMEDOUT
#else
    // A socket receive or send that exceeds its time limit reports EAGAIN or EWOULDBLOCK;
    // ETIMEDOUT comes from the TCP stack itself. All three count as a timeout here.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT;
#endif
}

// Runs inside the failing request, before the library closes the socket.
void on_disconnect() {
    // Only the first loss is classified: on a later call the error code could belong to something
    // else. The test must therefore come before the flag is set.
    if (!link_was_lost) link_timed_out = last_error_was_timeout();
    link_was_lost = true;
}

// ---- standard error: one writer, one progress row

std::mutex stderr_mutex;
bool stderr_tty = false, stderr_tty_known = false;
bool row_shown = false;        // the terminal row shows a progress line
bool line_unfinished = false;  // the last text written ended inside a line
bool holding_result = false;
// Text not yet printed by the current LibraryResultScope. Once a large result has been partly
// written out, this is only its tail.
std::string result_text;  // held back while holding_result
constexpr size_t result_hold_bytes = 16u << 20;
std::atomic<bool> ctrl_c_note_dropped{false};  // set from signal handlers too

// Asks the system once and caches the answer. The cache is plain shared data, so the caller holds
// stderr_mutex.
bool err_tty() {
    if (!stderr_tty_known) {
        stderr_tty = hvx_isatty(hvx_fileno(stderr)) != 0;
        stderr_tty_known = true;
    }
    return stderr_tty;
}

// Caller holds stderr_mutex.
void err_text_locked(const char *text, size_t len) {
    // An empty text must stop here, because the last byte is read below to see whether the line
    // was ended.
    if (len == 0) return;
    if (row_shown) {
        // Returns to the first column and erases the progress row, so the message takes its place
        // instead of being appended to it.
        std::fputs("\r\033[K", stderr);
        row_shown = false;
    }
    std::fwrite(text, 1, len, stderr);
    line_unfinished = text[len - 1] != '\n';
    std::fflush(stderr);
}

// Sorts each piece of library text in a fixed order: markers, the Ctrl+C note, held results, then
// ordinary messages. The length is explicit, so the text is not treated as null-terminated.
void on_library_text(const char *text, int len, void *) {
    if (len <= 0) return;
    // The receive loop prints its marker before the failure path runs the
    // disconnect callback, which reads the failing call's error code.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keep;
    const auto &g = globals();
    // A bare '!' is the receive loop's mark of a partial delivery: never a
    // result, shown (on standard error) only with --verbose.
    const bool marker = len == 1 && text[0] == '!';
    // Decided before the holding test, so a marker cannot end up inside a result. With --verbose
    // it goes to stderr even while a result is being held.
    if (marker && !g.verbose) return;
    if (ctrl_c_note_dropped && std::string_view(text, size_t(len)) == "#CTRL+C pushed abort\n") return;
    if (holding_result && !marker) {
        result_text.append(text, size_t(len));
        // Past 16 MiB the held text is passed on to stdout and the buffer restarts empty, which
        // bounds memory. With JSON output it keeps growing, since the raw text must not reach
        // stdout by itself.
        if (result_text.size() > result_hold_bytes && !g.json) {
            std::fwrite(result_text.data(), 1, result_text.size(), stdout);
            result_text.clear();
        }
        return;
    }
    // Tested only after the holding branch, so --quiet silences messages but still lets results be
    // collected.
    if (g.quiet) return;
    std::lock_guard<std::mutex> lock(stderr_mutex);
    err_text_locked(text, size_t(len));
}

std::string lower(std::string s) {
    // The cast matters here, in upper and in trim: the character functions are undefined for
    // negative values, which a plain char can hold for bytes above 0x7F.
    for (auto &c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

std::string upper(std::string s) {
    for (auto &c : s) c = char(std::toupper((unsigned char)c));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Globals &globals() {
    // Created on first use and shared by all callers, so a changed option is seen everywhere at
    // once.
    static Globals g;
    return g;
}

void progress(const char *fmt, ...) {
    if (globals().quiet) return;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    // vsnprintf returns the length the full text would have had, not what fitted. A 600-byte
    // message gives n = 600 but only 511 stored bytes, so the smaller number is used.
    std::string text(small, std::min<size_t>(size_t(n), sizeof small - 1));
    std::lock_guard<std::mutex> lock(stderr_mutex);
    err_text_locked(text.data(), text.size());
}

void write_stderr(const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(stderr_mutex);
    err_text_locked(text, len);
}

void route_library_output() { hvx_set_output(on_library_text, nullptr); }

// Starts collecting library text as a result, after flushing what stdout already holds. Scopes do
// not nest: they share one buffer and one flag, so an inner one would clear the outer one's text
// and end its holding.
LibraryResultScope::LibraryResultScope() {
    std::fflush(stdout);
    result_text.clear();
    holding_result = true;
}

// Text that was not printed by now is discarded, which lets a caller drop a result by simply
// leaving the scope.
LibraryResultScope::~LibraryResultScope() {
    holding_result = false;
    result_text.clear();
}

// Collecting goes on afterwards, so this can be called repeatedly and each call writes only what
// arrived since the last.
void LibraryResultScope::print() {
    std::fwrite(result_text.data(), 1, result_text.size(), stdout);
    result_text.clear();
    std::fflush(stdout);
}

const std::string &LibraryResultScope::text() const { return result_text; }

void drop_ctrl_c_note(bool drop) { ctrl_c_note_dropped = drop; }

ProgressLine::ProgressLine() {
    std::lock_guard<std::mutex> lock(stderr_mutex);
    tty_ = err_tty();
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(const std::string &text) {
    if (globals().quiet) return;
    std::lock_guard<std::mutex> lock(stderr_mutex);
    // After finish() the row is no longer this object's, so late updates are ignored.
    if (finished_) return;
    if (!tty_) {
        // Without a terminal each update becomes a line of its own. The temporary string lives
        // until the call returns, and the extra byte counted is the newline.
        err_text_locked((text + "\n").data(), text.size() + 1);
        return;
    }
    // A library message left unfinished (a '!' marker) keeps its row.
    if (line_unfinished && !row_shown) std::fputc('\n', stderr);
    // Erasing to the end of the line first keeps the tail of a longer earlier text from showing
    // behind a shorter one.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    // Marks the row as replaceable, so that the next message written by err_text_locked erases it.
    row_shown = true;
    line_unfinished = false;
}

// Ends the row once; the destructor calls this too, so an explicit call beforehand is harmless.
// The newline is written only if the row is still shown, as a message may have erased it since.
void ProgressLine::finish() {
    std::lock_guard<std::mutex> lock(stderr_mutex);
    if (finished_) return;
    finished_ = true;
    if (tty_ && row_shown) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    row_shown = false;
}

// Makes user text fit for an error message: control characters become '?', so they cannot act on
// the terminal, and text beyond max bytes is cut and marked with "...". Bytes from 0x80 up pass
// unchanged.
std::string shown(const std::string &text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        const unsigned char c = (unsigned char)text[i];
        out += (c < 0x20 || c == 0x7F) ? '?' : char(c);
    }
    if (text.size() > max) out += "...";
    return out;
}

void check_target(const std::string &target) {
    if (target.empty()) throw UsageError("--target: empty target");
    // A host name has at most 253 characters; HOST:PORT a few more.
    if (target.size() > 259)
        throw UsageError("--target: '" + shown(target) + "' is " + std::to_string(target.size()) +
                         " characters long (a host name has at most 253)");
    if (std::any_of(target.begin(), target.end(),
                    [](char c) { return (unsigned char)c < 0x21 || (unsigned char)c == 0x7F; }))
        throw UsageError("--target: '" + shown(target) + "' holds a blank or control character");
    // Splits at the first colon, so an IPv6 address is refused: "::1" has an empty host, and
    // "fe80::1" leaves ":1" as a port that is not all digits.
    auto colon = target.find(':');
    std::string host = target.substr(0, colon);
    if (host.empty()) throw UsageError("--target: no host in '" + shown(target) + "' (IPv4 only: HOST[:PORT])");
    if (colon == std::string::npos) return;
    std::string port = target.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError("--target: invalid port in '" + shown(target) +
                         "' (expected HOST[:PORT], port 1-65535)");
    // At most five digits get here, so the value is 99999 or less and cannot overflow a long.
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p < 1 || p > 65535)
        throw UsageError("--target: port " + port + " out of range 1-65535");
}

void connect_board() {
    const auto &g = globals();
    check_target(g.target);
    hvx_set_timeout(g.io_timeout_ms);
    // Registered before hvx_open, so that a loss during the opening exchange is recorded too.
    hvx_disconnected_from_target(on_disconnect);
    link_was_lost = false;
    link_timed_out = false;
    if (!hvx_open(IF_REMOTE, g.target.c_str())) {
        std::fflush(stdout);
        throw BoardError("cannot connect to " + shown(g.target));
    }
    // Set before the check below, so that if it throws, disconnect_board still closes the
    // connection.
    board_connected = true;
    check_link("the first exchange");  // hvx_open reads the ADC settings
}

// Combines the latched callback flag with the library's own view, which is asked only while a
// connection is open.
bool link_lost() { return link_was_lost || (board_connected && !hvx_connection_ok()); }

void check_link(const char *what) {
    if (!link_lost()) return;
    throw_link_lost(what);
}

void throw_link_lost(const char *what) {
    // Writes out results printed so far before the error is raised.
    std::fflush(stdout);
    const auto &g = globals();
    if (link_timed_out)
        throw BoardError(shown(g.target) + " did not answer within " + std::to_string(g.io_timeout_ms) +
                         " ms (--io-timeout) during " + what);
    throw BoardError("connection to " + shown(g.target) + " lost during " + what);
}

void disconnect_board() {
    if (board_connected) {
        hvx_close();
        board_connected = false;
    }
}

// Reads a signed decimal or 0x number and requires lo <= value <= hi. A leading zero does not mean
// octal: "010" is 10, while "-0x10" is -16.
long long parse_int(const std::string &text_in, const char *what, long long lo, long long hi) {
    std::string text = trim(text_in);
    if (text.empty()) throw UsageError(std::string(what) + ": empty value");
    const char *s = text.c_str();
    bool neg = false;
    if (*s == '-' || *s == '+') {
        neg = *s == '-';
        ++s;
    }
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // strtoull would itself skip blanks and accept another sign, so "--5" or "- 5" has to be
    // refused here. In decimal a letter passes this test but stops strtoull at once, and the check
    // on end rejects it.
    if (!*s || !std::isxdigit((unsigned char)*s))
        throw UsageError(std::string(what) + ": '" + shown(text) + "' is not a number");
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    if (*end != '\0') throw UsageError(std::string(what) + ": '" + shown(text) + "' is not a number");
    // The limit of 2^62 leaves room in a signed 64-bit value, so neither the conversion nor the
    // negation below can overflow.
    if (errno == ERANGE || v > (unsigned long long)1 << 62)
        throw UsageError(std::string(what) + ": '" + shown(text) + "' is too large");
    long long r = neg ? -(long long)v : (long long)v;
    if (r < lo || r > hi) {
        char buf[160];
        if (base == 16 || hi > 0xFFFF)
            std::snprintf(buf, sizeof buf, "%s: %s out of range %lld-%lld (0x%llx)", what, shown(text).c_str(), lo,
                          hi, (unsigned long long)hi);
        else
            std::snprintf(buf, sizeof buf, "%s: %s out of range %lld-%lld", what, shown(text).c_str(), lo, hi);
        throw UsageError(buf);
    }
    return r;
}

double parse_double(const std::string &text_in, const char *what) {
    std::string text = trim(text_in);
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Emptiness needs its own test, because strtod on an empty string also leaves end at the
    // terminator. ERANGE catches values such as 1e999, and isfinite refuses a typed "inf" or
    // "nan".
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError(std::string(what) + ": '" + shown(text) + "' is not a number");
    return v;
}

bool parse_on_off(const std::string &text, const char *what) {
    std::string t = lower(trim(text));
    if (t == "on" || t == "1" || t == "yes" || t == "true") return true;
    if (t == "off" || t == "0" || t == "no" || t == "false") return false;
    throw UsageError(std::string(what) + ": expected on or off, got '" + shown(text) + "'");
}

// Returns the channels sorted and without duplicates: "8,1-3,2" gives 1, 2, 3, 8. With max_channel
// zero or less the board's size is not yet known, and only the general limits apply.
std::vector<int> parse_channels(const std::string &text, int max_channel, const char *what) {
    std::set<int> out;
    std::string_view rest = text;
    const std::string w = what;
    if (trim(text).empty()) throw UsageError(w + ": empty channel list");
    // Without a known maximum the bounds are wider than the real ones, so that channel 0 or one
    // too high reaches the clearer messages below.
    const long long lo = max_channel > 0 ? 1 : 0, hi = max_channel > 0 ? max_channel : 0xFFFF;
    while (true) {
        auto comma = rest.find(',');
        std::string item = trim(rest.substr(0, comma));
        if (item.empty()) throw UsageError(w + ": empty item in '" + shown(text) + "'");
        // The search starts at the second character, so a leading minus is read as a sign: "-3"
        // fails as a number out of range, not as a range with no start.
        auto dash = item.find('-', 1);
        long long a, b;
        if (dash == std::string::npos) {
            a = b = parse_int(item, what, lo, hi);
        } else {
            a = parse_int(item.substr(0, dash), what, lo, hi);
            b = parse_int(item.substr(dash + 1), what, lo, hi);
            if (b < a) throw UsageError(w + ": descending range '" + shown(item) + "'");
        }
        if (max_channel <= 0 && a < 1)
            throw UsageError(w + ": channel " + std::to_string(a) + " does not exist: channels are numbered from 1");
        if (max_channel <= 0 && b > max_board_channels)
            throw UsageError(w + ": channel " + std::to_string(b) + " does not exist: a board has at most " +
                             std::to_string(max_board_channels) + " channels");
        for (long long c = a; c <= b; ++c) out.insert(int(c));
        if (comma == std::string_view::npos) break;
        // After a trailing comma this leaves an empty rest, which the next pass reports as an
        // empty item.
        rest.remove_prefix(comma + 1);
    }
    return {out.begin(), out.end()};
}

void check_channels_on_board(const std::vector<int> &channels) {
    // A connection that closed at once reads as a board without chips.
    check_link("reading the ADC settings");
    int n = hvx_adc_maxch();
    for (int c : channels)
        if (c > n) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "--channels: channel %d out of range 1-%d (the board's %d ADC chip%s)",
                          c, n, n / 8, n == 8 ? "" : "s");
            // With no chips the message above would name the range 1-0, so it is replaced.
            if (n == 0)
                std::snprintf(buf, sizeof buf, "--channels: channel %d: the board reports no ADC chips", c);
            throw UsageError(buf);
        }
}

// Expects ascending order, as parse_channels returns it. Runs of three or more become ranges and
// pairs stay separate: 1, 2, 3, 5, 6, 8 gives "1-3,5,6,8".
std::string format_channels(const std::vector<int> &channels) {
    std::string out;
    for (size_t i = 0; i < channels.size();) {
        size_t j = i;
        while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(channels[i]);
        if (j > i) out += (j == i + 1 ? "," : "-") + std::to_string(channels[j]);
        i = j + 1;
    }
    return out;
}

// Channel c sets bit c - 1, so 1, 3 and 32 give 0x80000005. Numbers outside 1-32 are left out,
// since shifting a 32-bit value that far is undefined.
std::uint32_t channel_mask(const std::vector<int> &channels) {
    std::uint32_t m = 0;
    for (int c : channels)
        if (c >= 1 && c <= 32) m |= std::uint32_t(1) << (c - 1);
    return m;
}

const char *run_status_name(int status) {
    switch (status) {
    case RUN_OK: return "RUN_OK";
    case RUN_ABORTED: return "RUN_ABORTED";
    case RUN_ERROR: return "RUN_ERROR";
    case RUN_BUSY: return "RUN_BUSY";
    case RUN_TIMEOUT: return "RUN_TIMEOUT";
    case RUN_CORRUPTED: return "RUN_CORRUPTED";
    default: return "RUN_UNKNOWN";
    }
}

// Code 0 and any unlisted code count as 12 bits.
int resolution_bits(int code) {
    switch (code) {
    case 1: return 14;
    case 2: return 16;
    case 3: return 18;
    default: return 12;
    }
}

// Compares with the library's own names first, ignoring case, then accepts a number. Only text
// starting with a digit is tried as one, so "-1" is reported as an unknown type.
int parse_trig_type(const std::string &text) {
    std::string t = upper(trim(text));
    for (int i = 0; i <= TRIG_USER; ++i)
        if (t == hvx_trig_tostr(i)) return i;
    if (!t.empty() && std::isdigit((unsigned char)t[0])) return int(parse_int(t, "--type", 0, 8));
    throw UsageError("--type: unknown trigger type '" + shown(text) +
                     "' (OFF, UPPER, LOWER, CROSS, DISCRI, RISE, FALL, LINKAGE, USER or 0-8)");
}

int parse_exttrig_mode(const std::string &text) {
    std::string t = upper(trim(text));
    for (int i = 0; i <= EXTTRIG_HIGH; ++i)
        if (t == hvx_exttrig_tostr(i)) return i;
    if (!t.empty() && std::isdigit((unsigned char)t[0])) return int(parse_int(t, "--mode", 0, 3));
    throw UsageError("--mode: unknown external trigger mode '" + shown(text) + "' (OFF, RISE, FALL, HIGH or 0-3)");
}

std::string iso_time(std::int64_t seconds) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order to gmtime_r. Both fill the
    // caller's tm instead of a shared static one.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// For measuring intervals only: the steady clock does not jump when the system time is set, but
// its zero point is arbitrary.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace hvx::cli
