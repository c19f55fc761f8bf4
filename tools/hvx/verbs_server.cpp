// Verbs for the board server's own acquisition and status commands (status,
// mca, evserver) and the setup health check (bench).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "outfile.h"
#include "report.h"
#include "verbs.h"

namespace hvx::cli {

namespace {

// Builds the value byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p. The bytes 4D 43 41 31 give 0x3141434D. Each byte is made unsigned before its
// shift, because a byte of 0x80 or more shifted left by 24 would not fit a signed int. The caller
// guarantees four readable bytes.
unsigned le32(const unsigned char *p) {
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

// Eight 32-bit little-endian words per line, with the byte offset in front.
// Runs of all-zero lines are folded into one "*" line.
void hex_words(const unsigned char *p, size_t size) {
    // Stays true while a run of zero lines is being skipped, so that the run prints a single "*".
    // The next printed line resets it and a later run gets its own "*".
    bool folded = false;
    for (size_t off = 0; off < size; off += 32) {
        const size_t n = std::min<size_t>(32, size - off);
        bool zero = true;
        for (size_t i = 0; i < n; ++i) zero = zero && p[off + i] == 0;
        if (zero && off > 0 && off + 32 < size) {
            if (!folded) std::printf("*\n");
            folded = true;
            continue;
        }
        folded = false;
        std::printf("  %04zx:", off);
        for (size_t i = 0; i + 4 <= n; i += 4) std::printf(" %08x", le32(p + off + i));
        // Bytes left after the last whole word are printed singly. With n = 10 the loop above
        // prints two words and this one starts at i = 8 and prints two bytes.
        for (size_t i = n / 4 * 4; i < n; ++i) std::printf(" %02x", p[off + i]);
        std::printf("\n");
    }
}

// JSON counterpart of hex_words, without folding: zero words stay in the list, so the index of a
// word is its offset divided by 4. One to three bytes beyond the last whole word are left out.
nlohmann::ordered_json word_list(const unsigned char *p, size_t size) {
    auto out = nlohmann::ordered_json::array();
    for (size_t i = 0; i + 4 <= size; i += 4) out.push_back(le32(p + i));
    return out;
}

// The layouts that carry a magic word (the simulator's, docs/simulator.md)
// are decoded; anything else is shown as words only.
constexpr unsigned status_magic = 0x54535848u;  // "HXST"
// Compared with a word read by le32, so the first byte of the block is the low byte here, 0x4D.
// fetch_mca also relies on this match before it believes the byte count in the header.
constexpr unsigned mca_magic = 0x3141434Du;     // "MCA1"
// Bounds on a histogram's shape as its header gives it.
constexpr unsigned max_mca_bins = 1u << 20;
// With the bin limit this caps a histogram at 4 x 2^20 x 256 = 2^30 bytes, which still fits 32
// bits.
constexpr unsigned max_mca_channels = 256;

// Returns JSON null when the magic word does not match, so "decoded" is null in the output while
// the raw words beside it are still complete. Reads words 0 to 21, so p must point to at least 88
// bytes. The word numbers must agree with those in decode_server_status, which prints the same
// fields as text.
nlohmann::ordered_json server_status_json(const unsigned char *p) {
    if (le32(p) != status_magic) return nullptr;
    auto w = [&](int i) { return le32(p + 4 * i); };
    return {{"server_version", w(1)}, {"fpga_version", w(2)}, {"adc_config", w(3)}, {"sampling_khz", w(4)},
            {"time48", (unsigned long long)w(6) << 32 | w(5)}, {"gps_time", w(7)}, {"gps_10ns", w(8)},
            {"xadc_codes", {w(9), w(10), w(11), w(12)}}, {"capture_control", w(13)}, {"write_address", w(14)},
            {"events", w(15)}, {"events_total", w(16)}, {"ring_end", w(17)}, {"mca_running", w(18) != 0},
            {"server_evcap_running", w(19) != 0}, {"clock_phase", w(20)}, {"chips", w(21)}};
}

// Same scheme as server_status_json, for the MCA header: null on an unknown magic word, otherwise
// words 1 to 10, which need 44 bytes. The two halves of the total are not neighbours: word 6 is
// the low half and word 10 the high half. The high half is widened before the shift, since
// shifting a 32-bit value by 32 is undefined.
nlohmann::ordered_json mca_header_json(const unsigned char *p) {
    if (le32(p) != mca_magic) return nullptr;
    auto w = [&](int i) { return le32(p + 4 * i); };
    return {{"running", w(1) != 0}, {"bins", w(2)}, {"channels", w(3)}, {"histogram_bytes", w(4)},
            {"flags", w(5)}, {"total_counts", (unsigned long long)w(10) << 32 | w(6)}, {"live_ms", w(7)},
            {"value", w(8)}, {"bits", w(9)}};
}

// Prints nothing for an unknown layout; the hexadecimal dump that run_status prints afterwards is
// then the whole output.
void decode_server_status(const unsigned char *p) {
    if (le32(p) != status_magic) return;
    auto w = [&](int i) { return le32(p + 4 * i); };
    std::printf("  server 0x%08x, FPGA 0x%08x, ADC config 0x%08x, sampling %.3f MHz\n", w(1), w(2), w(3),
                w(4) / 1000.0);
    // The 48-bit time is printed as two pieces, high word first. The low word needs its zero
    // padding: words 6 = 1 and 5 = 2 print as 0x000100000002.
    std::printf("  time48 0x%04x%08x, GPS %u s + %u x 10 ns, XADC codes %u %u %u %u\n", w(6), w(5), w(7), w(8),
                w(9), w(10), w(11), w(12));
    std::printf("  capture control 0x%08x, write address 0x%08x, events %u (total %u), ring end 0x%08x\n",
                w(13), w(14), w(15), w(16), w(17));
    std::printf("  MCA %s, server event capture %s, clock phase %u, chips %u\n", w(18) ? "running" : "stopped",
                w(19) ? "running" : "stopped", w(20), w(21));
}

// Text counterpart of mca_header_json, with the same word numbers; a field moved in one has to be
// moved in the other.
void decode_mca_header(const unsigned char *p) {
    if (le32(p) != mca_magic) return;
    auto w = [&](int i) { return le32(p + 4 * i); };
    const unsigned long long total = (unsigned long long)w(10) << 32 | w(6);
    std::printf("  %s, %u bins x %u channels, %u histogram bytes attached, flags %u, %llu counts, live %u ms, "
                "value %u, %u bits\n",
                w(1) ? "running" : "stopped", w(2), w(3), w(4), w(5), total, w(7), w(8), w(9));
}

// A request without a reply is sent even to a server that has closed the
// connection; one exchange after it (the server version) shows whether the
// server is still there.
void confirm_link(const char *what) {
    // Reports a failure of the request itself under its own name, before the version exchange adds
    // traffic. The version value is dropped, because only the completed exchange matters, and the
    // second check reports its outcome under the same name.
    check_link(what);
    (void)hvx_remote_version();
    check_link(what);
}

// ---------------------------------------------------------------- status

int run_status(const std::string &block) {
    // With "all" the blocks are requested one after the other and the first failure ends the
    // command by an exception. Text output already printed stays, whereas JSON is collected in j
    // and emitted once at the end, so a failed run leaves no partial document.
    const bool all = block == "all";
    const bool js = json_mode();
    nlohmann::ordered_json j;
    connect_board();
    if (all || block == "server") {
        // The request is given no buffer size, so the buffer has to hold the whole 1504-byte
        // block. It starts as zeros, so bytes that are not filled in show as zero.
        std::vector<unsigned char> buf(1504, 0);
        // This call reports failure with 0, unlike the calls below that use a negative result. The
        // link is checked first, so that a lost connection is reported as such and not as a failed
        // request.
        const int ok = remote_get_status(buf.data());
        check_link("the server status request");
        if (!ok) throw BoardError("the server status request failed");
        if (js) {
            j["server"] = {{"bytes", buf.size()}, {"decoded", server_status_json(buf.data())},
                           {"words", word_list(buf.data(), buf.size())}};
        } else {
            std::printf("server status (1504 bytes):\n");
            decode_server_status(buf.data());
            hex_words(buf.data(), buf.size());
        }
    }
    if (all || block == "upp") {
        std::vector<unsigned char> buf(2316, 0);
        const int len = hvx_get_upp_status(buf.data());
        check_link("the status block request");
        if (len < 0) throw BoardError("the status block request failed");
        // The length word comes from the board and can exceed the buffer, so the dump is limited
        // to what the buffer holds. A length of 100 shows 25 words; a length of 3000 shows 2316
        // bytes and marks the block as cut.
        const size_t shown = std::min<size_t>(buf.size(), size_t(std::max(0, len)));
        if (js) {
            j["upp"] = {{"length_word", len}, {"cut", size_t(len) > buf.size()}, {"words", word_list(buf.data(), shown)}};
        } else {
            std::printf("status block (length word %d%s):\n", len,
                        size_t(len) > buf.size() ? ", cut to 2316 bytes" : "");
            hex_words(buf.data(), shown);
        }
    }
    if (all || block == "evcap") {
        int words[12] = {0};
        // The return value is shown as data, the first word, and not tested as an error code. A
        // lost connection is noticed through check_link.
        const int first = hvx_evcap_status(words);
        check_link("the event capture status request");
        if (js) {
            j["evcap"] = {{"first_word", first}, {"words", words}};
        } else {
            std::printf("event capture status (48 bytes): word 0 = %d\n  words:", first);
            for (int w : words) std::printf(" %d", w);
            std::printf("\n");
        }
    }
    if (js) emit_json(j);
    return exit_ok;
}

// ---------------------------------------------------------------- mca

int run_mca_start(const std::string &value_text, bool flag1, bool flag2) {
    // Parsed before connecting, so a bad value is refused without contacting the board. The range
    // is that of a signed 32-bit integer, which makes the cast to int below lossless.
    const long long value = parse_int(value_text, "VALUE", -0x80000000LL, 0x7FFFFFFF);
    connect_board();
    const int sent = hvx_mca_start(int(value), flag1, flag2);
    confirm_link("the MCA start");
    if (sent < 0) throw BoardError("the MCA start request failed");
    // The flags are reported as one number: flag1 counts 1 and flag2 counts 2, so both together
    // give 3.
    if (json_mode()) emit_json({{"started", true}, {"value", value}, {"flags", (flag1 ? 1 : 0) | (flag2 ? 2 : 0)}});
    else std::printf("MCA started (value %lld, flags %d)\n", value, (flag1 ? 1 : 0) | (flag2 ? 2 : 0));
    return exit_ok;
}

// Shared path of the commands that take no arguments and have no reply, MCA stop and clear. fn
// returns a negative number on failure. what names the request in error messages, and done is the
// text for success, also used as the JSON value.
int run_simple(int (*fn)(), const char *what, const char *done) {
    connect_board();
    const int sent = fn();
    confirm_link(what);
    if (sent < 0) throw BoardError(std::string(what) + " failed");
    if (json_mode()) emit_json({{"done", done}, {"bytes_sent", sent}});
    else std::printf("%s\n", done);
    return exit_ok;
}

// Fetches the MCA header; when it announces a histogram (header word 4, the
// byte count that follows the 128 header bytes on the connection), that is
// taken off the connection too, so that the connection stays in step.
std::vector<unsigned char> fetch_mca(unsigned char header[64]) {
    // The caller supplies 64 bytes, which are filled here and stay available to it after the
    // return. The vector returned is empty when the magic word is unknown or no histogram is
    // announced, so callers that need to tell these apart must look at the header themselves.
    const int got = hvx_get_mcaheader(header);
    check_link("the MCA header request");
    if (got < 0) throw BoardError("the MCA header request failed");
    std::vector<unsigned char> data;
    if (le32(header) == mca_magic && le32(header + 16) != 0) {
        // Byte offset 16 is word 4. The count is bounded before the buffer is allocated; the limit
        // of 256 MiB also fits an int, so the casts below keep the value.
        const unsigned bytes = le32(header + 16);
        if (bytes > (256u << 20)) throw BoardError("the MCA header announces an implausible histogram size");
        data.resize(bytes);
        const int n = hvx_get_mcadata(data.data(), int(bytes));
        check_link("the MCA data");
        // A short receive means the rest of the histogram did not arrive and the position in the
        // stream is no longer known. It is therefore treated as a lost link and not returned as
        // partial data.
        if (n != int(bytes)) throw_link_lost("the MCA data");
    }
    return data;
}

int run_mca_header(const std::string &save) {
    std::unique_ptr<OutFile> out;
    if (!save.empty()) out = std::make_unique<OutFile>(save);  // path checked before the board
    connect_board();
    unsigned char header[64] = {0};
    // The returned histogram is dropped on purpose: the call has to take it off the connection
    // even though only the header is wanted.
    fetch_mca(header);
    if (json_mode()) {
        emit_json({{"decoded", mca_header_json(header)}, {"words", word_list(header, sizeof header)}});
    } else {
        std::printf("MCA header (first 64 of 128 bytes):\n");
        decode_mca_header(header);
        hex_words(header, sizeof header);
    }
    if (out) {
        out->write(header, sizeof header);
        out->commit();
        progress("wrote %s\n", save.c_str());
    }
    return exit_ok;
}

// The histogram: channels x bins 32-bit counts, channel after channel.
int run_mca_data(const std::string &save, const std::string &csv_path) {
    // Both files are opened and the extension is checked before connecting, so an unusable path
    // costs no board traffic. Commit comes last, after the data have been checked.
    std::unique_ptr<OutFile> out, csv;
    if (!save.empty()) out = std::make_unique<OutFile>(save);
    if (!csv_path.empty()) {
        if (extension_of(csv_path) != ".csv") throw UsageError("--csv " + csv_path + ": the table is a .csv file");
        csv = std::make_unique<OutFile>(csv_path);
    }
    connect_board();
    unsigned char header[64] = {0};
    const auto data = fetch_mca(header);
    // Tested before the empty case below, because fetch_mca returns no data for an unknown layout
    // as well, and the advice to use --flag1 would then be misleading.
    if (le32(header) != mca_magic) throw BoardError("the MCA header has an unknown layout");
    const unsigned bins = le32(header + 8), channels = le32(header + 12);
    if (data.empty())
        throw BoardError("no histogram follows the MCA header: start the MCA with --flag1 to attach it");
    // The header comes from the server: its counts are bounded before any
    // product is formed, so that 4 x bins x channels cannot wrap.
    if (bins < 1 || bins > max_mca_bins || channels < 1 || channels > max_mca_channels)
        throw BoardError("the MCA header announces " + std::to_string(bins) + " bins x " +
                         std::to_string(channels) + " channels, outside 1-" + std::to_string(max_mca_bins) +
                         " bins and 1-" + std::to_string(max_mca_channels) + " channels");
    // From here on the indexing below cannot leave the buffer. For 1024 bins and 2 channels the
    // data must be exactly 8192 bytes; the 4ull makes the product 64 bits wide.
    if (std::uint64_t(data.size()) != 4ull * bins * channels)
        throw BoardError("the histogram size does not match its header");
    unsigned long long total = 0;
    // Summed from the counts received, not taken from the total in the header, so the two can be
    // compared by running both commands.
    for (size_t i = 0; i < data.size(); i += 4) total += le32(&data[i]);
    if (json_mode()) {
        auto hist = nlohmann::ordered_json::array();
        for (unsigned c = 0; c < channels; ++c) {
            auto row = nlohmann::ordered_json::array();
            // Channel c starts at count c x bins. With 1024 bins, bin 3 of the second channel is
            // count 1027, at byte 4108.
            for (unsigned b = 0; b < bins; ++b) row.push_back(le32(&data[4 * (size_t(c) * bins + b)]));
            hist.push_back(row);
        }
        emit_json({{"bins", bins}, {"channels", channels}, {"total_counts", total}, {"histogram", hist}});
    } else {
        std::printf("MCA data: %u bins x %u channels, %llu counts\n", bins, channels, total);
    }
    if (out) {
        out->write(data.data(), data.size());
        out->commit();
        progress("wrote %s\n", save.c_str());
    }
    if (csv) {
        csv->print("bin");
        // Column names count channels from 1, while the index c in the loops counts from 0: column
        // ch1 holds channel index 0.
        for (unsigned c = 1; c <= channels; ++c) csv->print(",ch%u", c);
        csv->print("\n");
        for (unsigned b = 0; b < bins; ++b) {
            csv->print("%u", b);
            // The data lie channel after channel but a row holds one bin, so this loop steps
            // through the buffer bins counts at a time.
            for (unsigned c = 0; c < channels; ++c) csv->print(",%u", le32(&data[4 * (size_t(c) * bins + b)]));
            csv->print("\n");
        }
        csv->commit();
        progress("wrote %s\n", csv_path.c_str());
    }
    return exit_ok;
}

// ---------------------------------------------------------------- evserver

int run_evserver_start(const std::string &a, const std::string &b, const std::string &c) {
    // The range covers signed and unsigned 32-bit notation, so a mask can be typed either way: -1
    // and 0xFFFFFFFF send the same bits. The output repeats the number as it was typed.
    const long long va = parse_int(a, "A", -0x80000000LL, 0xFFFFFFFFLL);
    const long long vb = parse_int(b, "B", -0x80000000LL, 0xFFFFFFFFLL);
    const long long vc = parse_int(c, "C", -0x80000000LL, 0xFFFFFFFFLL);
    connect_board();
    // The step through unsigned reduces the value to its 32 bits first; 4294967295 becomes
    // 0xFFFFFFFF and then -1 as an int.
    const int sent = hvx_evcap_start(int(unsigned(va)), int(unsigned(vb)), int(unsigned(vc)));
    confirm_link("the server event capture start");
    if (sent < 0) throw BoardError("the server event capture start failed");
    if (json_mode()) emit_json({{"sent", true}, {"a", va}, {"b", vb}, {"c", vc}});
    else std::printf("server event capture start sent (%lld, %lld, %lld)\n", va, vb, vc);
    return exit_ok;
}

// The event data follow the request on the connection: a 32-bit byte count,
// then that many bytes of event records (12 header words, the payload padded
// to a multiple of 4 words).
int run_evserver_getdata(const std::string &save) {
    std::unique_ptr<OutFile> out;
    if (!save.empty()) out = std::make_unique<OutFile>(save);
    connect_board();
    // Only sends the request. The reply is collected with hvx_get_mcadata, used here as a plain
    // receive of a given number of bytes, first for the count and then for the records.
    const int sent = hvx_evcap_getdata();
    check_link("the server event data request");
    if (sent < 0) throw BoardError("the server event data request failed");
    unsigned char count[4] = {0};
    // A short receive here is a closed connection (or a server that sends
    // nothing: a timeout).
    const int n = hvx_get_mcadata(count, 4);
    check_link("the server event data");
    if (n != 4) throw_link_lost("the server event data");
    const unsigned bytes = le32(count);
    // Checked before the allocation and before the count is cast to int, both of which depend on
    // it.
    if (bytes > (256u << 20)) throw BoardError("the server announces an implausible amount of event data");
    std::vector<unsigned char> data(bytes);
    // A count of zero is a valid answer: nothing more is received, zero records are reported, and
    // an --out file is written empty.
    if (bytes) {
        const int got = hvx_get_mcadata(data.data(), int(bytes));
        check_link("the server event data");
        if (got != int(bytes)) throw_link_lost("the server event data");
    }
    size_t pos = 0, records = 0;
    // Walks the records to count them and to check that they fill the data exactly. A header is 24
    // bytes, so the words are 16 bits wide, and the second word holds the number of samples. Each
    // step advances by at least 24 bytes, so the loop ends even for records without samples.
    while (pos + 24 <= data.size()) {
        const size_t samples = size_t(data[pos + 2]) | size_t(data[pos + 3]) << 8;
        // The payload is rounded up to a multiple of four samples of 2 bytes. With 5 samples it
        // takes 8 x 2 = 16 bytes and the record 40 bytes.
        pos += 24 + 2 * ((samples + 3) / 4 * 4);
        ++records;
    }
    // Catches both a last record whose payload runs past the end and a remainder shorter than a
    // header. It comes before the write, so data that do not divide into records are not saved.
    if (pos != data.size()) throw BoardError("the event data end inside a record");
    if (json_mode()) emit_json({{"bytes", bytes}, {"records", records}});
    else std::printf("server event data: %u bytes, %zu records\n", bytes, records);
    if (out) {
        out->write(data.data(), data.size());
        out->commit();
        progress("wrote %s\n", save.c_str());
    }
    return exit_ok;
}

// ---------------------------------------------------------------- bench

int run_bench(double seconds, long long block) {
    connect_board();
    // The three measurements get equal time. Each loop runs until its share has passed and divides
    // by the time actually taken, so a last request that overruns the share does not distort the
    // rate.
    const double share = seconds / 3;

    long long trips = 0;
    double t0 = now_seconds(), t = t0;
    while (t - t0 < share) {
        // The clock and the link are looked at once per 64 reads, to keep their cost out of the
        // measured round trip.
        for (int i = 0; i < 64; ++i) (void)hvx_reg_read(REG_FPGA_VERSION);
        trips += 64;
        check_link("the register round trips");
        t = now_seconds();
    }
    const double rt_s = double(trips) / (t - t0);
    if (!json_mode()) std::printf("register round trips  %.0f/s (%.1f us each)\n", rt_s, 1e6 / rt_s);
    // Shows the finished result at once, since the next measurement may run for a long time
    // without printing.
    std::fflush(stdout);

    // Used by both read tests. block is a multiple of 256, ensured by the command's checks, so the
    // table of 256-byte blocks fills the same buffer exactly.
    std::vector<unsigned char> buf(size_t(block), 0);
    long long moved = 0;
    t0 = t = now_seconds();
    while (t - t0 < share) {
        const int got = hvx_mem_read(0x480, unsigned(block), buf.data());
        check_link("the memory reads");
        if (got != int(block)) throw BoardError("a memory read returned " + std::to_string(got) + " bytes");
        moved += got;
        t = now_seconds();
    }
    const double mem_mb_s = double(moved) / (t - t0) / 1e6;
    if (!json_mode()) std::printf("memory read           %.1f MB/s (%lld-byte reads)\n", mem_mb_s, block);
    std::fflush(stdout);

    // The waveform read-out path: one table read of 256-byte blocks.
    std::vector<mem_table_item> items(size_t(block / 256));
    // The blocks lie end to end from 0x480 (0x480, 0x580, 0x680 and so on), so the table covers
    // the same memory as the single read above and the two rates can be compared. A block of 1 MiB
    // gives 4096 items.
    for (size_t i = 0; i < items.size(); ++i) items[i] = {unsigned(0x480 + 256 * i), 256};
    moved = 0;
    t0 = t = now_seconds();
    while (t - t0 < share) {
        const int got = hvx_mem_read_table(buf.data(), items.data(), int(items.size()));
        check_link("the table reads");
        // The table read returns the number of items, not bytes, unlike hvx_mem_read above; the
        // bytes are therefore computed from the item count.
        if (got != int(items.size())) throw BoardError("a table read returned " + std::to_string(got));
        moved += (long long)items.size() * 256;
        t = now_seconds();
    }
    const double table_mb_s = double(moved) / (t - t0) / 1e6;
    if (json_mode())
        emit_json({{"register_round_trips_per_s", rt_s}, {"memory_read_mb_s", mem_mb_s}, {"memory_read_bytes", block},
                   {"table_read_mb_s", table_mb_s}, {"table_blocks", items.size()}});
    else
        std::printf("table read            %.1f MB/s (%zu blocks of 256 bytes per request)\n", table_mb_s,
                    items.size());
    return exit_ok;
}

}  // namespace

// Registers the commands and stores no results itself. Option values live in shared pointers
// because the parser fills them after this function has returned and the action reads them later
// still; each action holds its own copy of the pointers.
void add_server_verbs(CLI::App &app, Action &run) {
    {
        auto *sub = app.add_subcommand("status", "The board server's status blocks, as hexadecimal words");
        auto block = std::make_shared<std::string>("all");
        sub->add_option("--block", *block, "server (1504 bytes), upp (length-prefixed), evcap (48 bytes) or all")
            ->capture_default_str()
            ->check(CLI::IsMember({"all", "server", "upp", "evcap"}));
        on_selected(sub, run, [block] { return run_status(*block); });
    }
    {
        auto *mca = app.add_subcommand("mca", "The board server's multichannel analyser");
        mca->require_subcommand(1);
        auto *start = mca->add_subcommand("start", "Start the MCA");
        auto value = std::make_shared<std::string>("0");
        auto f1 = std::make_shared<bool>(false), f2 = std::make_shared<bool>(false);
        start->add_option("VALUE", *value, "Value passed to the server (hvx-sim: histogram bins, 0 for 1024)");
        start->add_flag("--flag1", *f1, "Set flag bit 0 (hvx-sim: send the histogram after the header)");
        start->add_flag("--flag2", *f2, "Set flag bit 1 (hvx-sim: start from an empty histogram)");
        on_selected(start, run, [value, f1, f2] { return run_mca_start(*value, *f1, *f2); });
        // The result of add_subcommand is passed straight on, since these commands have no options
        // to attach.
        on_selected(mca->add_subcommand("stop", "Stop the MCA"), run,
                    [] { return run_simple(hvx_mca_stop, "the MCA stop", "MCA stopped"); });
        on_selected(mca->add_subcommand("clear", "Clear the MCA histogram"), run,
                    [] { return run_simple(hvx_mca_clear, "the MCA clear", "MCA cleared"); });
        auto *header = mca->add_subcommand("header", "Fetch the MCA header");
        auto hsave = std::make_shared<std::string>();
        header->add_option("--out", *hsave, "Also write the 64 header bytes to this file");
        on_selected(header, run, [hsave] { return run_mca_header(*hsave); });
        auto *data = mca->add_subcommand("data", "Fetch the MCA header and the histogram that follows it");
        auto save = std::make_shared<std::string>(), csv = std::make_shared<std::string>();
        data->add_option("--out", *save, "Write the histogram (32-bit counts, channel after channel)");
        data->add_option("--csv", *csv, "Write the histogram as a table: bin, one column per channel");
        on_selected(data, run, [save, csv] { return run_mca_data(*save, *csv); });
    }
    {
        auto *ev = app.add_subcommand("evserver", "The board server's own event capture");
        ev->require_subcommand(1);
        auto *start = ev->add_subcommand("start", "Start the server-side event capture");
        auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>("0"),
             c = std::make_shared<std::string>("0");
        start->add_option("A", *a, "First argument (hvx-sim: channel mask, 0 stops)")->required();
        start->add_option("B", *b, "Second argument (hvx-sim: samples per event)");
        start->add_option("C", *c, "Third argument (hvx-sim: events to capture, 0 for no limit)");
        on_selected(start, run, [a, b, c] { return run_evserver_start(*a, *b, *c); });
        // Same output as "status --block evcap", in text and in JSON, because it calls the same
        // function.
        on_selected(ev->add_subcommand("status", "The 48-byte event capture status"), run,
                    [] { return run_status("evcap"); });
        auto *get = ev->add_subcommand("getdata", "Request and collect the event data the server holds");
        auto save = std::make_shared<std::string>();
        get->add_option("--out", *save, "Write the event records to this file");
        on_selected(get, run, [save] { return run_evserver_getdata(*save); });
    }
    {
        auto *sub = app.add_subcommand("bench", "Register round trips per second and read throughput");
        auto seconds = std::make_shared<double>(3.0);
        auto block = std::make_shared<long long>(1 << 20);
        sub->add_option("--seconds", *seconds, "Total measuring time")
            ->capture_default_str()
            ->check(CLI::Range(0.1, 600.0));
        sub->add_option("--block", *block, "Bytes per memory read (a multiple of 256)")
            ->capture_default_str()
            ->check(CLI::Range(256LL, 64LL << 20));
        // The range check cannot express divisibility, so it is tested here, before the board is
        // contacted. A size of 1000 would otherwise give a table of only 3 blocks, 768 bytes,
        // against single reads of 1000.
        on_selected(sub, run, [seconds, block] {
            if (*block % 256) throw UsageError("--block: must be a multiple of 256");
            return run_bench(*seconds, *block);
        });
    }
}

}  // namespace hvx::cli
