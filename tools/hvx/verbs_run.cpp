// run (a run file: setup, run, outputs), config save / config apply, and the
// default target (HVX_TARGET).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <hvx_layout.h>

#include "common.h"
#include "outfile.h"
#include "run_file.h"
#include "svg_plot.h"
#include "verbs.h"
#include "writers.h"

namespace hvx::cli {

namespace {

bool target_given = false;  // --target on the command line

// The target of a run file is used unless --target was given.
void take_file_target(const RunSetup &s) {
    if (s.target && !target_given) globals().target = *s.target;
}

// Runs one verb of `add` (capture or evcap) with these arguments, through
// its own command line parser: the run file drives the same code as the
// command line does.
int run_verb(void (*add)(CLI::App &, Action &), const std::vector<std::string> &args) {
    CLI::App app{"hvx run"};
    app.require_subcommand(1);
    Action action;
    add(app, action);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &e) {
        throw UsageError(std::string("run file: ") + e.what());
    }
    return action ? action() : exit_usage;
}

void write_text(const std::string &path, const std::string &text) {
    OutFile f(path);
    f.write(text.data(), text.size());
    f.commit();
}

// Output paths are checked (their temporary files created and dropped)
// before the board is touched.
void probe_output(const std::string &path) { OutFile probe(path); }

int run_run_file(const std::string &path) {
    RunSetup s = read_run_file(path);
    take_file_target(s);
    for (const auto &f : s.files) {
        const std::string ext = extension_of(f);
        if ((ext == ".h5" || ext == ".hdf5") && !have_hdf5())
            throw UsageError(path + ": output.files: " + f + ": this hvx was built without HDF5 support");
        probe_output(f);
    }
    for (const auto *f : {&s.plot, &s.events, &s.events_csv})
        if (!f->empty()) probe_output(*f);

    // A capture that cannot fit the capture memory is refused before the
    // board is touched (the capture verb would refuse it only after the
    // setup had been applied).
    if (s.kind == RunKind::capture && !s.channels.empty()) {
        const std::size_t n = parse_channels(s.channels, mask_channels).size();
        const std::uint64_t need = hvx_layout_run_bytes(std::int64_t(n), s.length.value_or(1024),
                                                        s.count.value_or(1), 16);
        if (need > std::uint64_t(HVX_LAYOUT_WINDOW_BYTES - HVX_LAYOUT_DATA_START))
            throw UsageError(path + ": run.length/run.count: " + std::to_string(n) + " channels need " +
                             std::to_string(need) + " bytes of capture memory; " +
                             std::to_string(HVX_LAYOUT_WINDOW_BYTES - HVX_LAYOUT_DATA_START) +
                             " are available");
    }

    connect_board();
    apply_board_setup(s);
    progress("run: applied %s to %s\n", path.c_str(), globals().target.c_str());

    // What the outputs carry: the board's whole setup as it now is, the run
    // and its outputs, and the versions; a run file that repeats the run.
    RunSetup applied = board_setup_with_run(s);
    applied.recorded["run_file"] = path;
    // The verb's outputs carry it; a CSV also gets it as FILE.run.toml.
    use_run_setup(applied);
    const std::string toml = run_file_text(applied);

    int rc = exit_ok;
    std::vector<std::string> sidecars;  // outputs that get FILE.run.toml beside them
    if (s.kind == RunKind::capture) {
        std::vector<std::string> args = {"capture", "--channels", s.channels, "--timeout", std::to_string(s.timeout_ms)};
        if (s.length) args.insert(args.end(), {"--length", std::to_string(*s.length)});
        if (s.count) args.insert(args.end(), {"--count", std::to_string(*s.count)});
        if (s.mode) args.insert(args.end(), {"--mode", std::to_string(*s.mode)});
        for (const auto &f : s.files) args.insert(args.end(), {"--out", f});
        if (!s.plot.empty()) args.insert(args.end(), {"--plot", s.plot});
        plot_options().zoom = s.zoom;
        rc = run_verb(add_capture_verbs, args);
        for (const auto &f : s.files)
            if (extension_of(f) == ".csv") sidecars.push_back(f);
    } else if (s.kind == RunKind::evcap) {
        std::vector<std::string> args = {"evcap", "--channels", s.channels};
        if (s.length) args.insert(args.end(), {"--length", std::to_string(*s.length)});
        if (s.mode) args.insert(args.end(), {"--mode", std::to_string(*s.mode)});
        if (s.duration > 0) {
            char d[32];
            std::snprintf(d, sizeof d, "%.17g", s.duration);
            args.insert(args.end(), {"--duration", d});
        }
        if (!s.events.empty()) args.insert(args.end(), {"--out", s.events});
        if (!s.events_csv.empty()) args.insert(args.end(), {"--csv", s.events_csv});
        rc = run_verb(add_capture_verbs, args);
        if (!s.events_csv.empty()) sidecars.push_back(s.events_csv);
    }
    for (const auto &f : sidecars) {
        write_text(f + ".run.toml", toml);
        progress("wrote %s.run.toml\n", f.c_str());
    }
    return rc;
}

int run_config_save(const std::string &path) {
    std::unique_ptr<OutFile> out;
    if (path != "-") out = std::make_unique<OutFile>(path);
    connect_board();
    const std::string text = run_file_text(read_board_setup());
    if (!out) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return exit_ok;
    }
    out->write(text.data(), text.size());
    out->commit();
    progress("wrote %s\n", path.c_str());
    return exit_ok;
}

int run_config_apply(const std::string &path) {
    const RunSetup s = read_run_file(path);
    take_file_target(s);
    connect_board();
    apply_board_setup(s);
    std::printf("applied %s to %s\n", path.c_str(), globals().target.c_str());
    if (s.kind != RunKind::none) progress("config apply: the [run] table is not run here (use hvx run %s)\n", path.c_str());
    return exit_ok;
}

}  // namespace

PlotOptions &plot_options() {
    static PlotOptions o;
    return o;
}

void resolve_target(bool given_on_command_line) {
    target_given = given_on_command_line;
    if (given_on_command_line) return;
    const char *env = std::getenv("HVX_TARGET");
    if (!env || !*env) return;
    try {
        check_target(env);
    } catch (const UsageError &e) {
        std::string why = e.what();
        if (why.rfind("--target: ", 0) == 0) why = why.substr(10);
        throw UsageError("HVX_TARGET: " + why);
    }
    globals().target = env;
}

void add_run_verbs(CLI::App &app, Action &run) {
    {
        auto *sub = app.add_subcommand("run", "Apply a run file (TOML) to the board, run its capture or event "
                                              "capture and write its outputs");
        auto path = std::make_shared<std::string>();
        sub->add_option("FILE", *path, "Run file")->required();
        on_selected(sub, run, [path] { return run_run_file(*path); });
    }
    {
        auto *cfg = app.add_subcommand("config", "Save the board's setup as a run file, or apply one");
        cfg->require_subcommand(1);
        auto *save = cfg->add_subcommand("save", "Write the board's current setup as a run file");
        auto out = std::make_shared<std::string>();
        save->add_option("FILE", *out, "Run file to write (- for standard output)")->required();
        on_selected(save, run, [out] { return run_config_save(*out); });
        auto *apply = cfg->add_subcommand("apply", "Apply the setup of a run file (its run is not run)");
        auto in = std::make_shared<std::string>();
        apply->add_option("FILE", *in, "Run file")->required();
        on_selected(apply, run, [in] { return run_config_apply(*in); });
    }
    add_discover_verbs(app, run);
}

}  // namespace hvx::cli
