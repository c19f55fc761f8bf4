// Verbs that inspect and configure the board: info, reg, mem, adc, trig,
// exttrig, window.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "report.h"
#include "verbs.h"

namespace hvx::cli {

namespace {

// Exclusive bound in bytes: 0x20000000 is 512 MiB, so the highest address run_mem_dump accepts is
// 0x1fffffff. It also serves as the upper limit for SIZE.
constexpr unsigned window_end = 0x20000000;  // end of the capture memory window

std::string version_text(unsigned v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return buf;
}

// In BCD each hex digit is already a decimal digit, so the fields are masked out and printed with
// %x and no conversion: a month byte of 0x12 prints as "12", where %d would print 18. The upper 16
// bits hold the year, then one byte each for month and day.
std::string bcd_date_text(unsigned d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x-%02x-%02x", d >> 16, (d >> 8) & 0xFF, d & 0xFF);
    return buf;
}

// Pads to eight digits so that values line up and leading zeros stay visible: 0x1a prints as
// "0x0000001a". The text needs ten characters and the terminator.
std::string hex32(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Strips trailing blanks only; leading and inner ones stay. A string made up of blanks ends up
// empty, which run_info treats as no chip.
std::string trim_right(const char *s) {
    std::string t(s);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// Calibration verdict per channel (numbered from 1) of the chips in the
// record, from REG_CAL_STATUS: two chips per register, two bits per channel.
std::vector<bool> calibration_ok() {
    // The loop is bounded by adc_settings.adcnum, so the caller must have refreshed adc_settings
    // first; run_info and run_adc_calstat both call hvx_adc_getfreq for that. No chips gives an
    // empty vector. The link is not checked here: the caller must call check_link before it uses
    // the verdicts.
    std::vector<bool> ok;
    for (int p = 0; p < adc_settings.adcnum; ++p) {
        // Chips 0 and 1 share the first register, chips 2 and 3 the next, and so on; the odd chip
        // of a pair sits in the upper 16 bits.
        unsigned stat = hvx_reg_read(REG_CAL_STATUS + p / 2);
        if (p & 1) stat >>= 16;
        // A channel passes only when both of its bits are set; 1 or 2 counts as a failure.
        // Example: chip 3, k = 2 is taken from bits 20-21 of REG_CAL_STATUS + 1 and lands at index
        // 26, which is channel 27.
        for (int k = 0; k < 8; ++k) ok.push_back(((stat >> (2 * k)) & 3) == 3);
    }
    return ok;
}

// ---------------------------------------------------------------- info

int run_info(bool as_json) {
    // The work runs in two phases: read everything from the board, with check_link after each
    // group of reads, then report as JSON or text. Since no output happens before the last check,
    // a failing link leaves no half-written report.
    connect_board();
    const unsigned fw = hvx_firmware_version(), date = hvx_firmware_date(), drv = hvx_driver_version();
    const unsigned fpga = hvx_fpga_version();
    const unsigned server = hvx_remote_version();
    check_link("reading the versions");
    // Must come before the copy of adc_settings and before calibration_ok, which both depend on
    // the refreshed values.
    const int rate = hvx_adc_getfreq();  // reloads adc_settings
    const unsigned config = hvx_reg_read(REG_ADC_CONFIG);
    // A snapshot of the settings as they stood right after the rate was read; the report takes the
    // rate, divider and resolution from it, while the chip types and speeds below come from the
    // global after the enumeration.
    const adc_settings_t adc = adc_settings;
    int found = 0;
    // One 32-byte text per chip position, passed to the library as a flat buffer. Zeroing it first
    // makes a position that is left unwritten read as an empty string instead of stack garbage.
    char types[8][32];
    std::memset(types, 0, sizeof types);
    hvx_adc_enumerate(&found, &types[0][0]);
    const auto cal = calibration_ok();
    check_link("reading the ADC settings");
    const double temp = hvx_xadc_tempe(), vccint = hvx_xadc_vccint(), vccaux = hvx_xadc_vccaux(),
                 vccddro = hvx_xadc_vccddro();
    int gps_time = 0, gps_10ns = 0, gps_max = 0;
    hvx_gps_time(&gps_time, &gps_10ns, &gps_max);
    const unsigned long long t48 = hvx_time48();
    const int pre = hvx_pretrig_get(), post = hvx_posttrig_get(), fixed = hvx_posttrig_is_fixed();
    const int pre_max = hvx_pretrig_max();
    const int ortrig = hvx_trig_is_ortrig();
    int ext[4];
    // The library numbers the external inputs from 1, the array from 0.
    for (int i = 0; i < 4; ++i) ext[i] = hvx_exttrig_get(i + 1);
    check_link("reading the board status");

    // Channel numbers, from 1, that failed calibration: cal[0] false adds channel 1. Both report
    // formats use this list.
    std::vector<int> ng;
    for (size_t i = 0; i < cal.size(); ++i)
        if (!cal[i]) ng.push_back(int(i) + 1);

    // The JSON and text branches report the same readings, so a value added to one usually belongs
    // in the other as well.
    if (as_json) {
        nlohmann::ordered_json j;
        j["target"] = globals().target;
        // hvx_firmware_version and _date are constants of the library (the
        // firmware it was written for), not read from the board.
        j["library"] = {{"version", HVX_TOOL_VERSION},
                        {"firmware_version_constant", version_text(fw)},
                        {"firmware_date_constant", bcd_date_text(date)},
                        {"driver_version", drv}};
        j["fpga_version"] = hex32(fpga);
        j["server_version"] = hex32(server);
        j["adc"] = {{"config", hex32(config)},     {"chips", adc.adcnum},
                    {"channels", adc.adcnum * 8},  {"clock_mhz", adc.clock_mhz},
                    {"divider", adc.divider},      {"sampling_mhz", adc.sampling_mhz},
                    {"rate_mhz", rate},            {"resolution", adc.resolution},
                    {"bits", resolution_bits(adc.resolution)}, {"testmode", adc.testmode != 0}};
        // The JSON lists all eight positions, including empty ones, with "position" counted from
        // 0; the text report below leaves out the empty ones.
        auto chips = nlohmann::ordered_json::array();
        for (int n = 0; n < 8; ++n)
            chips.push_back({{"position", n},
                             {"type", adc_settings.chip_type[n]},
                             {"mhz", adc_settings.chip_mhz[n]},
                             {"description", trim_right(types[n])}});
        j["chips_found"] = found;
        j["chips"] = chips;
        j["calibration"] = {{"channels", cal.size()}, {"ng", ng}};
        j["sensors"] = {{"temperature_c", temp}, {"vccint_v", vccint}, {"vccaux_v", vccaux},
                        {"vccddro_v", vccddro}};
        j["gps"] = {{"time", gps_time}, {"10ns", gps_10ns}, {"maxcount", gps_max}};
        j["time48"] = t48;
        j["trigger_window"] = {{"pre", pre}, {"post", post}, {"post_fixed", fixed != 0}, {"pre_max", pre_max}};
        auto modes = nlohmann::ordered_json::array();
        for (int i = 0; i < 4; ++i) modes.push_back(hvx_exttrig_tostr(ext[i]));
        j["external_triggers"] = modes;
        j["or_trigger"] = ortrig != 0;
        emit_json(j);
        return exit_ok;
    }

    std::printf("target        %s\n", globals().target.c_str());
    std::printf("library       libhvx %s; written for firmware %s (%s), a library constant, not read from the "
                "board; driver %u\n",
                HVX_TOOL_VERSION, version_text(fw).c_str(), bcd_date_text(date).c_str(), drv);
    std::printf("FPGA          %s (read from the board)\n", hex32(fpga).c_str());
    std::printf("board server  %s\n", hex32(server).c_str());
    std::printf("ADC           config %s: %d chip%s (%d channels), clock %d MHz, divider %d, sampling %.6g MHz,\n"
                "              %d bits (resolution code %d), test mode %s\n",
                hex32(config).c_str(), adc.adcnum, adc.adcnum == 1 ? "" : "s", adc.adcnum * 8, adc.clock_mhz,
                adc.divider, adc.sampling_mhz, resolution_bits(adc.resolution), adc.resolution,
                adc.testmode ? "on" : "off");
    std::printf("chips         %d recognised:", found);
    // Set once a chip has been printed, so that the comma goes before the second and later entries
    // and skipped positions leave no stray separators.
    bool any = false;
    for (int n = 0; n < 8; ++n) {
        std::string d = trim_right(types[n]);
        // The description is compared after trimming, because a blank-padded "none" would not
        // match otherwise.
        if (d == "none" || d.empty()) continue;
        std::printf("%s %d: %s", any ? "," : "", n, d.c_str());
        any = true;
    }
    std::printf("\n");
    // The empty case has to be tested first: with no channels ng is empty too, and the next branch
    // would report "0 channels, all OK".
    if (cal.empty())
        std::printf("calibration   no channels\n");
    else if (ng.empty())
        std::printf("calibration   %zu channels, all OK\n", cal.size());
    else
        std::printf("calibration   %zu channels, NG on %s\n", cal.size(), format_channels(ng).c_str());
    std::printf("sensors       temperature %.1f degC, VCCINT %.3f V, VCCAUX %.3f V, VCCDDRO %.3f V\n", temp,
                vccint, vccaux, vccddro);
    std::printf("GPS           time %d, 10ns %d, maxcount %d\n", gps_time, gps_10ns, gps_max);
    std::printf("time48        0x%012llx (%llu)\n", t48, t48);
    std::printf("trigger       window pre %d (max %d), post %d%s\n", pre, pre_max, post,
                fixed ? " fixed" : "");
    std::printf("              external 1 %s, 2 %s, 3 %s, 4 %s; OR trigger %s\n", hvx_exttrig_tostr(ext[0]),
                hvx_exttrig_tostr(ext[1]), hvx_exttrig_tostr(ext[2]), hvx_exttrig_tostr(ext[3]),
                ortrig ? "on" : "off");
    return exit_ok;
}

// ---------------------------------------------------------------- reg

int run_reg_read(const std::string &index_text, int count) {
    // The index is parsed before connecting, so a mistyped argument is reported without touching
    // the board. The other verbs with arguments keep the same order.
    const long long index = parse_int(index_text, "INDEX", 0, 0x7FFFFFF);
    // Tests the last register of the range, not the one past it: index 0x7ffffff with a count of 1
    // passes, with a count of 2 it is refused. The sum is done in long long and cannot overflow,
    // as count is limited to 4096 by the option check.
    if (index + count - 1 > 0x7FFFFFF) throw UsageError("--count: reaches past register index 0x7ffffff");
    connect_board();
    auto regs = nlohmann::ordered_json::array();
    // Registers are read one at a time, with the link checked after each. In text mode each line
    // appears as soon as its value is known, so the lines before a failure stay on the screen;
    // JSON is emitted only after the whole range has been read.
    for (int i = 0; i < count; ++i) {
        const unsigned v = hvx_reg_read(int(index + i));
        check_link("the register read");
        if (json_mode()) regs.push_back({{"index", index + i}, {"value", v}});
        else std::printf("reg %lld (0x%llx) = 0x%08x %u\n", index + i, index + i, v, v);
    }
    if (json_mode()) emit_json({{"registers", regs}});
    return exit_ok;
}

// The index limit, 0xfffff, is lower than the one for reads.
int run_reg_write(const std::string &index_text, const std::string &value_text) {
    const long long index = parse_int(index_text, "INDEX", 0, 0xFFFFF);
    // Accepts signed and unsigned spellings of a 32-bit value. The cast to unsigned wraps
    // negatives modulo 2^32, so -1 is written as 0xffffffff, and both outputs show that wrapped
    // form.
    const long long value = parse_int(value_text, "VALUE", -0x80000000LL, 0xFFFFFFFFLL);
    connect_board();
    const int ok = hvx_reg_write(int(index), unsigned(value));
    // The link is checked before ok is tested, so that a lost connection is reported as such and
    // not as a write the board refused. The other verbs that test a result follow this order.
    check_link("the register write");
    if (!ok) throw BoardError("the register write failed");
    if (json_mode()) emit_json({{"index", index}, {"written", unsigned(value)}});
    else std::printf("reg %lld (0x%llx) <- 0x%08x\n", index, index, unsigned(value));
    return exit_ok;
}

// ---------------------------------------------------------------- mem

int run_mem_dump(const std::string &addr_text, const std::string &size_text) {
    // Turns the two texts into a range, checks it against the window before connecting, and then
    // takes one of two routes: JSON mode reads the words directly, text mode lets the library
    // produce its listing.
    const long long address = parse_int(addr_text, "ADDRESS", 0, window_end - 1);
    const long long size = parse_int(size_text, "SIZE", 4, window_end);
    // The dump reads whole 256-byte blocks; the last one must stay inside the
    // window, or the library refuses it and repeats the previous block.
    const long long words = size / 4;
    // Rounds the word count up to whole blocks of 64 words. Example: SIZE 260 gives 65 words, (65
    // + 63) / 64 = 2 blocks, so the dump covers 512 bytes from ADDRESS.
    const long long reach = address + (words + 63) / 64 * 256;
    // The comparison is >=, so a range whose last block ends exactly at the window's end is
    // refused as well: ADDRESS 0x1fffff00 with SIZE 4 gives a reach of 0x20000000. The check
    // applies to JSON mode too, although that route reads no padding.
    if (reach >= window_end)
        throw UsageError("ADDRESS + SIZE: the dump's 256-byte blocks would reach the end of the 512 MiB window");
    connect_board();
    if (json_mode()) {
        // The words themselves, read in one exchange, instead of the listing.
        std::vector<unsigned char> buf(size_t(words) * 4);
        const int got = words ? hvx_mem_read(unsigned(address), unsigned(buf.size()), buf.data()) : 0;
        check_link("the memory read");
        if (got != int(buf.size())) throw BoardError("the memory read returned " + std::to_string(got) + " bytes");
        auto list = nlohmann::ordered_json::array();
        // Assembles each word with its lowest byte first: bytes 78 56 34 12 give 0x12345678. The
        // casts to unsigned matter, because an unsigned char is promoted to int and a top byte of
        // 0x80 or more shifted by 24 would not fit a signed int.
        for (size_t i = 0; i < buf.size(); i += 4)
            list.push_back(unsigned(buf[i]) | unsigned(buf[i + 1]) << 8 | unsigned(buf[i + 2]) << 16 |
                           unsigned(buf[i + 3]) << 24);
        emit_json({{"address", address}, {"bytes", buf.size()}, {"words", list}});
        return exit_ok;
    }
    // Has to be in place before the library call whose listing it handles; the listing is printed
    // only after check_link has accepted the transfer.
    LibraryResultScope listing;
    hvx_mem_dump(unsigned(address), int(size));
    check_link("the memory dump");
    listing.print();
    // A full line holds eight words. The default of 256 bytes is 64 words and needs nothing; SIZE
    // 40 is 10 words and leaves a line of two to be closed.
    if (words % 8) std::printf("\n");  // the listing ends without a newline then
    return exit_ok;
}

// Over a network connection the board server has no memory write, so the
// write half moves nothing and the check fails; the read half still measures
// the read throughput.
int run_mem_test() {
    connect_board();
    LibraryText listing;
    const int ok = hvx_mem_test();
    check_link("the memory test");
    // The result goes out before ok is tested, so the library's output, with its speed figures, is
    // still shown when the comparison fails. In JSON mode a failure therefore emits an object with
    // "ok" false and then raises the error.
    if (json_mode()) emit_json({{"ok", ok != 0}, {"library_output", listing.lines()}});
    else listing.print();
    if (!ok)
        throw BoardError("mem test: the memory read back differs from the data written (over a network "
                         "connection the memory write is not available, so only the read speed is meaningful)");
    return exit_ok;
}

// ---------------------------------------------------------------- adc

void print_rate() {
    // Must come first: the call refreshes adc_settings, and the fields printed below are read from
    // there. It returns the rate as an integer, whereas sampling_mhz keeps the fraction.
    const int mhz = hvx_adc_getfreq();
    check_link("reading the sampling rate");
    if (json_mode()) {
        emit_json({{"sampling_mhz", adc_settings.sampling_mhz}, {"rate_mhz", mhz},
                   {"clock_mhz", adc_settings.clock_mhz}, {"divider", adc_settings.divider},
                   {"bits", resolution_bits(adc_settings.resolution)}});
        return;
    }
    std::printf("sampling %.6g MHz (%d MHz integer), clock %d MHz, divider %d, %d bits\n", adc_settings.sampling_mhz,
                mhz, adc_settings.clock_mhz, adc_settings.divider, resolution_bits(adc_settings.resolution));
}

int run_adc_rate(const std::string &mhz_text) {
    // -1 stands for no argument, in which case the rate is only shown. The parser's lower limit of
    // 1 keeps a given value apart from it.
    long long mhz = -1;
    if (!mhz_text.empty()) mhz = parse_int(mhz_text, "MHZ", 1, 125);
    connect_board();
    if (mhz > 0) {
        const int ok = hvx_adc_freq(int(mhz));
        check_link("setting the sampling rate");
        if (!ok) throw BoardError("the board server did not confirm the sampling rate");
    }
    // Reports what the board says after the change, not the number that was requested.
    print_rate();
    return exit_ok;
}

int run_adc_reset() {
    connect_board();
    const int ok = hvx_adc_reset();
    check_link("the ADC reset");
    if (!ok) throw BoardError("the board server did not confirm the ADC reset");
    if (json_mode()) emit_json({{"reset", true}});
    else std::printf("ADC reset done\n");
    return exit_ok;
}

int run_adc_testmode(const std::string &state) {
    // Three states: -1 only shows the mode, 0 switches it off, 1 switches it on. In each case the
    // mode printed at the end is read back from the board.
    int want = -1;
    if (!state.empty()) want = parse_on_off(state, "STATE") ? 1 : 0;
    connect_board();
    if (want >= 0) {
        const int ok = hvx_adc_testmode(want, 0);
        check_link("switching the test mode");
        if (!ok) throw BoardError("the ADC configuration write failed");
    }
    const int on = hvx_adc_is_testmode();
    check_link("reading the test mode");
    if (json_mode()) emit_json({{"testmode", on != 0}});
    else std::printf("test mode %s\n", on ? "on" : "off");
    return exit_ok;
}

// Runs a library function that prints its own text, and passes that text on as lines in JSON mode
// or as it is otherwise. The function must take no arguments; what names the step for check_link.
int run_adc_print(void (*fn)(), const char *what) {
    connect_board();
    LibraryText listing;
    fn();
    check_link(what);
    if (json_mode()) emit_json({{"library_output", listing.lines()}});
    else listing.print();
    return exit_ok;
}

// The calibration status of every channel, numbered from 1 as everywhere
// in the tool (the library's own listing counts from 0).
int run_adc_calstat() {
    connect_board();
    (void)hvx_adc_getfreq();  // the chip count as the board reports it
    const auto cal = calibration_ok();
    check_link("the calibration status");
    if (json_mode()) {
        auto list = nlohmann::ordered_json::array();
        // cal[i] is a proxy object of std::vector<bool>, so it is converted to a plain bool before
        // it goes into the JSON.
        for (size_t i = 0; i < cal.size(); ++i) list.push_back({{"channel", i + 1}, {"ok", bool(cal[i])}});
        emit_json({{"channels", list}});
        return exit_ok;
    }
    std::printf("calibration status, channels numbered from 1 (%zu channels)\n", cal.size());
    for (size_t i = 0; i < cal.size(); ++i) std::printf("ch %zu %s\n", i + 1, cal[i] ? "OK" : "NG");
    return exit_ok;
}

int run_adc_val(const std::string &channels_text) {
    // Parsing happens before the connection; whether the channels exist on this board can only be
    // checked after it, hence the separate check_channels_on_board.
    const auto channels = parse_channels(channels_text, 0);
    connect_board();
    check_channels_on_board(channels);
    auto list = nlohmann::ordered_json::array();
    // Text lines are printed as the values arrive, so those read before a failure remain visible.
    // JSON waits for the complete list.
    for (int c : channels) {
        const int v = hvx_adc_val(c);
        check_link("reading the ADC value");
        if (json_mode()) list.push_back({{"channel", c}, {"code", v}});
        else std::printf("ch %d = %d\n", c, v);
    }
    if (json_mode()) emit_json({{"bits", resolution_bits(adc_settings.resolution)}, {"values", list}});
    return exit_ok;
}

int run_adc_regrd(const std::string &addr_text) {
    const long long address = parse_int(addr_text, "ADDRESS", 0, 0xFFFF);
    connect_board();
    const unsigned short v = hvx_adc_regrd((unsigned short)address);
    check_link("the chip register read");
    // A chip register is 8 bits: 0xffff means the serial port never
    // finished the transfer, so no data were read.
    if (v == 0xFFFF)
        throw BoardError("adc regrd: the ADC serial port did not answer (it stayed busy): no data read");
    if (json_mode()) emit_json({{"address", address}, {"value", unsigned(v)}});
    else std::printf("ADC reg 0x%03llx = 0x%02x\n", address, unsigned(v));
    return exit_ok;
}

int run_adc_regwr(const std::string &addr_text, const std::string &value_text) {
    const long long address = parse_int(addr_text, "ADDRESS", 0, 0xFFFF);
    const long long value = parse_int(value_text, "VALUE", 0, 0xFF);
    connect_board();
    // No status is tested here beyond the link, and the register is not read back: the line
    // printed below repeats the requested address and value.
    hvx_adc_regwr((unsigned short)address, (unsigned char)value);
    check_link("the chip register write");
    if (json_mode()) emit_json({{"address", address}, {"written", value}});
    else std::printf("ADC reg 0x%03llx <- 0x%02llx\n", address, value);
    return exit_ok;
}

// ---------------------------------------------------------------- trig

int full_scale() {
    switch (adc_settings.resolution) {
    case 1: return 0x3FFF;
    case 2: return 0xFFFF;
    case 3: return 0x3FFFF;
    default: return 0xFFF;
    }
}

// The options stay text so that an empty string can mean "not given"; a numeric level could not
// tell an omitted option from a level of 0.
struct TrigSetOptions {
    std::string channels, type, level, volts, gcap;
};

// Checks in two stages: whatever can be judged from the command line alone comes before
// connect_board, whatever depends on the board's channels and resolution after it. Both stages
// finish before the first trigger is written, so a usage error changes no channel.
int run_trig_set(const TrigSetOptions &o) {
    const auto channels = parse_channels(o.channels, 0);
    const int type = parse_trig_type(o.type);
    if (!o.level.empty() && !o.volts.empty()) throw UsageError("--level and --volts: give one of them");
    // Types that compare the signal with the level need one.
    const bool needs_level = type >= TRIG_UPPER && type <= TRIG_FALL;
    if (needs_level && o.level.empty() && o.volts.empty())
        throw UsageError(std::string("--type ") + hvx_trig_tostr(type) + ": needs a level (--level RAW or --volts V)");
    long long raw = 0;
    double volts = 0;
    // 0x3ffff is the largest full scale of the supported resolutions; the limit that really
    // applies is checked once the board is known. Example: 5000 passes here but is refused later
    // at 12 bits, where full scale is 4095.
    if (!o.level.empty()) raw = parse_int(o.level, "--level", 0, 0x3FFFF);
    if (!o.volts.empty()) {
        volts = parse_double(o.volts, "--volts");
        if (volts < -0.5 || volts > 0.5) throw UsageError("--volts: the level must lie in -0.5 .. 0.5 V");
    }
    // -1 leaves the flag alone, meaning that no separate gcap write is made after the trigger has
    // been set.
    int gcap = -1;
    if (!o.gcap.empty()) gcap = parse_on_off(o.gcap, "--gcap") ? 1 : 0;
    connect_board();
    check_channels_on_board(channels);
    if (raw > full_scale())
        throw UsageError("--level: " + std::to_string(raw) + " exceeds the full scale " +
                         std::to_string(full_scale()) + " of the " + std::to_string(resolution_bits(adc_settings.resolution)) +
                         "-bit resolution in force");
    for (int c : channels) {
        // Without --volts the raw level is used; it is 0 when no level was given, which is
        // possible only for types that need none.
        const int ok = o.volts.empty() ? hvx_trig_set(c, type, int(raw)) : hvx_trig_set_voltage(c, type, volts);
        // The whole trigger word is written, so gcap is set again afterwards.
        int gok = 1;
        // gok starts at 1 so that skipping this step does not count as a failure. The order is
        // essential: writing the trigger afterwards would clear the flag again.
        if (gcap >= 0) gok = hvx_trig_set_gcap(c, gcap);
        check_link("setting the trigger");
        if (!ok || !gok) throw BoardError("setting the trigger of channel " + std::to_string(c) + " failed");
    }
    // Only the first channel is read back, as a sample for the list: the loop gave every channel
    // the same settings. The type shown is the requested one, while level and volts come from the
    // board.
    const int level = hvx_trig_getadcval(channels.front());
    const double v = hvx_trig_getvoltage(channels.front());
    const int gcap_now = hvx_trig_get_gcap(channels.front());
    check_link("reading the trigger back");
    // The JSON carries the gcap value read back; the text mentions gcap only when --gcap was given
    // and then shows the requested state.
    if (json_mode())
        emit_json({{"channels", channels}, {"type", hvx_trig_tostr(type)}, {"level", level}, {"volts", v},
                   {"gcap", gcap_now != 0}});
    else
        std::printf("trigger %s on channels %s, level %d (%.4f V)%s\n", hvx_trig_tostr(type),
                    format_channels(channels).c_str(), level, v, gcap < 0 ? "" : gcap ? ", gcap on" : ", gcap off");
    return exit_ok;
}

int run_trig_show(const std::string &channels_text) {
    std::vector<int> channels;
    if (!channels_text.empty()) channels = parse_channels(channels_text, 0);
    connect_board();
    // With no list the channels are filled in from the board's own count, which is why this
    // follows connect_board. The explicit and the filled-in list then go through the same check.
    if (channels.empty())
        for (int c = 1; c <= hvx_adc_maxch(); ++c) channels.push_back(c);
    check_channels_on_board(channels);
    // The table is printed once every row has been read over a whole link.
    char row[160];
    // The column widths here must match those of the row format below, or the headings drift off
    // their columns. A row at these widths takes 71 characters, well within the buffer; snprintf
    // would cut a longer one instead of overrunning it.
    std::snprintf(row, sizeof row, "%-4s %-8s %7s %9s %5s %10s %10s %10s\n", "ch", "type", "level", "volts", "gcap",
                  "pedestal", "rate", "height");
    std::string table = row;
    auto list = nlohmann::ordered_json::array();
    for (int c : channels) {
        const int type = hvx_trig_gettype(c);
        const int level = hvx_trig_getadcval(c);
        const double v = hvx_trig_getvoltage(c);
        const int gcap = hvx_trig_get_gcap(c);
        const int ped = hvx_trig_pedestal(c), rate = hvx_trig_rate(c), height = hvx_trig_pulseheight(c);
        check_link("reading the triggers");
        list.push_back({{"channel", c}, {"type", hvx_trig_tostr(type)}, {"level", level}, {"volts", v},
                        {"gcap", gcap != 0}, {"pedestal", ped}, {"rate", rate}, {"height", height}});
        std::snprintf(row, sizeof row, "%-4d %-8s %7d %9.4f %5s %10d %10d %10d\n", c, hvx_trig_tostr(type), level,
                      v, gcap ? "on" : "off", ped, rate, height);
        table += row;
    }
    if (json_mode()) emit_json({{"channels", list}});
    else std::fputs(table.c_str(), stdout);
    return exit_ok;
}

// ---------------------------------------------------------------- exttrig

void print_exttrig() {
    // Expects an open connection; both callers connect first. Reads everything, checks the link
    // once and only then prints. It serves as the "show" verb and as the read-back after "set".
    int ext[4];
    for (int i = 0; i < 4; ++i) ext[i] = hvx_exttrig_get(i + 1);
    const int ortrig = hvx_trig_is_ortrig();
    check_link("reading the external triggers");
    if (json_mode()) {
        auto modes = nlohmann::ordered_json::array();
        for (int i = 0; i < 4; ++i) modes.push_back(hvx_exttrig_tostr(ext[i]));
        emit_json({{"inputs", modes}, {"or_trigger", ortrig != 0}});
        return;
    }
    for (int i = 0; i < 4; ++i) std::printf("input %d  %s\n", i + 1, hvx_exttrig_tostr(ext[i]));
    std::printf("OR trigger %s\n", ortrig ? "on" : "off");
}

int run_exttrig_set(const std::string &input_text, const std::string &mode_text, const std::string &or_text) {
    // True when exactly one of the two is given. Past this line an empty input_text implies an
    // empty mode_text, so the checks below need to look at input_text alone.
    if (input_text.empty() != mode_text.empty()) throw UsageError("--input and --mode go together");
    if (input_text.empty() && or_text.empty()) throw UsageError("nothing to set: give --input and --mode, or --or");
    std::vector<int> inputs;
    int mode = 0;
    if (!input_text.empty()) {
        inputs = parse_channels(input_text, 4, "--input");
        mode = parse_exttrig_mode(mode_text);
    }
    // -1 leaves the OR trigger as it is, so that the inputs can be changed without touching it.
    int orflag = -1;
    if (!or_text.empty()) orflag = parse_on_off(or_text, "--or") ? 1 : 0;
    connect_board();
    // With only --or given the list is empty and the loop does nothing. Otherwise the same mode is
    // written to each listed input, and the first failure ends the verb before the OR trigger is
    // set.
    for (int in : inputs) {
        const int ok = hvx_exttrig_set(in, mode);
        check_link("setting the external trigger");
        if (!ok) throw BoardError("setting external input " + std::to_string(in) + " failed");
    }
    if (orflag >= 0) {
        const int ok = hvx_trig_ortrig(orflag);
        check_link("setting the OR trigger");
        if (!ok) throw BoardError("setting the OR trigger failed");
    }
    print_exttrig();
    return exit_ok;
}

// ---------------------------------------------------------------- window

int run_window(const std::string &pre_text, const std::string &post_text, const std::string &fixed_text) {
    // -1 marks a setting that was not given and so is not written. Zero is a valid length, hence
    // the >= 0 tests below. With no options at all the verb just shows the window.
    long long pre = -1, post = -1;
    int fixed = -1;
    if (!pre_text.empty()) pre = parse_int(pre_text, "--pre", 0, 0xFFFF);
    if (!post_text.empty()) post = parse_int(post_text, "--post", 0, 0x3FFF);
    if (!fixed_text.empty()) fixed = parse_on_off(fixed_text, "--fixed") ? 1 : 0;
    connect_board();
    if (pre >= 0) hvx_pretrig_set(int(pre));
    if (post >= 0) hvx_posttrig_set(int(post));
    // The && makes the call only when --fixed was given. On a failure the link is checked first,
    // so a broken connection is not reported as a refused flag.
    if (fixed >= 0 && !hvx_posttrig_fixed(fixed)) {
        check_link("setting the trigger window");
        throw BoardError("setting the post-trigger fixed flag failed");
    }
    check_link("setting the trigger window");
    // Read back after the writes, so the output shows the values the board holds, including those
    // that were not set in this call.
    const int p = hvx_pretrig_get(), q = hvx_posttrig_get(), f = hvx_posttrig_is_fixed(), m = hvx_pretrig_max();
    check_link("reading the trigger window");
    if (json_mode()) {
        emit_json({{"pre", p}, {"post", q}, {"post_fixed", f != 0}, {"pre_max", m}});
        return exit_ok;
    }
    std::printf("pre-trigger   %d\n", p);
    std::printf("post-trigger  %d\n", q);
    std::printf("post fixed    %s\n", f ? "on" : "off");
    std::printf("pre max       %d\n", m);
    return exit_ok;
}

}  // namespace

// Only declares the command line: each leaf's callback stores its action in run, and no board is
// contacted while parsing. Option values live in shared_ptrs because the parser writes to them
// after this function has returned; each lambda holds a copy that keeps them alive until the
// action runs. run is captured by reference and must outlive the parse.
void add_board_verbs(CLI::App &app, Action &run) {
    {
        auto *sub = app.add_subcommand("info", "Versions, ADC settings, chips, calibration, sensors, GPS and "
                                               "board time, trigger window and external triggers");
        // json_mode() is called inside the lambda, so it is evaluated when the action runs, after
        // the command line has been parsed.
        on_selected(sub, run, [] { return run_info(json_mode()); });
    }
    {
        auto *reg = app.add_subcommand("reg", "Read or write board registers");
        // Exactly one subcommand must follow, so a bare "reg" is a usage error; the other groups
        // with nested verbs do the same.
        reg->require_subcommand(1);
        auto *rd = reg->add_subcommand("read", "Read registers (INDEX decimal or 0x hex)");
        auto index = std::make_shared<std::string>();
        auto count = std::make_shared<int>(1);
        rd->add_option("INDEX", *index, "Register index, 0-0x7ffffff")->required();
        // Checked during parsing, which guarantees run_reg_read a count of at least 1.
        rd->add_option("--count", *count, "Number of consecutive registers")->check(CLI::Range(1, 4096));
        on_selected(rd, run, [index, count] { return run_reg_read(*index, *count); });
        auto *wr = reg->add_subcommand("write", "Write one register");
        auto windex = std::make_shared<std::string>(), value = std::make_shared<std::string>();
        wr->add_option("INDEX", *windex, "Register index, 0-0xfffff")->required();
        wr->add_option("VALUE", *value, "32-bit value, decimal or 0x hex")->required();
        on_selected(wr, run, [windex, value] { return run_reg_write(*windex, *value); });
    }
    {
        auto *mem = app.add_subcommand("mem", "Capture memory diagnostics");
        mem->require_subcommand(1);
        auto *dump = mem->add_subcommand("dump", "Print a range of the capture memory as 32-bit words");
        // SIZE starts out as "256", so an omitted argument goes through the same parsing and range
        // checks as a typed one.
        auto addr = std::make_shared<std::string>(), size = std::make_shared<std::string>("256");
        dump->add_option("ADDRESS", *addr, "Byte address in the 512 MiB window")->required();
        dump->add_option("SIZE", *size, "Byte count (default 256)");
        on_selected(dump, run, [addr, size] { return run_mem_dump(*addr, *size); });
        auto *test = mem->add_subcommand("test", "Write, read back and check 256 MiB of the capture memory "
                                                 "(the memory write needs local access to the board)");
        on_selected(test, run, [] { return run_mem_test(); });
    }
    {
        auto *adc = app.add_subcommand("adc", "ADC front end: rate, reset, test mode, chip registers, values");
        adc->require_subcommand(1);
        auto *rate = adc->add_subcommand("rate", "Show the sampling rate, or ask the board server to set it");
        auto mhz = std::make_shared<std::string>();
        rate->add_option("MHZ", *mhz, "Sampling rate to set, in MHz (1-125)");
        on_selected(rate, run, [mhz] { return run_adc_rate(*mhz); });
        on_selected(adc->add_subcommand("reset", "Reset the ADCs (board server command)"), run,
                    [] { return run_adc_reset(); });
        auto *tm = adc->add_subcommand("testmode", "Show the ADC test mode, or switch it on or off");
        auto state = std::make_shared<std::string>();
        tm->add_option("STATE", *state, "on or off");
        on_selected(tm, run, [state] { return run_adc_testmode(*state); });
        on_selected(adc->add_subcommand("regdump", "Print the ADC chip registers"), run,
                    [] { return run_adc_print(hvx_adc_regdump, "the chip register dump"); });
        on_selected(adc->add_subcommand("calstat", "Print the calibration status of every channel"), run,
                    [] { return run_adc_calstat(); });
        auto *val = adc->add_subcommand("val", "Current ADC value of channels");
        auto ch = std::make_shared<std::string>();
        val->add_option("CHANNELS", *ch, "Channel list, e.g. 1,2,5-8")->required();
        on_selected(val, run, [ch] { return run_adc_val(*ch); });
        auto *rd = adc->add_subcommand("regrd", "Read an ADC chip register (all chips selected)");
        auto ra = std::make_shared<std::string>();
        rd->add_option("ADDRESS", *ra, "Chip register address, 0-0xffff")->required();
        on_selected(rd, run, [ra] { return run_adc_regrd(*ra); });
        auto *wr = adc->add_subcommand("regwr", "Write an ADC chip register (all chips selected)");
        auto wa = std::make_shared<std::string>(), wv = std::make_shared<std::string>();
        wr->add_option("ADDRESS", *wa, "Chip register address, 0-0xffff")->required();
        wr->add_option("VALUE", *wv, "Byte value, 0-0xff")->required();
        on_selected(wr, run, [wa, wv] { return run_adc_regwr(*wa, *wv); });
    }
    {
        auto *trig = app.add_subcommand("trig", "Per-channel trigger");
        trig->require_subcommand(1);
        auto *set = trig->add_subcommand("set", "Set trigger type and level of channels");
        auto o = std::make_shared<TrigSetOptions>();
        set->add_option("--channels", o->channels, "Channel list, e.g. 1,2,5-8")->required();
        set->add_option("--type", o->type, "OFF UPPER LOWER CROSS DISCRI RISE FALL LINKAGE USER, or 0-8")
            ->required();
        set->add_option("--level", o->level, "Level in raw ADC codes (0 to the full scale)");
        set->add_option("--volts", o->volts, "Level in volts, -0.5 to 0.5 (full scale is one volt)");
        set->add_option("--gcap", o->gcap, "Gate flag: on or off (set after the level, which clears it)");
        on_selected(set, run, [o] { return run_trig_set(*o); });
        auto *show = trig->add_subcommand("show", "Table of the channels' trigger settings and counters");
        auto ch = std::make_shared<std::string>();
        show->add_option("--channels", *ch, "Channel list (default: every channel of the board)");
        on_selected(show, run, [ch] { return run_trig_show(*ch); });
    }
    {
        auto *ext = app.add_subcommand("exttrig", "External trigger inputs and the OR trigger");
        ext->require_subcommand(1);
        auto *set = ext->add_subcommand("set", "Set the mode of external inputs and/or the OR trigger");
        auto in = std::make_shared<std::string>(), mode = std::make_shared<std::string>(),
             orf = std::make_shared<std::string>();
        // None of the three options is marked as required, because the valid combinations depend
        // on each other; run_exttrig_set checks them.
        set->add_option("--input", *in, "Input list, 1-4 (e.g. 1,3)");
        set->add_option("--mode", *mode, "OFF RISE FALL HIGH, or 0-3");
        set->add_option("--or", *orf, "OR trigger: on or off");
        on_selected(set, run, [in, mode, orf] { return run_exttrig_set(*in, *mode, *orf); });
        // print_exttrig does not connect by itself, so the connection is made here before it is
        // called.
        on_selected(ext->add_subcommand("show", "Show the external input modes and the OR trigger"), run, [] {
            connect_board();
            print_exttrig();
            return exit_ok;
        });
    }
    {
        // A verb without nested subcommands: the options given decide whether it sets something or
        // only shows the window.
        auto *win = app.add_subcommand("window", "Show or set the trigger window (pre, post, fixed, max)");
        auto pre = std::make_shared<std::string>(), post = std::make_shared<std::string>(),
             fixed = std::make_shared<std::string>();
        win->add_option("--pre", *pre, "Pre-trigger length, 0-65535");
        win->add_option("--post", *post, "Post-trigger length, 0-16383");
        win->add_option("--fixed", *fixed, "Post-trigger length fixed: on or off");
        on_selected(win, run, [pre, post, fixed] { return run_window(*pre, *post, *fixed); });
    }
}

}  // namespace hvx::cli
