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
#include "report.h"
#include "suggest.h"
#include "verbs.h"

#ifndef HVX_TOOL_VERSION
#define HVX_TOOL_VERSION "1.0.0"
#endif

using namespace hvx::cli;

namespace {

std::string one_line(std::string s) {
    for (auto &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char **argv) {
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
                   "Bound in ms on connecting and on each send and receive (0: none)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_flag("-q,--quiet", g.quiet, "No progress lines on standard error");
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
            std::fprintf(stderr, "hvx: unknown verb '%s'%s (see --help)\n", rest.front().c_str(),
                         suggestion(app, {rest.front()}).c_str());
            return EXIT_USAGE;
        }
        std::fprintf(stderr, "hvx: %s%s (see --help)\n", one_line(e.what()).c_str(),
                     suggestion(app, app.remaining(true)).c_str());
        return EXIT_USAGE;
    }

    int rc = EXIT_OK;
    try {
        resolve_target(target->count() > 0);
        check_target(g.target);
        if (g.json) begin_json_mode();
        rc = run ? run() : EXIT_USAGE;
    } catch (const UsageError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "hvx: %s\n", one_line(e.what()).c_str());
        rc = EXIT_USAGE;
    } catch (const BoardError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "hvx: %s\n", one_line(e.what()).c_str());
        rc = EXIT_BOARD;
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "hvx: out of memory\n");
        rc = EXIT_BOARD;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "hvx: %s\n", one_line(e.what()).c_str());
        rc = EXIT_BOARD;
    }
    disconnect_board();
    std::fflush(stdout);
    return rc;
}
