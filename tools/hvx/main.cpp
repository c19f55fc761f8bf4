// hvx: the command-line tool for the Halvex digitizer board. Every verb is a
// thin layer over the library's exported functions (include/hvx.h).
//
// Exit status: 0 success; 1 the board, the connection or the run failed;
// 2 usage error (nothing was done). The reason is one line on standard error.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include <hvx.h>

#include "common.h"
#include "hvx_utf8.h"
#include "interrupt.h"
#include "report.h"
#include "suggest.h"
#include "verbs.h"

#ifndef HVX_TOOL_VERSION
#define HVX_TOOL_VERSION "1.0.0"
#endif

using namespace hvx::cli;

namespace {

// A reason is one line of bounded length, whatever the input it quotes: a
// control character becomes a blank, a word of more than 64 characters (a
// huge number, a long name) is cut, and so is the whole line.
std::string one_line(const std::string &in) {
    std::string s, word;
    auto flush_word = [&] {
        s += word.size() > 64 ? word.substr(0, 40) + "..." : word;
        word.clear();
    };
    for (char c : in) {
        if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
        if (c == ' ') {
            flush_word();
            s += ' ';
        } else {
            word += c;
        }
    }
    flush_word();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.size() > 300) s = s.substr(0, 300) + "...";
    return s;
}

void reason(const std::string &text) {
    const std::string line = "hvx: " + one_line(text) + "\n";
    write_stderr(line.data(), line.size());
}

}  // namespace

// argv is UTF-8 (on Windows taken from the wide command line).
static int tool_main(int argc, char **argv) {
    CLI::App app{"hvx: inspect, configure and capture from a Halvex digitizer board.\n"
                 "Every verb has --help. Exit status: 0 success, 1 board or run failed, 2 usage error.",
                 "hvx"};
    app.require_subcommand(1);
    app.fallthrough();  // global options may also follow the verb
    auto &g = globals();
    auto *target = app.add_option("--target", g.target,
                                  "Board server: HOST or HOST:PORT (IPv4; default port 1069); default $HVX_TARGET")
        ->capture_default_str();
    app.add_option("--io-timeout", g.io_timeout_ms,
                   "Deadline in ms for connecting and for each whole exchange, plus 1 ms per 1000 bytes moved "
                   "(0: none; at most 86400000)")
        ->capture_default_str()
        ->check(CLI::Range(0, 86400000));
    app.add_flag("-q,--quiet", g.quiet, "No progress lines and no library messages on standard error");
    app.add_flag("-v,--verbose", g.verbose,
                 "Library messages verbatim on standard error, '!' partial-delivery markers included");
    app.add_flag("--json", g.json,
                 "Print the verb's report as one JSON document on standard output (the library's messages go "
                 "to standard error)");
    app.set_version_flag("--version", std::string("hvx (command-line tool) " HVX_TOOL_VERSION
                                                  "\nlibhvx (library) " HVX_TOOL_VERSION
                                                  "\nprotocol: board server remote protocol, request magic HX10"));

    Action run;
    add_board_verbs(app, run);
    add_capture_verbs(app, run);
    add_server_verbs(app, run);
    add_scope_verbs(app, run);
    add_global_options_footer(app);
    add_run_verbs(app, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const std::string name = e.get_name();
        if (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion")
            return app.exit(e);
        // A word that names no verb leaves the verb missing; say which word.
        const auto rest = app.remaining(true);
        if (name == "RequiredError" && !rest.empty() && rest.front().rfind("-", 0) != 0) {
            reason("unknown verb '" + shown(rest.front()) + "'" + suggestion(app, {rest.front()}) +
                   " (see --help)");
            return exit_usage;
        }
        // CLI11 quotes the values it refuses; a huge one is cut.
        reason(one_line(e.what()) + suggestion(app, app.remaining(true)) + " (see --help)");
        return exit_usage;
    }

    // Standard output carries only results: the library's messages go to
    // standard error from here on.
    route_library_output();
    install_signal_handlers();

    int rc = exit_ok;
    try {
        resolve_target(target->count() > 0);
        check_target(g.target);
        rc = run ? run() : exit_usage;
    } catch (const UsageError &e) {
        std::fflush(stdout);
        reason(e.what());
        rc = exit_usage;
    } catch (const BoardError &e) {
        std::fflush(stdout);
        reason(e.what());
        rc = exit_board;
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        reason("out of memory");
        rc = exit_board;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        reason(e.what());
        rc = exit_board;
    }
    disconnect_board();
    std::fflush(stdout);
    return rc;
}

HVX_UTF8_MAIN(tool_main)
