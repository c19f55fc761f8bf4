// run (a run file: setup, run, outputs), config save / config apply, and the
// default target (HVX_TARGET).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(HVX_TOOL_HAS_HDF5)
#include <hdf5.h>
#endif

#include "common.h"
#include "outfile.h"
#include "run_file.h"
#include "svg_plot.h"
#include "verbs.h"
#include "writers.h"

namespace hvx::cli {

namespace {

bool g_target_given = false;  // --target on the command line

// The target of a run file is used unless --target was given.
void take_file_target(const RunSetup &s) {
    if (s.target && !g_target_given) globals().target = *s.target;
}

std::string utc_now() {
    return iso_time(std::int64_t(std::time(nullptr)));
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
    return action ? action() : EXIT_USAGE;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    OutFile f(path);
    f.write(text.data(), text.size());
    f.commit();
}

// Adds the run's setup to the JSON sidecar of a .npy.
void embed_in_json(const std::string &path, const nlohmann::ordered_json &setup, const std::string &toml) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(read_text(path), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw BoardError(path + ": cannot read back the sidecar");
    j["run_setup"] = setup;
    j["run_file"] = toml;
    write_text(path, j.dump(2) + "\n");
}

#if defined(HVX_TOOL_HAS_HDF5)
// Adds the run's setup as the string attributes "run_file" (the run file
// text) and "run_setup" (JSON) of the file's root group.
void embed_in_h5(const std::string &path, const std::string &json, const std::string &toml) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) throw BoardError(path + ": cannot reopen the HDF5 file");
    bool ok = true;
    for (auto [name, text] : {std::pair<const char *, const std::string *>{"run_file", &toml}, {"run_setup", &json}}) {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, text->size() + 1);
        H5Tset_strpad(type, H5T_STR_NULLTERM);
        const hid_t space = H5Screate(H5S_SCALAR);
        if (H5Aexists(file, name) > 0) H5Adelete(file, name);
        const hid_t attr = H5Acreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
        ok = ok && attr >= 0 && H5Awrite(attr, type, text->c_str()) >= 0;
        if (attr >= 0) H5Aclose(attr);
        H5Sclose(space);
        H5Tclose(type);
    }
    ok = H5Fclose(file) >= 0 && ok;
    if (!ok) throw BoardError(path + ": cannot write the run setup attributes");
}
#endif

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

    connect_board();
    apply_board_setup(s);
    progress("run: applied %s to %s\n", path.c_str(), globals().target.c_str());

    // What the outputs carry: the board's whole setup as it now is, the run
    // and its outputs, and the versions; a run file that repeats the run.
    RunSetup applied = read_board_setup();
    applied.kind = s.kind;
    applied.channels = s.channels;
    applied.length = s.length;
    applied.count = s.count;
    applied.mode = s.mode;
    applied.timeout_ms = s.timeout_ms;
    applied.duration = s.duration;
    applied.files = s.files;
    applied.plot = s.plot;
    applied.zoom = s.zoom;
    applied.events = s.events;
    applied.events_csv = s.events_csv;
    applied.recorded["time"] = utc_now();
    applied.recorded["run_file"] = path;
    const std::string toml = run_file_text(applied);
    const nlohmann::ordered_json json = run_setup_json(applied);

    int rc = EXIT_OK;
    std::vector<std::string> sidecars;  // outputs that get FILE.run.toml beside them
    if (s.kind == RunKind::capture) {
        std::vector<std::string> args = {"capture", "--channels", s.channels, "--timeout", std::to_string(s.timeout_ms)};
        if (s.length) args.insert(args.end(), {"--length", std::to_string(*s.length)});
        if (s.count) args.insert(args.end(), {"--count", std::to_string(*s.count)});
        if (s.mode) args.insert(args.end(), {"--mode", std::to_string(*s.mode)});
        for (const auto &f : s.files) args.insert(args.end(), {"--out", f});
        if (!s.plot.empty()) args.insert(args.end(), {"--plot", s.plot});
        plot_options().zoom = s.zoom;
        plot_options().metadata = toml;
        rc = run_verb(add_capture_verbs, args);
        for (const auto &f : s.files) {
            const std::string ext = extension_of(f);
            if (ext == ".npy") embed_in_json(replace_extension(f, ".json"), json, toml);
#if defined(HVX_TOOL_HAS_HDF5)
            else if (ext == ".h5" || ext == ".hdf5") embed_in_h5(f, json.dump(), toml);
#endif
            else sidecars.push_back(f);
        }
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
        for (const auto *f : {&s.events, &s.events_csv})
            if (!f->empty()) sidecars.push_back(*f);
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
        return EXIT_OK;
    }
    out->write(text.data(), text.size());
    out->commit();
    progress("wrote %s\n", path.c_str());
    return EXIT_OK;
}

int run_config_apply(const std::string &path) {
    const RunSetup s = read_run_file(path);
    take_file_target(s);
    connect_board();
    apply_board_setup(s);
    std::printf("applied %s to %s\n", path.c_str(), globals().target.c_str());
    if (s.kind != RunKind::none) progress("config apply: the [run] table is not run here (use hvx run %s)\n", path.c_str());
    return EXIT_OK;
}

}  // namespace

PlotOptions &plot_options() {
    static PlotOptions o;
    return o;
}

void resolve_target(bool given_on_command_line) {
    g_target_given = given_on_command_line;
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
