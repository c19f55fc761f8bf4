// hvx scope's HTTP API against hvx-sim: the controls write what the library
// writes, the state reads back from the board, frames arrive in the stated
// layout, the security refusals, bad input, and a lost simulator.
//
// Each test starts its own simulator (with --log, to see the registers the
// scope's connection writes) and its own `hvx scope` on ephemeral ports. The
// expected register words come from the library itself, driven by this test
// on a second, reference simulator: the scope must make the same writes.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <hvx.h>

#include "pattern.h"
#include "synth.h"

extern char **environ;

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string tool() { return std::getenv("HVX_TOOL") ? std::getenv("HVX_TOOL") : HVX_TOOL_PATH; }
std::string sim_path() { return std::getenv("HVX_SIM") ? std::getenv("HVX_SIM") : HVX_SIM_PATH; }

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls cond every 20 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A child process with standard output and error in files.
class Child {
public:
    Child(std::vector<std::string> args, const std::string &out, const std::string &err,
          const std::vector<std::string> &env_extra = {}) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env_extra;
        for (char **e = environ; *e; ++e) env_text.emplace_back(*e);  // the first of a name wins
        std::vector<char *> envp;
        for (auto &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { kill_and_wait(SIGKILL); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool running() const { return pid_ > 0; }
    void kill_and_wait(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    // Waits for the exit (deadline); the exit status, or -1.
    int wait_exit(std::chrono::milliseconds deadline = 10s) {
        int st = 0;
        const bool ended = eventually([&] { return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_; }, deadline);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

int read_port(const std::string &file) {
    int port = 0;
    eventually([&] {
        std::ifstream in(file);
        return bool(in >> port) && port > 0;
    });
    return port;
}

// The last word written to `reg` (a register name as the simulator logs it)
// in the log text from `from` on, for channel `ch` of the per-channel
// registers (0: not per channel). The simulator logs every request of every
// connection; REG_CH_SELECT is followed per connection.
std::optional<unsigned> last_write(const std::string &log, size_t from, const std::string &reg, int ch = 0) {
    static const std::regex line_re(R"(conn (\d+): (?:CMD_REG_WRITE \d+ \((\w+)\) = |CMD_ADC_FREQ .* -> (REG_ADC_CONFIG) )0x([0-9a-f]+))");
    std::map<std::string, unsigned> select;
    std::optional<unsigned> found;
    std::istringstream in(log);
    std::string line;
    size_t pos = 0;
    while (std::getline(in, line)) {
        const size_t at = pos;
        pos += line.size() + 1;
        std::smatch m;
        if (!std::regex_search(line, m, line_re)) continue;
        const std::string conn = m[1], name = m[2].matched ? m[2].str() : m[3].str();
        const unsigned v = unsigned(std::stoul(m[4], nullptr, 16));
        if (name == "REG_CH_SELECT") select[conn] = v;
        if (at < from || name != reg) continue;
        if (ch == 0 || select[conn] == unsigned(ch - 1)) found = v;
    }
    return found;
}

struct Sim {
    std::string dir, log, portfile;
    std::unique_ptr<Child> proc;
    int port = 0;
    void start(const std::string &d, const std::string &name, int fixed_port = 0,
               std::vector<std::string> options = {}) {
        dir = d;
        log = d + "/" + name + ".log";
        portfile = d + "/" + name + ".port";
        ::unlink(portfile.c_str());
        std::vector<std::string> args = {sim_path(), "--log", "--listen", "127.0.0.1:" + std::to_string(fixed_port),
                                         "--port-file", portfile};
        args.insert(args.end(), options.begin(), options.end());
        proc = std::make_unique<Child>(args, log, d + "/" + name + ".err");
        port = read_port(portfile);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
    std::string text() const { return slurp(log); }
};

class Scope : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hvx-scope-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sim_.start(dir_, "sim");
        ASSERT_GT(sim_.port, 0) << slurp(dir_ + "/sim.err");
        start_scope();
    }
    void TearDown() override {
        scope_.reset();
        sim_.proc.reset();
        if (ref_open_) hvx_close();
        ref_.proc.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void start_scope(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        scope_.reset();
        ::unlink((dir_ + "/scope.port").c_str());
        std::vector<std::string> args = {tool(), "--target", sim_.target(), "scope", "--listen", "127.0.0.1:0",
                                         "--port-file", dir_ + "/scope.port", "--token-file", dir_ + "/token",
                                         "--save-dir", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        scope_ = std::make_unique<Child>(args, dir_ + "/scope.out", dir_ + "/scope.err", env);
        port_ = read_port(dir_ + "/scope.port");
        ASSERT_GT(port_, 0) << slurp(dir_ + "/scope.err");
        token_ = slurp(dir_ + "/token").substr(0, 32);
        ASSERT_TRUE(eventually([&] { return state().value("connected", false); })) << slurp(dir_ + "/scope.err");
    }
    // The library of this process on a reference simulator of its own.
    void open_reference() {
        ref_.start(dir_, "ref");
        ASSERT_EQ(hvx_open(IF_REMOTE, ref_.target().c_str()), 1);
        ref_open_ = true;
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(15, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"X-Hvx-Token", token_}}; }
    json state() {
        auto r = client().Get("/api/state", auth());
        return r && r->status == 200 ? json::parse(r->body) : json::object();
    }
    httplib::Result control(const json &j) {
        return client().Post("/api/control", auth(), j.dump(), "application/json");
    }
    json control_ok(const json &j) {
        auto r = control(j);
        EXPECT_TRUE(r) << j.dump();
        if (!r) return json::object();
        EXPECT_EQ(r->status, 200) << j.dump() << " -> " << r->body;
        return json::parse(r->body, nullptr, false);
    }

    std::string dir_;
    Sim sim_, ref_;
    bool ref_open_ = false;
    std::unique_ptr<Child> scope_;
    int port_ = 0;
    std::string token_;
};

// Every control makes the register write the library makes for the same
// setting, and the state that comes back with the reply is read from the
// board (compared with the library's getters on the reference board).
TEST_F(Scope, ControlsWriteWhatTheLibraryWritesAndStateReadsBack) {
    open_reference();
    struct Case {
        json op;
        const char *reg;
        int ch;
        std::function<void()> library;              // the same setting through the library
        std::function<void(const json &)> readback;  // the reply's state against the reference board
    };
    const std::vector<Case> cases = {
        {{{"op", "trigger"}, {"ch", 3}, {"type", "RISE"}, {"level", 12345}}, "REG_TRIG", 3,
         [] { hvx_trig_set(3, TRIG_RISE, 12345); },
         [](const json &s) {
             EXPECT_EQ(s["triggers"][2]["type"], hvx_trig_tostr(hvx_trig_gettype(3)));
             EXPECT_EQ(s["triggers"][2]["level"], hvx_trig_getadcval(3));
         }},
        {{{"op", "trigger"}, {"ch", 16}, {"type", "fall"}, {"volts", 0.125}}, "REG_TRIG", 16,
         [] { hvx_trig_set_voltage(16, TRIG_FALL, 0.125); },
         [](const json &s) {
             EXPECT_EQ(s["triggers"][15]["type"], "FALL");
             EXPECT_DOUBLE_EQ(s["triggers"][15]["volts"].get<double>(), hvx_trig_getvoltage(16));
         }},
        {{{"op", "gcap"}, {"ch", 3}, {"on", true}}, "REG_TRIG", 3, [] { hvx_trig_set_gcap(3, 1); },
         [](const json &s) { EXPECT_EQ(s["triggers"][2]["gcap"], hvx_trig_get_gcap(3) != 0); }},
        // A new level keeps the gcap flag that the trigger word also carries.
        {{{"op", "trigger"}, {"ch", 3}, {"type", "UPPER"}, {"level", 4000}}, "REG_TRIG", 3,
         [] {
             hvx_trig_set(3, TRIG_UPPER, 4000);
             hvx_trig_set_gcap(3, 1);
         },
         [](const json &s) {
             EXPECT_EQ(s["triggers"][2]["gcap"], true);
             EXPECT_EQ(s["triggers"][2]["level"], 4000);
         }},
        {{{"op", "external"}, {"input", 2}, {"mode", "FALL"}}, "REG_EXTTRIG", 0, [] { hvx_exttrig_set(2, EXTTRIG_FALL); },
         [](const json &s) { EXPECT_EQ(s["external"][1]["mode"], hvx_exttrig_tostr(hvx_exttrig_get(2))); }},
        {{{"op", "or_trigger"}, {"on", true}}, "REG_EXTTRIG", 0, [] { hvx_trig_ortrig(1); },
         [](const json &s) { EXPECT_EQ(s["or_trigger"], hvx_trig_is_ortrig() != 0); }},
        {{{"op", "window"}, {"pre", 200}, {"post", 700}, {"fixed", true}}, "REG_TRIG_WINDOW", 0,
         [] {
             hvx_pretrig_set(200);
             hvx_posttrig_set(700);
             hvx_posttrig_fixed(1);
         },
         [](const json &s) {
             EXPECT_EQ(s["window"]["pre"], hvx_pretrig_get());
             EXPECT_EQ(s["window"]["post"], hvx_posttrig_get());
             EXPECT_EQ(s["window"]["fixed"], hvx_posttrig_is_fixed() != 0);
         }},
        {{{"op", "rate"}, {"mhz", 50}}, "REG_ADC_CONFIG", 0, [] { hvx_adc_freq(50); },
         [](const json &s) {
             hvx_adc_getfreq();
             EXPECT_DOUBLE_EQ(s["adc"]["rate_mhz"].get<double>(), adc_settings.sampling_mhz);
             EXPECT_EQ(s["adc"]["divider"], adc_settings.divider);
         }},
        {{{"op", "test_mode"}, {"on", true}}, "REG_ADC_CONFIG", 0, [] { hvx_adc_testmode(1, 0); },
         [](const json &s) { EXPECT_EQ(s["adc"]["test_mode"], hvx_adc_is_testmode() != 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op.dump());
        const size_t from = sim_.text().size(), ref_from = ref_.text().size();
        const json reply = control_ok(c.op);
        ASSERT_TRUE(reply.value("ok", false));
        c.library();
        // The simulator logs a request once it has answered it: the reply
        // came after the write, so the write is in the log.
        const auto got = last_write(sim_.text(), from, c.reg, c.ch);
        std::optional<unsigned> want;
        ASSERT_TRUE(eventually([&] { return (want = last_write(ref_.text(), ref_from, c.reg, c.ch)).has_value(); }))
            << ref_.text().substr(ref_from, 2000);
        ASSERT_TRUE(got.has_value()) << "no write to " << c.reg;
        EXPECT_EQ(*got, *want) << c.reg;
        c.readback(reply["state"]);
    }
}

// Bad input is refused with 400 before anything reaches the board.
TEST_F(Scope, BadControlInputIsRefusedAndSendsNothing) {
    const std::vector<std::string> bad = {
        R"({"op":"launch"})",
        R"({"op":"trigger","ch":0,"type":"RISE","level":100})",
        R"({"op":"trigger","ch":17,"type":"RISE","level":100})",
        R"({"op":"trigger","ch":1,"type":"SIDEWAYS","level":100})",
        R"({"op":"trigger","ch":1,"type":"RISE","level":65536})",
        R"({"op":"trigger","ch":1,"type":"RISE","level":"100"})",
        R"({"op":"trigger","ch":1,"type":"RISE","volts":0.7})",
        R"({"op":"trigger","ch":1,"type":"RISE"})",
        R"({"op":"gcap","ch":1,"on":"yes"})",
        R"({"op":"window","post":16384})",
        R"({"op":"window"})",
        R"({"op":"external","input":5,"mode":"RISE"})",
        R"({"op":"external","input":1,"mode":"SOMETIMES"})",
        R"({"op":"rate","mhz":0})",
        R"({"op":"run","channels":[],"length":1024})",
        R"({"op":"run","channels":[1,33],"length":1024})",
        R"({"op":"run","channels":[1],"length":0})",
        R"([1,2,3])",
        R"(not json)",
    };
    const size_t from = sim_.text().size();
    for (const auto &body : bad) {
        auto r = client().Post("/api/control", auth(), body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
        const auto j = json::parse(r->body, nullptr, false);
        EXPECT_EQ(j.value("ok", true), false) << body;
        EXPECT_FALSE(j.value("error", "").empty()) << body;
    }
    const std::string log = sim_.text();
    for (const char *reg : {"REG_TRIG", "REG_TRIG_WINDOW", "REG_EXTTRIG", "REG_ADC_CONFIG", "REG_CAP_CTRL"})
        EXPECT_FALSE(last_write(log, from, reg).has_value()) << reg << " was written";
    EXPECT_EQ(state()["acq"]["mode"], "stopped");
    // The same reading of the log sees a good control's write.
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    EXPECT_TRUE(last_write(sim_.text(), from, "REG_EXTTRIG").has_value());
}

// Every refusal: the token, the Host and the Origin checks, on the page and
// on the API alike. No CORS header is ever sent.
TEST_F(Scope, RefusesRequestsWithoutTokenOrWithForeignHostOrOrigin) {
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    const std::string wrong = std::string(32, token_[0] == 'a' ? 'b' : 'a');
    struct Case {
        const char *what;
        std::string path;
        httplib::Headers headers;
        int status;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"no token", "/api/state", {}, 403, "bad or missing token"},
        {"no token on the page", "/", {}, 403, "bad or missing token"},
        {"wrong token", "/api/state", {{"X-Hvx-Token", wrong}}, 403, "bad or missing token"},
        {"wrong token in the query", "/app.js?token=" + wrong, {}, 403, "bad or missing token"},
        {"token prefix", "/api/state", {{"X-Hvx-Token", token_.substr(0, 31)}}, 403, "bad or missing token"},
        {"foreign Host", "/api/state", {{"X-Hvx-Token", token_}, {"Host", "attacker.example:" + std::to_string(port_)}}, 403, "bad Host"},
        {"Host with another port", "/api/state", {{"X-Hvx-Token", token_}, {"Host", "127.0.0.1:1"}}, 403, "bad Host"},
        {"foreign Origin", "/api/state", {{"X-Hvx-Token", token_}, {"Origin", "http://attacker.example"}}, 403, "bad Origin"},
        {"Origin of another scheme", "/api/state", {{"X-Hvx-Token", token_}, {"Origin", "https://" + own}}, 403, "bad Origin"},
        {"Origin null", "/api/state", {{"X-Hvx-Token", token_}, {"Origin", "null"}}, 403, "bad Origin"},
        {"token in the header", "/api/state", {{"X-Hvx-Token", token_}}, 200, nullptr},
        {"token in the query", "/?token=" + token_, {}, 200, nullptr},
        {"localhost Host and Origin", "/api/state",
         {{"X-Hvx-Token", token_}, {"Host", "localhost:" + std::to_string(port_)}, {"Origin", "http://localhost:" + std::to_string(port_)}}, 200, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = client().Get(c.path, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        if (c.error) EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), c.error);
    }
    // A refused control does not reach the board.
    const size_t from = sim_.text().size();
    auto r = client().Post("/api/control", {{"Origin", "http://attacker.example"}, {"X-Hvx-Token", token_}},
                           R"({"op":"external","input":1,"mode":"RISE"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(last_write(sim_.text(), from, "REG_EXTTRIG").has_value());
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    EXPECT_TRUE(last_write(sim_.text(), from, "REG_EXTTRIG").has_value());
}

// The page is served with the token filled in and the assets it names.
TEST_F(Scope, ServesThePageWithTheTokenAndItsAssets) {
    auto page = client().Get("/?token=" + token_);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("{{TOKEN}}"), std::string::npos);
    EXPECT_NE(page->body.find("/app.js?token=" + token_), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    for (const char *asset : {"/app.js", "/style.css"}) {
        auto r = client().Get(std::string(asset) + "?token=" + token_);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << asset;
        EXPECT_FALSE(r->body.empty()) << asset;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
}

// In test mode the frames carry the simulator's pattern: the body is
// channel-major, in the order of the channels header, and each long poll
// brings a newer set.
TEST_F(Scope, FramesArriveChannelMajorAndNewestFirst) {
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    control_ok({{"op", "test_mode"}, {"on", true}});
    const std::vector<int> chans = {2, 5, 9};
    const int n = 300;
    control_ok({{"op", "run"}, {"channels", {9, 2, 5}}, {"length", n}});
    unsigned long long seq = 0;
    for (int round = 0; round < 3; ++round) {
        auto r = client().Get("/api/frames?after=" + std::to_string(seq), auth());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        const unsigned long long s = std::stoull(r->get_header_value("X-Hvx-Seq"));
        EXPECT_GT(s, seq);
        seq = s;
        EXPECT_EQ(r->get_header_value("X-Hvx-Channels"), "2,5,9");
        EXPECT_EQ(r->get_header_value("X-Hvx-Samples"), std::to_string(n));
        EXPECT_EQ(r->get_header_value("X-Hvx-Status"), "RUN_OK");
        const int bits = std::stoi(r->get_header_value("X-Hvx-Bits"));
        ASSERT_EQ(r->body.size(), chans.size() * n * 2);
        const auto *b = reinterpret_cast<const unsigned char *>(r->body.data());
        for (size_t ci = 0; ci < chans.size(); ++ci)
            for (int i = 0; i < n; ++i) {
                const unsigned w = b[2 * (ci * n + i)] | b[2 * (ci * n + i) + 1] << 8;
                ASSERT_EQ(w, hvx_sim_test_pattern(chans[ci], 0, i, bits)) << "channel " << chans[ci] << " sample " << i;
            }
    }
    // A page that knew an earlier server (a higher seq) gets the newest set.
    auto again = client().Get("/api/frames?after=999999999", auth());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_GE(std::stoull(again->get_header_value("X-Hvx-Seq")), seq);
    const json st = state();
    EXPECT_EQ(st["acq"]["mode"], "running");
    EXPECT_GT(st["acq"]["updates_per_s"].get<double>(), 0.0);
    // Stopped: the long poll ends empty (204) after its second.
    control_ok({{"op", "stop"}});
    const auto last = state()["acq"]["seq"].get<unsigned long long>();
    auto r = client().Get("/api/frames?after=" + std::to_string(last), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
}

// Single takes one set and stops; the saved set is the tool's NPY file with
// its sidecar, under a name of the server's choosing.
TEST_F(Scope, SingleThenSaveWritesTheToolsFiles) {
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    control_ok({{"op", "single"}, {"channels", {1, 2}}, {"length", 128}});
    ASSERT_TRUE(eventually([&] { return state()["acq"]["mode"] == "stopped" && state()["acq"]["seq"] == 1; }));
    // No second set follows: the long poll for one ends empty after its second.
    auto none = client().Get("/api/frames?after=1", auth());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    for (const char *fmt : {"npy", "csv"}) {
        auto r = client().Post("/api/save", auth(), json{{"what", "frames"}, {"format", fmt}}.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const auto files = json::parse(r->body)["files"];
        ASSERT_FALSE(files.empty());
        const std::string f = files[0];
        EXPECT_TRUE(std::regex_search(f, std::regex(std::string("/scope-\\d{8}-\\d{6}(-\\d+)?\\.") + fmt + "$"))) << f;
        const std::string body = slurp(f);
        if (std::string(fmt) == "npy") {
            EXPECT_EQ(body.substr(0, 6), "\x93NUMPY");
            EXPECT_NE(body.find("(1, 2, 128)"), std::string::npos);
            ASSERT_EQ(files.size(), 2u);
        } else {
            EXPECT_NE(body.find("time_us,ch1_adc,ch2_adc"), std::string::npos);
        }
    }
    auto bad = client().Post("/api/save", auth(), R"({"what":"frames","format":"../../x"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// An event run fills the event spectrum and the rates; its records save as
// the tool's event CSV.
TEST_F(Scope, EventRunFillsSpectrumAndSaves) {
    control_ok({{"op", "events"}, {"channels", {1, 2}}, {"length", 256}});
    ASSERT_TRUE(eventually([&] { return state()["events"]["count"].get<long long>() > 2000; }, 30s));
    // Controls are served between the pieces of the run.
    control_ok({{"op", "trigger"}, {"ch", 1}, {"type", "RISE"}, {"level", 9000}});
    control_ok({{"op", "events_stop"}});
    const json st = state();
    EXPECT_EQ(st["events"]["running"], false);
    auto r = client().Get("/api/spectrum?ch=1", auth());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json sp = json::parse(r->body);
    const auto &bins = sp["events"]["bins"];
    ASSERT_EQ(bins.size(), 256u);
    unsigned long long sum = 0;
    int lowest = -1, highest = -1;
    for (int i = 0; i < 256; ++i) {
        const auto n = bins[size_t(i)].get<unsigned long long>();
        sum += n;
        if (n && lowest < 0) lowest = i;
        if (n) highest = i;
    }
    EXPECT_EQ(sum, sp["events"]["count"].get<unsigned long long>());
    // Peak minus pedestal gives the simulator's pulse amplitudes, uniform
    // between its bounds: the occupied bins span that range (a few bins of
    // noise either side).
    const int bits = st["adc"]["bits"];
    const double width = sp["events"]["bin_width"];
    EXPECT_DOUBLE_EQ(width, double(1 << bits) / 256);
    const int lo = int(hvx::sim::pulse_amplitude_min(bits) / width), hi = int(hvx::sim::pulse_amplitude_max(bits) / width);
    EXPECT_GE(lowest, lo - 3);
    EXPECT_LE(lowest, lo + 5);
    EXPECT_LE(highest, hi + 3);
    EXPECT_GE(highest, hi - 5);
    EXPECT_GT(sp["counter"]["count"].get<unsigned long long>(), 0u);
    auto s = client().Post("/api/save", auth(), R"({"what":"events","format":"csv"})", "application/json");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->status, 200) << s->body;
    const std::string csv = slurp(json::parse(s->body)["files"][0]);
    EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 50);
    auto bad = client().Get("/api/spectrum?ch=99", auth());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// An event run that receives nothing still serves controls: each piece of
// the run ends at a drain, records or not.
TEST_F(Scope, EventRunWithoutEventsStillServesControls) {
    sim_.proc.reset();
    sim_.start(dir_, "quiet", 0, {"--event-rate", "0.01"});
    ASSERT_GT(sim_.port, 0);
    start_scope();
    control_ok({{"op", "events"}, {"channels", {1}}, {"length", 256}});
    for (int i = 0; i < 3; ++i) {
        const json r = control_ok({{"op", "or_trigger"}, {"on", i % 2 == 0}});
        EXPECT_EQ(r["state"]["or_trigger"], i % 2 == 0);
        EXPECT_EQ(r["state"]["events"]["running"], true);
    }
    const json r = control_ok({{"op", "events_stop"}});
    EXPECT_EQ(r["state"]["events"]["running"], false);
}

// A killed simulator shows as connected:false and controls get 503; the
// scope reconnects to the restarted simulator and resumes its run.
TEST_F(Scope, LostSimulatorShowsAndRecovers) {
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    control_ok({{"op", "run"}, {"channels", {1}}, {"length", 256}});
    ASSERT_TRUE(eventually([&] { return state()["acq"]["seq"].get<long long>() > 0; }));
    const int port = sim_.port;
    sim_.proc->kill_and_wait(SIGKILL);
    ASSERT_TRUE(eventually([&] { return state().value("connected", true) == false; }));
    EXPECT_FALSE(state()["error"].get<std::string>().empty());
    auto r = control({{"op", "or_trigger"}, {"on", true}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);

    sim_.start(dir_, "sim2", port);
    ASSERT_EQ(sim_.port, port);
    ASSERT_TRUE(eventually([&] { return state().value("connected", false); }, 15s));
    // The new simulator starts with every trigger off: frames come again once
    // the external input is on.
    control_ok({{"op", "external"}, {"input", 1}, {"mode", "RISE"}});
    const auto seq = state()["acq"]["seq"].get<long long>();
    EXPECT_EQ(state()["acq"]["mode"], "running");
    EXPECT_TRUE(eventually([&] { return state()["acq"]["seq"].get<long long>() > seq; }));
}

// The token is kept in a file only its owner reads and reused by the next
// start, so that an open page goes on working after a restart.
TEST_F(Scope, TokenFileIsPrivateAndReused) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string url = slurp(dir_ + "/scope.out");
    EXPECT_EQ(url, "hvx scope: open http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_ + "\n");
    EXPECT_EQ(slurp(dir_ + "/scope.err").find(token_), std::string::npos);
    const std::string first = token_;
    start_scope();
    EXPECT_EQ(token_, first);
    start_scope({"--new-token"});
    EXPECT_NE(token_, first);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// --open hands the URL to xdg-open as one argument (no shell between); with
// no xdg-open to be found the server says so and serves on.
TEST_F(Scope, OpenStartsTheBrowserWithTheUrlOrSaysThereIsNone) {
    const std::string bin = dir_ + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    {
        std::ofstream f(bin + "/xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n";
    }
    ::chmod((bin + "/xdg-open").c_str(), 0700);
    start_scope({"--open"}, {"PATH=" + bin + ":/usr/bin:/bin"});
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
    ASSERT_TRUE(eventually([&] { return slurp(bin + "/xdg-open.args") == "1\n" + url + "\n"; }))
        << slurp(bin + "/xdg-open.args");

    start_scope({"--open"}, {"PATH=" + dir_ + "/empty"});
    EXPECT_TRUE(eventually([&] { return slurp(dir_ + "/scope.err").find("no browser") != std::string::npos; }))
        << slurp(dir_ + "/scope.err");
    EXPECT_TRUE(state().value("connected", false));
}

// Listening off loopback needs --allow-remote: without it nothing listens
// and the exit status is 2.
TEST_F(Scope, NonLoopbackListenNeedsAllowRemote) {
    for (const char *addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0"}) {
        SCOPED_TRACE(addr);
        Child c({tool(), "--target", sim_.target(), "scope", "--listen", addr, "--token-file", dir_ + "/token2"},
                dir_ + "/remote.out", dir_ + "/remote.err");
        EXPECT_EQ(c.wait_exit(), 2);
        EXPECT_EQ(slurp(dir_ + "/remote.out"), "");
        EXPECT_NE(slurp(dir_ + "/remote.err").find("--allow-remote"), std::string::npos);
    }
}

}  // namespace
