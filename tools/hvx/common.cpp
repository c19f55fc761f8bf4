#include "common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>

namespace hvx::cli {

namespace {

bool g_connected = false;
volatile bool g_lost = false;

// Runs inside the failing request, before the library closes the socket.
void on_disconnect() { g_lost = true; }

std::string lower(std::string s) {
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
    static Globals g;
    return g;
}

void progress(const char *fmt, ...) {
    if (globals().quiet) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

void check_target(const std::string &target) {
    if (target.empty()) throw UsageError("--target: empty target");
    auto colon = target.find(':');
    std::string host = target.substr(0, colon);
    if (host.empty()) throw UsageError("--target: no host in '" + target + "' (IPv4 only: HOST[:PORT])");
    if (colon == std::string::npos) return;
    std::string port = target.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError("--target: invalid port in '" + target + "' (expected HOST[:PORT], port 1-65535)");
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p < 1 || p > 65535)
        throw UsageError("--target: port " + port + " out of range 1-65535");
}

void connect_board() {
    const auto &g = globals();
    check_target(g.target);
    hvx_set_timeout(g.io_timeout_ms);
    hvx_disconnected_from_target(on_disconnect);
    g_lost = false;
    if (!hvx_open(IF_REMOTE, g.target.c_str())) {
        std::fflush(stdout);
        throw BoardError("cannot connect to " + g.target);
    }
    g_connected = true;
    check_link("the first exchange");  // hvx_open reads the ADC settings
}

bool link_lost() { return g_lost; }

void check_link(const char *what) {
    if (g_lost) {
        std::fflush(stdout);
        throw BoardError(std::string("connection to ") + globals().target + " lost during " + what);
    }
}

void disconnect_board() {
    if (g_connected) {
        hvx_close();
        g_connected = false;
    }
}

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
    if (!*s || !std::isxdigit((unsigned char)*s))
        throw UsageError(std::string(what) + ": '" + text + "' is not a number");
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    if (*end != '\0') throw UsageError(std::string(what) + ": '" + text + "' is not a number");
    if (errno == ERANGE || v > (unsigned long long)1 << 62)
        throw UsageError(std::string(what) + ": '" + text + "' is too large");
    long long r = neg ? -(long long)v : (long long)v;
    if (r < lo || r > hi) {
        char buf[160];
        if (base == 16 || hi > 0xFFFF)
            std::snprintf(buf, sizeof buf, "%s: %s out of range %lld-%lld (0x%llx)", what, text.c_str(), lo,
                          hi, (unsigned long long)hi);
        else
            std::snprintf(buf, sizeof buf, "%s: %s out of range %lld-%lld", what, text.c_str(), lo, hi);
        throw UsageError(buf);
    }
    return r;
}

double parse_double(const std::string &text_in, const char *what) {
    std::string text = trim(text_in);
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError(std::string(what) + ": '" + text + "' is not a number");
    return v;
}

bool parse_on_off(const std::string &text, const char *what) {
    std::string t = lower(trim(text));
    if (t == "on" || t == "1" || t == "yes" || t == "true") return true;
    if (t == "off" || t == "0" || t == "no" || t == "false") return false;
    throw UsageError(std::string(what) + ": expected on or off, got '" + text + "'");
}

std::vector<int> parse_channels(const std::string &text, int max_channel, const char *what) {
    std::set<int> out;
    std::string_view rest = text;
    const std::string w = what;
    if (trim(text).empty()) throw UsageError(w + ": empty channel list");
    const long long lo = max_channel > 0 ? 1 : 0, hi = max_channel > 0 ? max_channel : 0xFFFF;
    while (true) {
        auto comma = rest.find(',');
        std::string item = trim(rest.substr(0, comma));
        if (item.empty()) throw UsageError(w + ": empty item in '" + text + "'");
        auto dash = item.find('-', 1);
        long long a, b;
        if (dash == std::string::npos) {
            a = b = parse_int(item, what, lo, hi);
        } else {
            a = parse_int(item.substr(0, dash), what, lo, hi);
            b = parse_int(item.substr(dash + 1), what, lo, hi);
            if (b < a) throw UsageError(w + ": descending range '" + item + "'");
        }
        if (max_channel <= 0 && a < 1)
            throw UsageError(w + ": channel " + std::to_string(a) + " does not exist: channels are numbered from 1");
        if (max_channel <= 0 && b > kMaxBoardChannels)
            throw UsageError(w + ": channel " + std::to_string(b) + " does not exist: a board has at most " +
                             std::to_string(kMaxBoardChannels) + " channels");
        for (long long c = a; c <= b; ++c) out.insert(int(c));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {out.begin(), out.end()};
}

void check_channels_on_board(const std::vector<int> &channels) {
    int n = hvx_adc_maxch();
    for (int c : channels)
        if (c > n) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "--channels: channel %d out of range 1-%d (the board's %d ADC chip%s)",
                          c, n, n / 8, n == 8 ? "" : "s");
            if (n == 0)
                std::snprintf(buf, sizeof buf, "--channels: channel %d: the board reports no ADC chips", c);
            throw UsageError(buf);
        }
}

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

int resolution_bits(int code) {
    switch (code) {
    case 1: return 14;
    case 2: return 16;
    case 3: return 18;
    default: return 12;
    }
}

int parse_trig_type(const std::string &text) {
    std::string t = upper(trim(text));
    for (int i = 0; i <= TRIG_USER; ++i)
        if (t == hvx_trig_tostr(i)) return i;
    if (!t.empty() && std::isdigit((unsigned char)t[0])) return int(parse_int(t, "--type", 0, 8));
    throw UsageError("--type: unknown trigger type '" + text +
                     "' (OFF, UPPER, LOWER, CROSS, DISCRI, RISE, FALL, LINKAGE, USER or 0-8)");
}

int parse_exttrig_mode(const std::string &text) {
    std::string t = upper(trim(text));
    for (int i = 0; i <= EXTTRIG_HIGH; ++i)
        if (t == hvx_exttrig_tostr(i)) return i;
    if (!t.empty() && std::isdigit((unsigned char)t[0])) return int(parse_int(t, "--mode", 0, 3));
    throw UsageError("--mode: unknown external trigger mode '" + text + "' (OFF, RISE, FALL, HIGH or 0-3)");
}

std::string iso_time(std::int64_t seconds) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace hvx::cli
