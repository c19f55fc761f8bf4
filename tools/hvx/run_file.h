// Run files: a TOML description of a board setup and, optionally, a run and
// its outputs. `hvx run` applies one and runs it; `hvx config save` writes
// the board's current setup as one; `hvx config apply` applies one.
//
// A file is read and checked whole before the board is touched: an unknown
// key or a bad value is refused as "FILE:LINE: KEY: reason".
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hvx::cli {

// One channel's trigger. The level is in ADC codes or in volts (one of them,
// or neither: level 0).
struct TriggerSetting {
    int type = 0;  // TRIG_OFF ..
    std::optional<long long> level;
    std::optional<double> volts;
    std::optional<bool> gcap;
    bool operator==(const TriggerSetting &) const = default;
};

enum class RunKind { none, capture, evcap };

struct RunSetup {
    std::string source;  // the file it was read from ("" when built in memory)

    std::optional<std::string> target;
    // [adc]
    std::optional<int> rate_mhz;
    std::optional<bool> testmode;
    // [window]
    std::optional<int> pre, post;
    std::optional<bool> fixed;
    // [trigger."LIST"], by channel number
    std::map<int, TriggerSetting> triggers;
    // [exttrig]
    std::array<std::optional<int>, 4> exttrig;
    std::optional<bool> ortrig;

    // [run]
    RunKind kind = RunKind::none;
    std::string channels = "1";
    std::optional<int> length, count, mode;
    int timeout_ms = 0;
    double duration = 0;
    // [output]
    std::vector<std::string> files;  // capture: .csv .npy .h5
    std::string plot;                // capture: .svg
    bool zoom = false;
    std::string events, events_csv;  // evcap: records, table

    // [recorded]: versions and the time of the run that wrote the file;
    // informational, never applied.
    std::map<std::string, std::string> recorded;
};

// Reads and checks a run file. Throws UsageError "FILE:LINE: KEY: reason".
RunSetup read_run_file(const std::string &path);
// Parses run file text; `name` stands for the file in messages.
RunSetup parse_run_text(const std::string &text, const std::string &name);

// The run file text of a setup. Deterministic: the same setup gives the same
// bytes, so that save -> apply -> save gives an identical file.
std::string run_file_text(const RunSetup &s);
// The same content as JSON.
nlohmann::ordered_json run_setup_json(const RunSetup &s);

// With a board connected (connect_board):
// The board's current setup (ADC rate and test mode, triggers of every
// channel, external triggers, OR trigger, window) and the versions of the
// tool, library, FPGA and board server in `recorded`. No run, no outputs.
RunSetup read_board_setup();
// Checks the setup against the board (channel count, full scale), then
// applies it. Throws UsageError before changing anything when it does not
// fit, BoardError when a write fails or the connection is lost.
void apply_board_setup(const RunSetup &s);
// The versions of the tool, library, FPGA and board server, and the time,
// as `recorded` entries.
std::map<std::string, std::string> recorded_versions();

// The setup every output of a run carries, so that the run can be repeated
// from any of them: the board's applied setup, the run and its outputs, and
// the versions of the tool, library, FPGA and board server with the time
// (`recorded`). `hvx run` hands over the setup it applied (use_run_setup);
// otherwise capture and evcap read it from the board (read_run_setup, with
// the connection open, before the run) with their own run part.
void use_run_setup(const RunSetup &s);
// The board's setup with the versions and the time (read_board_setup), and
// the run and outputs of `run`.
RunSetup board_setup_with_run(const RunSetup &run);
void read_run_setup(const RunSetup &run);
// The setup read or handed over, as JSON (the keys of a run file) and as
// run file text.
nlohmann::ordered_json board_setup_json();
std::string board_setup_toml();

}  // namespace hvx::cli
