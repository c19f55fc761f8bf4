/*
 * Turns a TOML run file into a RunSetup and back into TOML or JSON, reads such a setup from the
 * board and writes one to it. A file goes through read_run_file, parse_run_text and read_tables,
 * which refuse bad input with a UsageError before the board is involved; apply_board_setup then
 * checks the setup against the connected board and changes it. In the other direction
 * read_board_setup collects the settings in force. One setup is kept for the outputs of a run:
 * use_run_setup or read_run_setup has to store it before board_setup_json and board_setup_toml can
 * return it.
 */
#include "run_file.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include <toml++/toml.h>

#include <hvx.h>

#include "common.h"
#include "hvx_utf8.h"
#include "outfile.h"

#ifndef HVX_TOOL_VERSION
// Fallback for a build that does not define the version; it ends up in the "tool" entry of the
// recorded versions.
#define HVX_TOOL_VERSION "1.0.0"
#endif

namespace hvx::cli {

namespace {

// ------------------------------------------------------------ reading

// Walks one parsed file; every refusal names the file, the line and the
// dotted key.
class Reader {
public:
    Reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(const toml::node &n, const std::string &key, const std::string &why) const {
        throw UsageError(name_ + ":" + std::to_string(n.source().begin.line) + ": " + key + ": " + why);
    }
    // A key has its own source position, so an unknown key or a bad channel list in a table header
    // is reported where the name is written and not where its value begins.
    [[noreturn]] void fail(const toml::key &k, const std::string &key, const std::string &why) const {
        throw UsageError(name_ + ":" + std::to_string(k.source().begin.line) + ": " + key + ": " + why);
    }

    const toml::table &table(const toml::node &n, const std::string &key) const {
        if (!n.is_table()) fail(n, key, "expected a table");
        return *n.as_table();
    }
    // Both bounds are inclusive: with 1 and 125, the value 126 gives "126 out of range 1-125".
    // Callers that cast the result to int rely on passing bounds that fit an int.
    long long integer(const toml::node &n, const std::string &key, long long lo, long long hi) const {
        if (!n.is_integer()) fail(n, key, "expected an integer");
        const long long v = n.as_integer()->get();
        if (v < lo || v > hi)
            fail(n, key, std::to_string(v) + " out of range " + std::to_string(lo) + "-" + std::to_string(hi));
        return v;
    }
    double number(const toml::node &n, const std::string &key) const {
        // A whole number is taken as well, so duration = 10 needs no decimal point.
        if (n.is_integer()) return double(n.as_integer()->get());
        if (!n.is_floating_point()) fail(n, key, "expected a number");
        const double v = n.as_floating_point()->get();
        // TOML has literals for inf and nan. A nan would slip through the range tests of the
        // callers, since its comparisons with < and > are false.
        if (!std::isfinite(v)) fail(n, key, "expected a finite number");
        return v;
    }
    bool boolean(const toml::node &n, const std::string &key) const {
        if (!n.is_boolean()) fail(n, key, "expected true or false");
        return n.as_boolean()->get();
    }
    std::string string(const toml::node &n, const std::string &key) const {
        if (!n.is_string()) fail(n, key, "expected a string");
        return n.as_string()->get();
    }
    // A name from a list (trigger types, external modes), or its number.
    int named(const toml::node &n, const std::string &key, const char *(*name_of)(int), int max,
              const char *names) const {
        // A number from 0 to max is taken as it is. A string is put in upper case and compared
        // with name_of(0) to name_of(max), so "rise" matches "RISE"; this works only while name_of
        // returns upper-case names and covers the whole range without a gap.
        if (n.is_integer()) return int(integer(n, key, 0, max));
        const std::string s = string(n, key);
        std::string up;
        for (char c : s) up += char(std::toupper((unsigned char)c));
        for (int i = 0; i <= max; ++i)
            if (up == name_of(i)) return i;
        fail(n, key, "unknown name '" + s + "' (" + names + ")");
    }
    // Runs `f` on the channel list text, turning its UsageError into one
    // that points at the file.
    template <class F> auto checked(const toml::node &n, const std::string &key, F f) const {
        try {
            return f();
        } catch (const UsageError &e) {
            std::string why = e.what();
            // The message may start with the name of a command line option, which means nothing
            // for a file. The 12 characters of that prefix are dropped, and fail puts the file,
            // line and key in front instead.
            if (why.rfind("--channels: ", 0) == 0) why = why.substr(12);
            fail(n, key, why);
        }
    }
    template <class F> auto checked(const toml::key &k, const std::string &key, F f) const {
        try {
            return f();
        } catch (const UsageError &e) {
            std::string why = e.what();
            if (why.rfind("--channels: ", 0) == 0) why = why.substr(12);
            fail(k, key, why);
        }
    }

    // Each key of `t` must be one of `handlers`.
    using Handler = std::function<void(const toml::node &, const std::string &)>;
    void each(const toml::table &t, const std::string &prefix, const std::map<std::string, Handler> &handlers) const {
        // toml++ keeps the keys of a table sorted, so the handlers run in key order and not in the
        // order of the file. A handler must not count on another key having been read; checks that
        // involve two keys belong after this loop.
        for (auto &&[k, v] : t) {
            const std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
            auto h = handlers.find(std::string(k.str()));
            if (h == handlers.end()) fail(k, key, "unknown key");
            h->second(v, key);
        }
    }

    const std::string &name() const { return name_; }

private:
    std::string name_;
};

const char *exttrig_name(int m) { return hvx_exttrig_tostr(m); }
const char *trig_name(int t) { return hvx_trig_tostr(t); }

// Fills s from the parsed root through nested handlers, which hold r and s by reference and run
// before each() returns. Absent keys leave the fields of s as they were. The first refusal throws
// and leaves s half filled, so the caller has to drop it then.
void read_tables(const Reader &r, const toml::table &root, RunSetup &s) {
    // These two carry the [run] table to the checks at the end, which need its line for their
    // messages. run_node points into root and is valid as long as root is.
    bool have_run = false;
    const toml::node *run_node = nullptr;
    r.each(root, "",
           {
               {"target",
                [&](const toml::node &n, const std::string &key) {
                    const std::string t = r.string(n, key);
                    try {
                        check_target(t);
                    } catch (const UsageError &e) {
                        // Same treatment as in checked(): the option name, 10 characters with its
                        // colon and blank, gives way to the file position.
                        std::string why = e.what();
                        if (why.rfind("--target: ", 0) == 0) why = why.substr(10);
                        r.fail(n, key, why);
                    }
                    s.target = t;
                }},
               {"adc",
                [&](const toml::node &n, const std::string &key) {
                    r.each(r.table(n, key), key,
                           {{"rate_mhz", [&](auto &v, auto &k) { s.rate_mhz = int(r.integer(v, k, 1, 125)); }},
                            {"testmode", [&](auto &v, auto &k) { s.testmode = r.boolean(v, k); }}});
                }},
               {"window",
                [&](const toml::node &n, const std::string &key) {
                    r.each(r.table(n, key), key,
                           {{"pre", [&](auto &v, auto &k) { s.pre = int(r.integer(v, k, 0, 0xFFFF)); }},
                            {"post", [&](auto &v, auto &k) { s.post = int(r.integer(v, k, 0, 0x3FFF)); }},
                            {"fixed", [&](auto &v, auto &k) { s.fixed = r.boolean(v, k); }}});
                }},
               {"trigger",
                [&](const toml::node &n, const std::string &key) {
                    // The keys of this table are channel lists such as "1-4" and not fixed names,
                    // so each() cannot check them. The list is parsed first and its errors point
                    // at the key; only the table below it has a fixed set of keys.
                    for (auto &&[ck, cv] : r.table(n, key)) {
                        const std::string list(ck.str());
                        const std::string ckey = key + ".\"" + list + "\"";
                        const auto channels = r.checked(ck, ckey, [&] { return parse_channels(list, max_board_channels); });
                        // Collected once per table and then copied to every channel in the list.
                        TriggerSetting t;
                        bool have_type = false;
                        r.each(r.table(cv, ckey), ckey,
                               {{"type",
                                 [&](auto &v, auto &k) {
                                     t.type = r.named(v, k, trig_name, TRIG_USER,
                                                      "OFF, UPPER, LOWER, CROSS, DISCRI, RISE, FALL, LINKAGE, USER");
                                     have_type = true;
                                 }},
                                {"level", [&](auto &v, auto &k) { t.level = r.integer(v, k, 0, 0x3FFFF); }},
                                {"volts",
                                 [&](auto &v, auto &k) {
                                     const double x = r.number(v, k);
                                     if (x < -0.5 || x > 0.5) r.fail(v, k, "the level must lie in -0.5 .. 0.5 V");
                                     t.volts = x;
                                 }},
                                {"gcap", [&](auto &v, auto &k) { t.gcap = r.boolean(v, k); }}});
                        if (!have_type) r.fail(cv, ckey, "no type (OFF, UPPER, ... or 0-8)");
                        // Tested after the whole table is read, since either key may come first.
                        // Were both let through, apply_board_setup would use the volts and ignore
                        // the level.
                        if (t.level && t.volts) r.fail(cv, ckey, "give level or volts, not both");
                        // emplace does not overwrite, so overlapping tables are noticed: with
                        // "1-4" and "3", channel 3 is already present when the second table is
                        // stored, and the file is refused instead of one table winning by its
                        // order.
                        for (int c : channels)
                            if (!s.triggers.emplace(c, t).second)
                                r.fail(ck, ckey, "channel " + std::to_string(c) + " is set by another table too");
                    }
                }},
               {"exttrig",
                [&](const toml::node &n, const std::string &key) {
                    std::map<std::string, Reader::Handler> h;
                    // Each handler holds its own copy of i, because it is called by each() below,
                    // after the loop variable is gone. The names count from 1 and the array from
                    // 0: input1 fills exttrig[0].
                    for (int i = 0; i < 4; ++i)
                        h["input" + std::to_string(i + 1)] = [&, i](auto &v, auto &k) {
                            s.exttrig[size_t(i)] =
                                r.named(v, k, exttrig_name, EXTTRIG_HIGH, "OFF, RISE, FALL, HIGH");
                        };
                    h["or"] = [&](auto &v, auto &k) { s.ortrig = r.boolean(v, k); };
                    r.each(r.table(n, key), key, h);
                }},
               {"run",
                [&](const toml::node &n, const std::string &key) {
                    // Noted before the keys are read, so that an empty [run] table goes through
                    // the checks at the end too, with the kind that RunSetup starts with.
                    have_run = true;
                    run_node = &n;
                    r.each(r.table(n, key), key,
                           {{"kind",
                             [&](auto &v, auto &k) {
                                 const std::string kind = r.string(v, k);
                                 if (kind == "capture") s.kind = RunKind::capture;
                                 else if (kind == "evcap") s.kind = RunKind::evcap;
                                 else if (kind == "none") s.kind = RunKind::none;
                                 else r.fail(v, k, "unknown run kind '" + kind + "' (capture, evcap or none)");
                             }},
                            {"channels",
                             [&](auto &v, auto &k) {
                                 s.channels = r.string(v, k);
                                 // Parsed only to refuse a bad list with its line; the text itself
                                 // is what s keeps. Whether the connected board has these channels
                                 // is not known yet and is checked in apply_board_setup.
                                 r.checked(v, k, [&] { return parse_channels(s.channels, mask_channels); });
                             }},
                            {"length", [&](auto &v, auto &k) { s.length = int(r.integer(v, k, 1, 0x10000000)); }},
                            {"count", [&](auto &v, auto &k) { s.count = int(r.integer(v, k, 1, 0x10000000)); }},
                            {"mode", [&](auto &v, auto &k) { s.mode = int(r.integer(v, k, 0, 5)); }},
                            {"timeout_ms",
                             [&](auto &v, auto &k) { s.timeout_ms = int(r.integer(v, k, 0, 0x7FFFFFFF)); }},
                            {"duration",
                             [&](auto &v, auto &k) {
                                 s.duration = r.number(v, k);
                                 if (s.duration < 0) r.fail(v, k, "must not be negative");
                             }}});
                }},
               {"output",
                [&](const toml::node &n, const std::string &key) {
                    r.each(r.table(n, key), key,
                           {{"files",
                             [&](auto &v, auto &k) {
                                 if (!v.is_array()) r.fail(v, k, "expected an array of file names");
                                 for (auto &f : *v.as_array()) {
                                     const std::string p = r.string(f, k);
                                     if (p.empty()) r.fail(f, k, "empty file name");
                                     // extension_of returns lower case, so DATA.CSV passes, while
                                     // a name without an extension gives "" and is refused.
                                     const std::string ext = extension_of(p);
                                     if (ext != ".csv" && ext != ".npy" && ext != ".h5" && ext != ".hdf5")
                                         r.fail(f, k, p + ": unknown extension (use .csv, .npy or .h5)");
                                     s.files.push_back(p);
                                 }
                             }},
                            {"plot",
                             [&](auto &v, auto &k) {
                                 s.plot = r.string(v, k);
                                 // This also refuses an empty name, which has no extension.
                                 if (extension_of(s.plot) != ".svg") r.fail(v, k, "the plot is an .svg file");
                             }},
                            {"zoom", [&](auto &v, auto &k) { s.zoom = r.boolean(v, k); }},
                            {"events",
                             [&](auto &v, auto &k) {
                                 s.events = r.string(v, k);
                                 if (s.events.empty()) r.fail(v, k, "empty file name");
                             }},
                            {"events_csv", [&](auto &v, auto &k) {
                                 s.events_csv = r.string(v, k);
                                 if (extension_of(s.events_csv) != ".csv")
                                     r.fail(v, k, "the event table is a .csv file");
                             }}});
                }},
               {"recorded",
                [&](const toml::node &n, const std::string &key) {
                    // Any key is accepted here as long as its value is a string. The entries are
                    // kept for the record and written out again, but apply_board_setup does not
                    // look at them.
                    for (auto &&[rk, rv] : r.table(n, key))
                        s.recorded[std::string(rk.str())] = r.string(rv, key + "." + std::string(rk.str()));
                }},
           });

    // The run's own consistency.
    if (have_run) {
        const std::string key = "run";
        // The ranges tested so far hold for both kinds of run; what fits together depends on the
        // kind, which is certain only after the whole table is read. Mode 4, for instance, lies
        // within 0-5 but is refused for a capture.
        if (s.kind == RunKind::capture) {
            if (s.mode && *s.mode != 0 && *s.mode != 1 && *s.mode != 3)
                r.fail(*run_node, "run.mode", "a capture runs in mode 0, 1 or 3");
            // A duration of 0 counts as not given, so a capture may state it.
            if (s.duration != 0) r.fail(*run_node, "run.duration", "only an evcap run has a duration");
            if (!s.events.empty() || !s.events_csv.empty())
                r.fail(*run_node, key, "output.events and output.events_csv belong to an evcap run");
        } else if (s.kind == RunKind::evcap) {
            if (s.mode && *s.mode != 4 && *s.mode != 5) r.fail(*run_node, "run.mode", "an evcap runs in mode 4 or 5");
            // The reader above accepts lengths up to 0x10000000 for either kind; 100000 samples
            // pass there and are refused here for an evcap.
            if (s.length && *s.length > 65535) r.fail(*run_node, "run.length", "an evcap takes at most 65535 samples");
            if (s.count) r.fail(*run_node, "run.count", "only a capture has a frame count");
            if (!s.files.empty() || !s.plot.empty())
                r.fail(*run_node, key, "output.files and output.plot belong to a capture run");
        }
    }
    // Tested outside have_run because a file can have [output] without [run]. There may be no run
    // node to point at in that case, so the message names the file without a line.
    if (s.kind == RunKind::none && (!s.files.empty() || !s.plot.empty() || !s.events.empty() || !s.events_csv.empty()))
        throw UsageError(r.name() + ": output: outputs need a run (run.kind = \"capture\" or \"evcap\")");
}

// ------------------------------------------------------------ writing

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Gives a number as text that TOML reads back as the same double. For 0.25, one digit yields 0.2,
// which differs, and two digits yield 0.25, which is kept. The 17-digit text set first remains if
// no precision compares equal, as with a nan.
std::string real(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    // Fewest digits that read back as the same number.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) {
            s = buf;
            break;
        }
    }
    // A TOML number without a point or exponent would be an integer, so 2 becomes 2.0, whereas
    // 1e+01 stays as it is. The n in the set leaves inf and nan alone.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

const char *tf(bool b) { return b ? "true" : "false"; }

std::string range_key(int a, int b) { return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b); }

std::string hex32(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

RunSetup parse_run_text(const std::string &text, const std::string &name) {
    toml::table root;
    try {
        // The name given here is only for messages. Syntax errors are turned into the same
        // file:line form that Reader uses, so a caller has to handle nothing but UsageError for
        // bad text.
        root = toml::parse(text, name);
    } catch (const toml::parse_error &e) {
        throw UsageError(name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    RunSetup s;
    // apply_board_setup starts its own messages with this name.
    s.source = name;
    read_tables(Reader(name), root, s);
    return s;
}

RunSetup read_run_file(const std::string &path) {
    std::ifstream in(utf8::path(path), std::ios::binary);
    if (!in) throw UsageError(path + ": cannot read the run file");
    std::stringstream ss;
    // An empty file inserts nothing, which sets the fail bit of ss but leaves str() empty; it then
    // parses as a table without keys. Binary mode hands the bytes to the parser untranslated.
    ss << in.rdbuf();
    return parse_run_text(ss.str(), path);
}

// Writes the fields that are set in the form read_tables accepts, so a setting missing from s is
// missing from the file, and applying that file does not touch it. A field added to the reader
// needs its line here and in run_setup_json, or it is lost on the way out.
std::string run_file_text(const RunSetup &s) {
    std::string o = "# hvx run file: apply with `hvx config apply FILE`, run with `hvx run FILE`\n";
    // Must come before the first table header, because TOML counts a key after [adc] as part of
    // that table.
    if (s.target) o += "target = " + quoted(*s.target) + "\n";
    if (s.rate_mhz || s.testmode) {
        o += "\n[adc]\n";
        if (s.rate_mhz) o += "rate_mhz = " + std::to_string(*s.rate_mhz) + "\n";
        if (s.testmode) o += std::string("testmode = ") + tf(*s.testmode) + "\n";
    }
    if (s.pre || s.post || s.fixed) {
        o += "\n[window]\n";
        if (s.pre) o += "pre = " + std::to_string(*s.pre) + "\n";
        if (s.post) o += "post = " + std::to_string(*s.post) + "\n";
        if (s.fixed) o += std::string("fixed = ") + tf(*s.fixed) + "\n";
    }
    // Consecutive channels with the same trigger share one table.
    for (auto it = s.triggers.begin(); it != s.triggers.end();) {
        // it marks the first channel of a group, last its final one and next the one to look at.
        // Equal settings on channels 1, 2, 3 and 5 give the tables "1-3" and "5", since 5 does not
        // follow 3. This relies on the map being walked in channel order.
        auto last = it, next = std::next(it);
        while (next != s.triggers.end() && next->first == last->first + 1 && next->second == it->second)
            last = next++;
        const TriggerSetting &t = it->second;
        o += "\n[trigger.\"" + range_key(it->first, last->first) + "\"]\n";
        // Written without a test, as the reader refuses a trigger table that has no type.
        o += std::string("type = ") + quoted(hvx_trig_tostr(t.type)) + "\n";
        if (t.level) o += "level = " + std::to_string(*t.level) + "\n";
        if (t.volts) o += "volts = " + real(*t.volts) + "\n";
        if (t.gcap) o += std::string("gcap = ") + tf(*t.gcap) + "\n";
        it = next;
    }
    // The header is written only when at least one of the four inputs or the OR flag is set.
    bool any_ext = s.ortrig.has_value();
    for (auto &e : s.exttrig) any_ext = any_ext || e.has_value();
    if (any_ext) {
        o += "\n[exttrig]\n";
        for (size_t i = 0; i < 4; ++i)
            if (s.exttrig[i])
                o += "input" + std::to_string(i + 1) + " = " + quoted(hvx_exttrig_tostr(*s.exttrig[i])) + "\n";
        if (s.ortrig) o += std::string("or = ") + tf(*s.ortrig) + "\n";
    }
    // Without a run the outputs are left out too; the reader refuses a file that names outputs but
    // has no run.
    if (s.kind != RunKind::none) {
        o += "\n[run]\n";
        o += std::string("kind = ") + (s.kind == RunKind::capture ? "\"capture\"" : "\"evcap\"") + "\n";
        o += "channels = " + quoted(s.channels) + "\n";
        if (s.length) o += "length = " + std::to_string(*s.length) + "\n";
        if (s.count) o += "count = " + std::to_string(*s.count) + "\n";
        if (s.mode) o += "mode = " + std::to_string(*s.mode) + "\n";
        if (s.timeout_ms) o += "timeout_ms = " + std::to_string(s.timeout_ms) + "\n";
        if (s.duration != 0) o += "duration = " + real(s.duration) + "\n";
        if (!s.files.empty() || !s.plot.empty() || !s.events.empty() || !s.events_csv.empty()) {
            o += "\n[output]\n";
            if (!s.files.empty()) {
                o += "files = [";
                for (size_t i = 0; i < s.files.size(); ++i) o += (i ? ", " : "") + quoted(s.files[i]);
                o += "]\n";
            }
            if (!s.plot.empty()) o += "plot = " + quoted(s.plot) + "\n";
            if (s.zoom) o += "zoom = true\n";
            if (!s.events.empty()) o += "events = " + quoted(s.events) + "\n";
            if (!s.events_csv.empty()) o += "events_csv = " + quoted(s.events_csv) + "\n";
        }
    }
    if (!s.recorded.empty()) {
        o += "\n# What wrote this file; not applied.\n[recorded]\n";
        for (auto &[k, v] : s.recorded) o += k + " = " + quoted(v) + "\n";
    }
    return o;
}

// Same content as run_file_text, but with one trigger entry per channel instead of merged ranges.
// The adc, window, trigger and exttrig sections are present even when nothing in them is set.
nlohmann::ordered_json run_setup_json(const RunSetup &s) {
    nlohmann::ordered_json j;
    if (s.target) j["target"] = *s.target;
    // Starting from object() makes a section without entries print as {}; a default-constructed
    // value would print as null.
    nlohmann::ordered_json adc = nlohmann::ordered_json::object();
    if (s.rate_mhz) adc["rate_mhz"] = *s.rate_mhz;
    if (s.testmode) adc["testmode"] = *s.testmode;
    j["adc"] = adc;
    nlohmann::ordered_json win = nlohmann::ordered_json::object();
    if (s.pre) win["pre"] = *s.pre;
    if (s.post) win["post"] = *s.post;
    if (s.fixed) win["fixed"] = *s.fixed;
    j["window"] = win;
    nlohmann::ordered_json trig = nlohmann::ordered_json::object();
    for (auto &[c, t] : s.triggers) {
        nlohmann::ordered_json e;
        e["type"] = hvx_trig_tostr(t.type);
        if (t.level) e["level"] = *t.level;
        if (t.volts) e["volts"] = *t.volts;
        if (t.gcap) e["gcap"] = *t.gcap;
        trig[std::to_string(c)] = e;
    }
    j["trigger"] = trig;
    nlohmann::ordered_json ext = nlohmann::ordered_json::object();
    for (size_t i = 0; i < 4; ++i)
        if (s.exttrig[i]) ext["input" + std::to_string(i + 1)] = hvx_exttrig_tostr(*s.exttrig[i]);
    if (s.ortrig) ext["or"] = *s.ortrig;
    j["exttrig"] = ext;
    if (s.kind != RunKind::none) {
        nlohmann::ordered_json run;
        run["kind"] = s.kind == RunKind::capture ? "capture" : "evcap";
        run["channels"] = s.channels;
        if (s.length) run["length"] = *s.length;
        if (s.count) run["count"] = *s.count;
        if (s.mode) run["mode"] = *s.mode;
        run["timeout_ms"] = s.timeout_ms;
        if (s.kind == RunKind::evcap) run["duration"] = s.duration;
        j["run"] = run;
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        if (!s.files.empty()) out["files"] = s.files;
        if (!s.plot.empty()) out["plot"] = s.plot;
        if (s.zoom) out["zoom"] = true;
        if (!s.events.empty()) out["events"] = s.events;
        if (!s.events_csv.empty()) out["events_csv"] = s.events_csv;
        j["output"] = out;
    }
    if (!s.recorded.empty()) j["recorded"] = s.recorded;
    return j;
}

// ------------------------------------------------------------ the board

std::map<std::string, std::string> recorded_versions() {
    // All five values are read first and one check_link covers them before any is used.
    const unsigned fw = hvx_firmware_version(), date = hvx_firmware_date(), drv = hvx_driver_version();
    const unsigned fpga = hvx_fpga_version(), server = hvx_remote_version();
    check_link("reading the versions");
    char lib[96];
    // The firmware version is one byte per part: 0x01020304 prints as 1.2.3.4. The date holds its
    // decimal digits as hex digits, so 0x20230415 printed in hex reads 2023-04-15.
    std::snprintf(lib, sizeof lib, "firmware %u.%u.%u.%u (%04x-%02x-%02x), driver %u", fw >> 24, (fw >> 16) & 0xFF,
                  (fw >> 8) & 0xFF, fw & 0xFF, date >> 16, (date >> 8) & 0xFF, date & 0xFF, drv);
    return {{"tool", "hvx " HVX_TOOL_VERSION}, {"library", lib}, {"fpga", hex32(fpga)}, {"server", hex32(server)}};
}

// Collects the settings in force, with a check_link after each group so that values from a broken
// exchange are not passed on as settings. It leaves the run and output fields as RunSetup starts
// them; board_setup_with_run fills those in.
RunSetup read_board_setup() {
    RunSetup s;
    s.target = globals().target;
    s.rate_mhz = hvx_adc_getfreq();  // reloads the ADC settings
    s.testmode = hvx_adc_is_testmode() != 0;
    check_link("reading the ADC settings");
    // With the value unset, run_file_text writes no rate_mhz line. A rate outside 1-125 in the
    // file would be refused by its own reader.
    if (*s.rate_mhz < 1 || *s.rate_mhz > 125) s.rate_mhz.reset();  // not a rate the server can be asked for
    s.pre = hvx_pretrig_get();
    s.post = hvx_posttrig_get();
    s.fixed = hvx_posttrig_is_fixed() != 0;
    // The library counts the external inputs from 1, the array from 0.
    for (int i = 0; i < 4; ++i) s.exttrig[size_t(i)] = hvx_exttrig_get(i + 1);
    s.ortrig = hvx_trig_is_ortrig() != 0;
    check_link("reading the trigger settings");
    // The upper limit is the one the reader uses for trigger tables, so a file written from this
    // setup names no channel above it.
    const int channels = std::min(hvx_adc_maxch(), max_board_channels);
    for (int c = 1; c <= channels; ++c) {
        TriggerSetting t;
        t.type = hvx_trig_gettype(c);
        // The level is stored as the raw value and volts stays unset, so a file made from this
        // setup passes the rule against giving both. When it is applied, the level is checked
        // against the resolution in force at that time.
        t.level = hvx_trig_getadcval(c);
        t.gcap = hvx_trig_get_gcap(c) != 0;
        check_link("reading the triggers");
        s.triggers[c] = t;
    }
    s.recorded = recorded_versions();
    return s;
}

// Works in two stages: everything that can be compared with the board is checked first and refused
// with a UsageError, then the fields that are set are written. Fields that are not set cause no
// write of their own. A BoardError in the second stage leaves the writes made before it in force.
void apply_board_setup(const RunSetup &s) {
    const std::string where = s.source.empty() ? std::string("setup") : s.source;
    // Checks against the board before anything is changed.
    const int maxch = hvx_adc_maxch();
    // The largest level of each resolution: 12 bits unless the code is 1, 2 or 3, which stand for
    // 14, 16 and 18 bits. The reader lets levels up to 0x3FFFF pass because it does not know the
    // resolution; a level of 20000 is refused here with code 1 (limit 16383) and accepted with
    // code 2 (limit 65535).
    int full = 0xFFF;
    switch (adc_settings.resolution) {
    case 1: full = 0x3FFF; break;
    case 2: full = 0xFFFF; break;
    case 3: full = 0x3FFFF; break;
    }
    for (auto &[c, t] : s.triggers) {
        if (c > maxch)
            throw UsageError(where + ": trigger: channel " + std::to_string(c) + " is outside the board's range 1-" +
                             std::to_string(maxch));
        if (t.level && *t.level > full)
            throw UsageError(where + ": trigger: channel " + std::to_string(c) + ": level " +
                             std::to_string(*t.level) + " exceeds the full scale " + std::to_string(full) + " of the " +
                             std::to_string(resolution_bits(adc_settings.resolution)) + "-bit resolution in force");
    }
    // The run is not started here, but a channel list that goes beyond the board is refused before
    // any setting changes.
    if (s.kind != RunKind::none)
        for (int c : parse_channels(s.channels, mask_channels))
            if (c > maxch)
                throw UsageError(where + ": run.channels: channel " + std::to_string(c) +
                                 " is outside the board's range 1-" + std::to_string(maxch));

    if (s.rate_mhz) {
        // The result waits in ok until check_link has run, so that check_link has the first say on
        // a failed call. The steps below keep the same order.
        const int ok = hvx_adc_freq(*s.rate_mhz);
        check_link("setting the sampling rate");
        if (!ok) throw BoardError("the board server did not confirm the sampling rate");
        (void)hvx_adc_getfreq();  // reload: the volts of the triggers use the settings in force
    }
    if (s.testmode) {
        const int ok = hvx_adc_testmode(*s.testmode ? 1 : 0, 0);
        check_link("switching the test mode");
        if (!ok) throw BoardError("the ADC configuration write failed");
    }
    for (auto &[c, t] : s.triggers) {
        // Volts take precedence, and with neither volts nor a level the trigger is set at level 0,
        // which suits a table that gives just a type. If gcap is not set, no second write follows
        // and gok counts as success.
        const int ok = t.volts ? hvx_trig_set_voltage(c, t.type, *t.volts) : hvx_trig_set(c, t.type, int(t.level.value_or(0)));
        // The whole trigger word is written, which clears gcap; set it after.
        const int gok = t.gcap ? hvx_trig_set_gcap(c, *t.gcap ? 1 : 0) : 1;
        check_link("setting the triggers");
        if (!ok || !gok) throw BoardError("setting the trigger of channel " + std::to_string(c) + " failed");
    }
    for (int i = 0; i < 4; ++i)
        if (s.exttrig[size_t(i)]) {
            const int ok = hvx_exttrig_set(i + 1, *s.exttrig[size_t(i)]);
            check_link("setting the external triggers");
            if (!ok) throw BoardError("setting external input " + std::to_string(i + 1) + " failed");
        }
    if (s.ortrig) {
        const int ok = hvx_trig_ortrig(*s.ortrig ? 1 : 0);
        check_link("setting the OR trigger");
        if (!ok) throw BoardError("setting the OR trigger failed");
    }
    if (s.pre) hvx_pretrig_set(*s.pre);
    if (s.post) hvx_posttrig_set(*s.post);
    // The flag is sent only when it is set in s. The two window calls before it have no result
    // tested here, so the check_link at the end covers them.
    if (s.fixed && !hvx_posttrig_fixed(*s.fixed ? 1 : 0)) {
        check_link("setting the trigger window");
        throw BoardError("setting the post-trigger fixed flag failed");
    }
    check_link("setting the trigger window");
}

namespace {
// The setup that goes into the outputs of a run. It is empty until use_run_setup or read_run_setup
// stores one.
std::optional<RunSetup> carried_setup;
// True once use_run_setup has supplied the setup; read_run_setup then keeps that one and does not
// query the board.
bool setup_handed_over = false;
}  // namespace

void use_run_setup(const RunSetup &s) {
    carried_setup = s;
    setup_handed_over = true;
}

// Joins two sources: the board's settings as just read, and the run and output fields of the given
// setup. Target, triggers and window of run are ignored in favour of what the board reports. A new
// run or output field of RunSetup has to be copied here as well, or it is missing from the record.
RunSetup board_setup_with_run(const RunSetup &run) {
    RunSetup s = read_board_setup();
    s.kind = run.kind;
    s.channels = run.channels;
    s.length = run.length;
    s.count = run.count;
    s.mode = run.mode;
    s.timeout_ms = run.timeout_ms;
    s.duration = run.duration;
    s.files = run.files;
    s.plot = run.plot;
    s.zoom = run.zoom;
    s.events = run.events;
    s.events_csv = run.events_csv;
    // Added to the versions that read_board_setup has already put into recorded.
    s.recorded["time"] = iso_time(std::int64_t(std::time(nullptr)));
    return s;
}

void read_run_setup(const RunSetup &run) {
    // Each call without a handed-over setup reads the board again and replaces the stored one, so
    // it belongs at the point whose settings the outputs are to show, and before they ask for
    // them.
    if (!setup_handed_over) carried_setup = board_setup_with_run(run);
}

nlohmann::ordered_json board_setup_json() {
    // With nothing stored this is a JSON null, and board_setup_toml gives an empty string, so a
    // caller can tell that there is no setup to record.
    return carried_setup ? run_setup_json(*carried_setup) : nlohmann::ordered_json();
}

std::string board_setup_toml() { return carried_setup ? run_file_text(*carried_setup) : std::string(); }

}  // namespace hvx::cli
