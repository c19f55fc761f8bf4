// Registration of the verbs. Each adds its subcommands to the app; the leaf
// subcommand that the command line selects stores its action in `run`.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace hvx::cli {

using Action = std::function<int()>;

// Makes `sub` store `action` into `slot` when it is selected.
inline void on_selected(CLI::App *sub, Action &slot, Action action) {
    sub->callback([&slot, action = std::move(action)] { slot = action; });
}

void add_board_verbs(CLI::App &app, Action &run);    // info, reg, mem, adc, trig, exttrig, window
void add_capture_verbs(CLI::App &app, Action &run);  // capture, evcap
void add_server_verbs(CLI::App &app, Action &run);   // status, mca, evserver, bench
void add_run_verbs(CLI::App &app, Action &run);      // run, config, list
void add_discover_verbs(CLI::App &app, Action &run); // list
void add_scope_verbs(CLI::App &app, Action &run);    // scope

// The default target: $HVX_TARGET unless --target was given on the command
// line. Throws UsageError for a malformed HVX_TARGET.
void resolve_target(bool given_on_command_line);

}  // namespace hvx::cli
