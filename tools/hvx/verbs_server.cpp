// Verbs for the board server's own acquisition and status commands (status,
// mca, evserver) and the setup health check (bench).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "outfile.h"
#include "verbs.h"

namespace hvx::cli {

namespace {

unsigned le32(const unsigned char *p) {
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

// Eight 32-bit little-endian words per line, with the byte offset in front.
// Runs of all-zero lines are folded into one "*" line.
void hex_words(const unsigned char *p, size_t size) {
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
        for (size_t i = n / 4 * 4; i < n; ++i) std::printf(" %02x", p[off + i]);
        std::printf("\n");
    }
}

void save_binary(const std::string &path, const void *data, size_t size) {
    if (path.empty()) return;
    OutFile f(path);
    f.write(data, size);
    f.commit();
    progress("wrote %s\n", path.c_str());
}

// ---------------------------------------------------------------- status

int run_status(const std::string &block) {
    const bool all = block == "all";
    connect_board();
    if (all || block == "server") {
        std::vector<unsigned char> buf(1504, 0);
        const int ok = remote_get_status(buf.data());
        check_link("the server status request");
        if (!ok) throw BoardError("the server status request failed");
        std::printf("server status (1504 bytes):\n");
        hex_words(buf.data(), buf.size());
    }
    if (all || block == "upp") {
        std::vector<unsigned char> buf(2316, 0);
        const int len = hvx_get_upp_status(buf.data());
        check_link("the status block request");
        if (len < 0) throw BoardError("the status block request failed");
        const size_t shown = std::min<size_t>(buf.size(), size_t(std::max(0, len)));
        std::printf("status block (length word %d%s):\n", len, size_t(len) > buf.size() ? ", cut to 2316 bytes" : "");
        hex_words(buf.data(), shown);
    }
    if (all || block == "evcap") {
        int words[12] = {0};
        const int first = hvx_evcap_status(words);
        check_link("the event capture status request");
        std::printf("event capture status (48 bytes): word 0 = %d\n", first);
        hex_words(reinterpret_cast<const unsigned char *>(words), sizeof words);
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------- mca

int run_mca_start(const std::string &value_text, bool flag1, bool flag2) {
    const long long value = parse_int(value_text, "VALUE", -0x80000000LL, 0x7FFFFFFF);
    connect_board();
    const int sent = hvx_mca_start(int(value), flag1, flag2);
    check_link("the MCA start");
    if (sent < 0) throw BoardError("the MCA start request failed");
    std::printf("MCA started (value %lld, flags %d)\n", value, (flag1 ? 1 : 0) | (flag2 ? 2 : 0));
    return EXIT_OK;
}

int run_simple(int (*fn)(), const char *what, const char *done) {
    connect_board();
    const int sent = fn();
    check_link(what);
    if (sent < 0) throw BoardError(std::string(what) + " failed");
    std::printf("%s\n", done);
    return EXIT_OK;
}

int run_mca_header(const std::string &save) {
    connect_board();
    unsigned char buf[64] = {0};
    const int got = hvx_get_mcaheader(buf);
    check_link("the MCA header request");
    if (got < 0) throw BoardError("the MCA header request failed");
    std::printf("MCA header (first 64 of %d bytes):\n", got);
    hex_words(buf, sizeof buf);
    save_binary(save, buf, sizeof buf);
    return EXIT_OK;
}

// Data that the server sends without a request of their own (after the MCA
// header or an event data request) are collected with hvx_get_mcadata.
int collect(const char *what, long long size, const std::string &save, bool show) {
    std::vector<unsigned char> buf(size_t(size), 0);
    const int got = hvx_get_mcadata(buf.data(), int(size));
    check_link(what);
    if (got != int(size))
        throw BoardError(std::string(what) + ": the server sent fewer than " + std::to_string(size) + " bytes");
    std::printf("%s: %d bytes\n", what, got);
    if (show) hex_words(buf.data(), buf.size());
    save_binary(save, buf.data(), buf.size());
    return EXIT_OK;
}

int run_mca_data(const std::string &size_text, const std::string &save, bool show) {
    const long long size = parse_int(size_text, "--size", 1, 64 << 20);
    std::unique_ptr<OutFile> check;
    if (!save.empty()) check = std::make_unique<OutFile>(save);  // path checked before the board
    check.reset();
    connect_board();
    unsigned char header[64];
    const int got = hvx_get_mcaheader(header);
    check_link("the MCA header request");
    if (got < 0) throw BoardError("the MCA header request failed");
    return collect("MCA data", size, save, show);
}

// ---------------------------------------------------------------- evserver

int run_evserver_start(const std::string &a, const std::string &b, const std::string &c) {
    const long long va = parse_int(a, "A", -0x80000000LL, 0x7FFFFFFF);
    const long long vb = parse_int(b, "B", -0x80000000LL, 0x7FFFFFFF);
    const long long vc = parse_int(c, "C", -0x80000000LL, 0x7FFFFFFF);
    connect_board();
    const int sent = hvx_evcap_start(int(va), int(vb), int(vc));
    check_link("the server event capture start");
    if (sent < 0) throw BoardError("the server event capture start failed");
    std::printf("server event capture started (%lld, %lld, %lld)\n", va, vb, vc);
    return EXIT_OK;
}

int run_evserver_getdata(const std::string &size_text, const std::string &save, bool show) {
    long long size = 0;
    if (!size_text.empty()) size = parse_int(size_text, "--size", 1, 64 << 20);
    std::unique_ptr<OutFile> check;
    if (!save.empty()) {
        if (size == 0) throw UsageError("--out needs --size: the data have no length of their own");
        check = std::make_unique<OutFile>(save);
        check.reset();
    }
    connect_board();
    const int sent = hvx_evcap_getdata();
    check_link("the server event data request");
    if (sent < 0) throw BoardError("the server event data request failed");
    if (size == 0) {
        std::printf("server event data requested\n");
        return EXIT_OK;
    }
    return collect("server event data", size, save, show);
}

// ---------------------------------------------------------------- bench

int run_bench(double seconds, long long block) {
    connect_board();
    const double share = seconds / 3;

    long long trips = 0;
    double t0 = now_seconds(), t = t0;
    while (t - t0 < share) {
        for (int i = 0; i < 64; ++i) (void)hvx_reg_read(REG_FPGA_VERSION);
        trips += 64;
        check_link("the register round trips");
        t = now_seconds();
    }
    const double rt_s = double(trips) / (t - t0);
    std::printf("register round trips  %.0f/s (%.1f us each)\n", rt_s, 1e6 / rt_s);
    std::fflush(stdout);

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
    std::printf("memory read           %.1f MB/s (%lld-byte reads)\n", double(moved) / (t - t0) / 1e6, block);
    std::fflush(stdout);

    // The waveform read-out path: one table read of 256-byte blocks.
    std::vector<mem_table_item> items(size_t(block / 256));
    for (size_t i = 0; i < items.size(); ++i) items[i] = {unsigned(0x480 + 256 * i), 256};
    moved = 0;
    t0 = t = now_seconds();
    while (t - t0 < share) {
        const int got = hvx_mem_read_table(buf.data(), items.data(), int(items.size()));
        check_link("the table reads");
        if (got != int(items.size())) throw BoardError("a table read returned " + std::to_string(got));
        moved += (long long)items.size() * 256;
        t = now_seconds();
    }
    std::printf("table read            %.1f MB/s (%zu blocks of 256 bytes per request)\n",
                double(moved) / (t - t0) / 1e6, items.size());
    return EXIT_OK;
}

}  // namespace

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
        auto value = std::make_shared<std::string>();
        auto f1 = std::make_shared<bool>(false), f2 = std::make_shared<bool>(false);
        start->add_option("VALUE", *value, "Value passed to the server")->required();
        start->add_flag("--flag1", *f1, "Set flag bit 0");
        start->add_flag("--flag2", *f2, "Set flag bit 1");
        on_selected(start, run, [value, f1, f2] { return run_mca_start(*value, *f1, *f2); });
        on_selected(mca->add_subcommand("stop", "Stop the MCA"), run,
                    [] { return run_simple(hvx_mca_stop, "the MCA stop", "MCA stopped"); });
        on_selected(mca->add_subcommand("clear", "Clear the MCA histogram"), run,
                    [] { return run_simple(hvx_mca_clear, "the MCA clear", "MCA cleared"); });
        auto *header = mca->add_subcommand("header", "Fetch the MCA header");
        auto hsave = std::make_shared<std::string>();
        header->add_option("--out", *hsave, "Also write the 64 header bytes to this file");
        on_selected(header, run, [hsave] { return run_mca_header(*hsave); });
        auto *data = mca->add_subcommand("data", "Fetch the MCA header and the histogram data that follow it");
        auto size = std::make_shared<std::string>(), save = std::make_shared<std::string>();
        auto show = std::make_shared<bool>(false);
        data->add_option("--size", *size, "Bytes of histogram data to collect")->required();
        data->add_option("--out", *save, "Write the data to this file");
        data->add_flag("--hex", *show, "Print the data as hexadecimal words");
        on_selected(data, run, [size, save, show] { return run_mca_data(*size, *save, *show); });
    }
    {
        auto *ev = app.add_subcommand("evserver", "The board server's own event capture");
        ev->require_subcommand(1);
        auto *start = ev->add_subcommand("start", "Start the server-side event capture");
        auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>("0"),
             c = std::make_shared<std::string>("0");
        start->add_option("A", *a, "First argument")->required();
        start->add_option("B", *b, "Second argument (default 0)");
        start->add_option("C", *c, "Third argument (default 0)");
        on_selected(start, run, [a, b, c] { return run_evserver_start(*a, *b, *c); });
        on_selected(ev->add_subcommand("status", "The 48-byte event capture status"), run,
                    [] { return run_status("evcap"); });
        auto *get = ev->add_subcommand("getdata", "Request the event data, and collect --size bytes of them");
        auto size = std::make_shared<std::string>(), save = std::make_shared<std::string>();
        auto show = std::make_shared<bool>(false);
        get->add_option("--size", *size, "Bytes to collect after the request");
        get->add_option("--out", *save, "Write the data to this file");
        get->add_flag("--hex", *show, "Print the data as hexadecimal words");
        on_selected(get, run, [size, save, show] { return run_evserver_getdata(*size, *save, *show); });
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
        on_selected(sub, run, [seconds, block] {
            if (*block % 256) throw UsageError("--block: must be a multiple of 256");
            return run_bench(*seconds, *block);
        });
    }
}

}  // namespace hvx::cli
