/*
 * Turns the command line into an Options value, checking each setting's syntax and range before
 * storing it. parse_options walks the arguments once and hands each value to a small parser, which
 * reports failure by returning false; the option's branch then adds the message naming the
 * accepted values. Settings are written straight into the caller's object, so after an error it
 * may hold those from earlier arguments. The chip list is completed by finish_options only after
 * the loop, which makes the order of --chips and --chip-types irrelevant.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace hvx::sim {

namespace {

// Base 0 lets strtoull take decimal, 0x hexadecimal and 0-prefixed octal. A leading minus is
// refused up front because strtoull would accept it and wrap the result to a huge positive number.
// `out` changes only on success.
bool parse_u64(const std::string &s, std::uint64_t &out, bool allow_suffix = false) {
    if (s.empty() || s[0] == '-') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str()) return false;
    std::uint64_t mul = 1;
    // The suffixes are binary and case-insensitive, with an optional "i" and "b" after the letter.
    // "256M" and "256MiB" both stop at the letter with v = 256 and give 256 * 1048576 = 268435456.
    // A bare "B" has no multiplier letter and is refused.
    if (allow_suffix && *end) {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
        case 'k': mul = 1ull << 10; break;
        case 'm': mul = 1ull << 20; break;
        case 'g': mul = 1ull << 30; break;
        default: return false;
        }
        ++end;
        if (*end == 'i' || *end == 'I') ++end;
        if (*end == 'b' || *end == 'B') ++end;
    }
    if (*end) return false;
    // Dividing first detects overflow without causing it. With "G" the limit is 17179869183, so
    // 17179869184G, which would be exactly 2^64, is refused instead of wrapping to 0.
    if (v > UINT64_MAX / mul) return false;
    out = v * mul;
    return true;
}

// Accepts lo to hi, both included, and leaves `out` alone on failure. Base 0 applies here too, so
// "0x10" is 16 and "010" is 8. Trailing characters make the whole value invalid, as in "16ms".
bool parse_int(const std::string &s, long long lo, long long hi, long long &out) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_rate(const std::string &s, double &out) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod also reads "inf" and "nan", and returns infinity on overflow; isfinite turns all of
    // these away. A NaN would otherwise slip through, since both of the comparisons after it are
    // false for NaN.
    if (end == s.c_str() || *end || !std::isfinite(v) || v <= 0 || v > 1e9) return false;
    out = v;
    return true;
}

bool parse_seconds(const std::string &s, double &out) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The lower bound keeps a zero or negative time from getting through; the upper one is a day.
    // Both limits are themselves accepted.
    if (end == s.c_str() || *end || !std::isfinite(v) || v < 0.01 || v > 86400) return false;
    out = v;
    return true;
}

// Returns at least one item: an empty string gives one empty item, and "1,,3" gives "1", "" and
// "3". White space is dropped wherever it stands, even inside an item, so "AD 9653" becomes
// "AD9653". Callers decide what an empty item means.
std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

bool parse_channel_list(const std::string &s, std::vector<int> &out) {
    out.clear();
    for (const auto &item : split_list(s)) {
        // Stray commas are harmless here: "1,,3," gives 1 and 3, and an empty value gives an empty
        // list. Numbers keep their order and duplicates, and still count from 1.
        if (item.empty()) continue;
        long long v;
        if (!parse_int(item, 1, 56, v)) return false;
        out.push_back(int(v));
    }
    return true;
}

// Takes its string by value so that it can be upper-cased in place, which makes names
// case-insensitive. An empty item matches no name, so unlike a channel list, "AD9633,,AD9653" is
// an error; a gap is written as "none" or "-".
bool parse_chip_type(std::string s, int &out) {
    for (auto &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (s == "NONE" || s == "-") out = CHIP_NONE;
    else if (s == "AD9633") out = CHIP_AD9633;
    else if (s == "AD9253") out = CHIP_AD9253;
    else if (s == "AD9653") out = CHIP_AD9653;
    else return false;
    return true;
}

bool split_listen(const std::string &s, std::string &host, std::uint16_t &port) {
    std::string h = "127.0.0.1", p = s;
    auto colon = s.rfind(':');
    if (colon != std::string::npos) {
        h = s.substr(0, colon);
        p = s.substr(colon + 1);
        if (h.empty()) h = "127.0.0.1";
    }
    long long v;
    if (!parse_int(p, 0, 65535, v)) return false;
    host = h;
    port = std::uint16_t(v);
    return true;
}

}  // namespace

// Listed types win, even "none"; positions past the list get AD9653 as long as they are below
// `chips`. With chips = 2 and only AD9633 listed, the result is AD9633, AD9653 and six empty
// positions. The list then covers all 8 positions, so changing `chips` and calling this again has
// no effect.
void finish_options(Options &o) {
    std::vector<int> types(8, CHIP_NONE);
    for (int p = 0; p < 8; ++p) {
        if (p < int(o.chip_types.size()))
            types[p] = o.chip_types[p];
        else if (p < o.chips)
            types[p] = CHIP_AD9653;
    }
    o.chip_types = types;
}

std::string usage_text() {
    return R"(usage: hvx-sim [options]
A board simulator that speaks the board server's protocol. It listens on TCP
(IPv4), prints "hvx-sim listening on HOST:PORT" once bound, and runs until
SIGTERM or SIGINT (on Windows: Ctrl+C, Ctrl+Break or closing its console).

Server:
  --listen HOST:PORT      address to bind (default 127.0.0.1:1069); port 0
                          binds an ephemeral port
  --port-file FILE        also write the bound port (decimal, newline) to FILE
  --log                   print every request decoded, one line each
  --max-connections N     connections served at once (default 16)
  --request-timeout S     seconds within which a request that has begun must
                          arrive whole, and a reply must move (default 5);
                          otherwise the connection is closed
  --idle-evict S          when every connection slot is taken, a new
                          connection evicts the one idle longest if it has been
                          idle more than S seconds (default 30)
  --busy-poll US          spin on non-blocking receives for up to US
                          microseconds before blocking (default 0: block)

Board:
  --seed N                seed of the synthetic signals and events (default 1)
  --chips N               ADC chips in REG_ADC_CONFIG, 0-7 (default 2)
  --chip-types LIST       chip per position, e.g. AD9633,AD9653,none
                          (default AD9653 for each fitted chip)
  --grade MHZ             speed grade of the chips: 80, 105, 125 (default 125)
  --clock MHZ             base clock: 80, 100, 125 (default 100)
  --divider N             clock divider 1-256 (default 1)
  --resolution BITS       12, 14, 16 or 18 (default: from the first fitted chip)
  --cal-fail LIST         channels (from 1) whose calibration reads NG
  --pretrig-bits N        bits of the pre-trigger field kept, 0-16 (default 16)
  --trigger-rate HZ       waveform trigger periods per second (default 10000)
  --event-rate HZ         event records per second (default 1000)
  --event-channels LIST   channels (from 1) that fire (default: every enabled one)
  --event-length N        payload samples per event record (default: REG_CAP_LENGTH)
  --ring-end ADDR         board address of the event ring end (default 0x24000000)
  --small-ring            size the ring at each event run so that the writer
                          passes its end about every 1.25 s
  --event-total-bytes N   bulk mode: an event run writes N bytes of records
                          (suffix K, M, G allowed) as fast as it can, then ends
  --upp-status-len N      length word of the CMD_UPP_STATUS reply (default 2348)

Faults:
  --fault-pieces N        send every reply in pieces of N bytes, 1 ms apart
  --fault-close-after N   close a connection after N reply bytes
  --fault-reset-after N   answer N requests, then reset the connection (RST)
                          when the next one arrives
  --fault-delay-ms N      wait N ms before every reply
  --fault-spi-busy        the ADC serial port never becomes ready
  --fault-capture-error   capture runs end with the error bit (0x8)
  --fault-corrupt-event N corrupt the header of the N-th record of each event run
  --help                  this text
)";
}

// A repeated option overrides its earlier value, because each branch simply assigns. The lambdas
// below capture by reference and work on the current argument.
bool parse_options(int argc, const char *const *argv, Options &o, std::string &error,
                   bool &help) {
    help = false;
    bool types_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], val;
        auto eq = a.find('=');
        // Only arguments that start with "--" are split, and at the first "=", so a value may
        // itself contain "=": "--port-file=a=b" names the file "a=b".
        bool has_inline = a.rfind("--", 0) == 0 && eq != std::string::npos;
        if (has_inline) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        auto flag = [&](bool &target) {
            if (has_inline) {
                error = a + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        // Yields the inline value, or else consumes the next argument and advances the loop index
        // with it. That argument is taken whatever it looks like: "--port-file --log" names a file
        // "--log" and does not turn logging on.
        auto value = [&]() -> bool {
            if (has_inline) return true;
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            val = argv[++i];
            return true;
        };
        // Returns false in every case, so that a branch can set the message and leave in one
        // statement.
        auto bad = [&](const char *what) {
            error = "bad value for " + a + ": '" + val + "' (" + what + ")";
            return false;
        };
        // Scratch for the parsers, left unset until one returns true; read them only after that.
        long long n;
        std::uint64_t u;

        // Returns at once: later arguments are not checked and finish_options does not run, so the
        // options are not ready for building a board when `help` is set.
        if (a == "--help" || a == "-h") {
            help = true;
            return true;
        } else if (a == "--log") {
            if (!flag(o.log)) return false;
        } else if (a == "--small-ring") {
            if (!flag(o.small_ring)) return false;
        } else if (a == "--fault-spi-busy") {
            if (!flag(o.fault_spi_busy)) return false;
        } else if (a == "--fault-capture-error") {
            if (!flag(o.fault_capture_error)) return false;
        } else if (a == "--listen") {
            if (!value()) return false;
            if (!split_listen(val, o.listen_host, o.port)) return bad("HOST:PORT");
        } else if (a == "--port-file") {
            if (!value()) return false;
            if (val.empty()) return bad("a file name");
            o.port_file = val;
        } else if (a == "--max-connections") {
            if (!value()) return false;
            if (!parse_int(val, 1, 1024, n)) return bad("1-1024");
            o.max_connections = int(n);
        } else if (a == "--request-timeout") {
            if (!value()) return false;
            if (!parse_seconds(val, o.request_timeout)) return bad("seconds, 0.01-86400");
        } else if (a == "--idle-evict") {
            if (!value()) return false;
            if (!parse_seconds(val, o.idle_evict)) return bad("seconds, 0.01-86400");
        } else if (a == "--busy-poll") {
            if (!value()) return false;
            if (!parse_int(val, 0, 1000000, n)) return bad("0-1000000 microseconds");
            o.busy_poll_us = int(n);
        } else if (a == "--seed") {
            if (!value()) return false;
            if (!parse_u64(val, u)) return bad("an unsigned number");
            o.seed = u;
        } else if (a == "--chips") {
            if (!value()) return false;
            if (!parse_int(val, 0, 7, n)) return bad("0-7");
            o.chips = int(n);
        } else if (a == "--chip-types") {
            if (!value()) return false;
            auto items = split_list(val);
            // Eight positions fit the table that finish_options builds. An empty value still gives
            // one empty item, which parse_chip_type refuses, so a given list has at least one
            // entry.
            if (items.size() > 8) return bad("at most 8 positions");
            o.chip_types.clear();
            for (auto &item : items) {
                int t;
                if (!parse_chip_type(item, t)) return bad("AD9633, AD9253, AD9653 or none");
                o.chip_types.push_back(t);
            }
            types_given = true;
        } else if (a == "--grade") {
            if (!value()) return false;
            // The range only bounds the parse; the comparisons after it pick the permitted values.
            // The clock and resolution checks below work the same way.
            if (!parse_int(val, 0, 1000, n) || (n != 80 && n != 105 && n != 125))
                return bad("80, 105 or 125");
            o.grade_mhz = int(n);
        } else if (a == "--clock") {
            if (!value()) return false;
            if (!parse_int(val, 0, 1000, n) || (n != 80 && n != 100 && n != 125))
                return bad("80, 100 or 125");
            o.clock_mhz = int(n);
        } else if (a == "--divider") {
            if (!value()) return false;
            if (!parse_int(val, 1, 256, n)) return bad("1-256");
            o.divider = int(n);
        } else if (a == "--resolution") {
            if (!value()) return false;
            // Zero passes the range but not the set, so the default meaning, to follow the first
            // fitted chip, applies only when the option is left out.
            if (!parse_int(val, 0, 64, n) || (n != 12 && n != 14 && n != 16 && n != 18))
                return bad("12, 14, 16 or 18");
            o.resolution_bits = int(n);
        } else if (a == "--cal-fail") {
            if (!value()) return false;
            if (!parse_channel_list(val, o.cal_fail)) return bad("channels 1-56");
        } else if (a == "--pretrig-bits") {
            if (!value()) return false;
            if (!parse_int(val, 0, 16, n)) return bad("0-16");
            o.pretrig_bits = int(n);
        } else if (a == "--trigger-rate") {
            if (!value()) return false;
            if (!parse_rate(val, o.trigger_rate)) return bad("a rate above 0 Hz");
        } else if (a == "--event-rate") {
            if (!value()) return false;
            if (!parse_rate(val, o.event_rate)) return bad("a rate above 0 Hz");
        } else if (a == "--event-channels") {
            if (!value()) return false;
            if (!parse_channel_list(val, o.event_channels)) return bad("channels 1-56");
        } else if (a == "--event-length") {
            if (!value()) return false;
            // Zero is a real length here, an empty payload. The default -1, which takes the length
            // from the register, cannot be entered.
            if (!parse_int(val, 0, 65535, n)) return bad("0-65535");
            o.event_length = int(n);
        } else if (a == "--ring-end") {
            if (!value()) return false;
            // The ring must end after it starts, so an end equal to the start is refused too. The
            // upper limit also guarantees that the cast to 32 bits below loses nothing.
            if (!parse_u64(val, u) || u <= ring_start_addr || u > 0x40000000ull)
                return bad("a board address above 0x20000480, at most 0x40000000");
            o.ring_end = std::uint32_t(u);
        } else if (a == "--event-total-bytes") {
            if (!value()) return false;
            // The one option that allows size suffixes. The limit of 2^40 is included: 1024G
            // passes and 1025G does not. Zero is refused because it is the field's value for no
            // bulk mode.
            if (!parse_u64(val, u, true) || u == 0 || u > (1ull << 40))
                return bad("a byte count, e.g. 256M");
            o.event_total_bytes = u;
        } else if (a == "--upp-status-len") {
            if (!value()) return false;
            if (!parse_int(val, 0, 64ll << 20, n)) return bad("0-67108864");
            o.upp_status_len = n;
        } else if (a == "--fault-pieces") {
            if (!value()) return false;
            if (!parse_int(val, 1, 1ll << 30, n)) return bad("a byte count above 0");
            o.fault_pieces = std::size_t(n);
        } else if (a == "--fault-close-after") {
            if (!value()) return false;
            // Zero is accepted and differs from the default of -1, which the option itself cannot
            // express. The same holds for --fault-reset-after.
            if (!parse_int(val, 0, INT64_MAX, n)) return bad("a byte count");
            o.fault_close_after = n;
        } else if (a == "--fault-reset-after") {
            if (!value()) return false;
            if (!parse_int(val, 0, INT64_MAX, n)) return bad("a request count");
            o.fault_reset_after = n;
        } else if (a == "--fault-delay-ms") {
            if (!value()) return false;
            if (!parse_int(val, 0, 60000, n)) return bad("0-60000");
            o.fault_delay_ms = int(n);
        } else if (a == "--fault-corrupt-event") {
            if (!value()) return false;
            // Records count from 1, which leaves the default 0 matching none of them.
            if (!parse_int(val, 1, INT64_MAX, n)) return bad("a record number from 1");
            o.fault_corrupt_event = n;
        } else {
            // Stray words without dashes end up here as well. For "--name=value" the message shows
            // only the name, since the value was cut off above.
            error = "unknown option " + a;
            return false;
        }
    }
    // The caller's object may arrive with a chip list already in it. Clearing that list unless
    // this command line supplied one makes finish_options derive the types from `chips`.
    if (!types_given) o.chip_types.clear();
    finish_options(o);
    return true;
}

}  // namespace hvx::sim
