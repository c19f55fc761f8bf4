/*
 * Runs the scope's web server: it serves the page and a small HTTP API and hands board work to one
 * BoardThread. run_scope checks the options, loads or makes the token and binds the port before it
 * starts the board thread, then blocks while requests are served. A request first passes the
 * pre-routing handler, which checks Host, Origin and token; only then does its own handler run, on
 * a pool thread. Handlers read published results or wait on a queued control, and saves write
 * files one at a time under a mutex. The handlers hold run_scope's locals by reference, so those
 * locals must outlive the serving call.
 */
#include "server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "../common.h"
#include "../outfile.h"
#include "../writers.h"
#include "assets.h"
#include "board_thread.h"

// POSIX leaves it to the program to declare this; open_browser passes it on so that xdg-open
// inherits the environment.
extern char **environ;

namespace hvx::cli::scope {

// ------------------------------------------------------------ small rules

void split_listen(const std::string &text, std::string &host, int &port) {
    std::string h, p;
    // Brackets keep the colons of an IPv6 address apart from the port colon: "[::1]:8080" gives
    // host "::1" and port text "8080".
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError("--listen " + shown(text) + ": expected [IPV6]:PORT");
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // The first and the last colon must be the same one. "::1:8080" is refused here, because
        // it does not say where the address ends.
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError("--listen " + shown(text) + ": expected HOST:PORT");
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h.empty()) throw UsageError("--listen " + shown(text) + ": the host is missing");
    // Port 0 is allowed and makes run_scope bind to a free port chosen by the system.
    port = int(parse_int(p, "--listen port", 0, 65535));
    host = h;
}

bool is_loopback(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    unsigned a, b, c, d;
    char extra;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

bool same_secret(const std::string &a, const std::string &b) {
    // The length of the token is no secret (always 32); the contents are.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differing bits of all positions instead of returning at the first mismatch, so
    // the time taken does not tell how many leading characters were right.
    for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

bool is_token(const std::string &t) {
    if (t.size() != 32) return false;
    // Upper-case digits pass too, although new_token writes lower case. The cast is needed because
    // isxdigit is undefined for negative char values.
    for (char c : t)
        if (!std::isxdigit((unsigned char)c)) return false;
    return true;
}

std::string new_token() {
    // std::random_device reads the operating system's source (getrandom,
    // /dev/urandom).
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 4; ++i) {  // 4 x 32 bits
        const unsigned v = rd();
        // Writes each byte high digit first, starting from the lowest byte: 0x12345678 becomes
        // "78563412". Eight digits a round, four rounds, give the 32 characters that is_token
        // demands.
        for (int k = 0; k < 4; ++k) t += hex[(v >> (8 * k + 4)) & 15], t += hex[(v >> (8 * k)) & 15];
    }
    return t;
}

void make_dirs(const std::string &dir) {
    if (dir.empty()) return;
    // Creates each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and
    // then "/a/b". Starting at 1 skips the empty prefix in front of a leading slash.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            const std::string part = dir.substr(0, i);
            // A part that is already there is fine and keeps its own mode; only parts created here
            // get 0700.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw UsageError("cannot create " + shown(part, 200) + ": " + std::strerror(errno));
        }
    }
}

}  // namespace

std::string load_or_create_token(const std::string &path, bool fresh) {
    // An existing token is reused, so URLs handed out earlier keep working across restarts. A
    // missing file, an unreadable one or a first line that is not a token falls through to a new
    // token, as does a request for a fresh one.
    if (!fresh) {
        std::ifstream in(path);
        std::string t;
        if (in && std::getline(in, t)) {
            while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.pop_back();
            if (is_token(t)) return t;
        }
    }
    const auto slash = path.rfind('/');
    // A bare file name has no directory to create, and for a file directly under the root
    // make_dirs gets an empty string and returns.
    if (slash != std::string::npos) make_dirs(path.substr(0, slash));
    const std::string t = new_token();
    // Written under a temporary name created 0600 and renamed: the token is
    // never readable by others, not even for a moment.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    // O_EXCL makes the open fail if the temporary name already exists, even as a symbolic link, so
    // nothing is written through a file made by someone else.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    if (fd < 0) throw UsageError("cannot write the token file " + shown(path, 200) + ": " + std::strerror(errno));
    const std::string line = t + "\n";
    // A short write counts as failure: a partial token must not be renamed into place, where it
    // would replace a good one.
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw UsageError("cannot write the token file " + shown(path, 200));
    }
    return t;
}

namespace {

std::string default_token_file() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty is treated as unset; otherwise the path would start at the
    // root directory.
    if (xdg && *xdg) return std::string(xdg) + "/hvx/scope-token";
    const char *home = std::getenv("HOME");
    if (!home || !*home) throw UsageError("neither XDG_CONFIG_HOME nor HOME is set: give --token-file");
    return std::string(home) + "/.config/hvx/scope-token";
}

void write_port_file(const std::string &path, int port) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << "\n";
        if (!out) throw UsageError("cannot write --port-file " + shown(path, 200));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw UsageError("cannot write --port-file " + shown(path, 200));
}

// Starts the system browser on the URL: xdg-open with the URL as one argument,
// never through a shell.
void open_browser(const std::string &url) {
    pid_t pid = 0;
    std::string prog = "xdg-open", arg = url;
    // The argv array takes non-const char pointers, hence the local strings. They may go when this
    // function returns, because the child has its own copy of the arguments by then.
    char *argv[] = {prog.data(), arg.data(), nullptr};
    const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    // posix_spawnp returns the error number itself and does not report through errno, so rc is
    // what strerror gets.
    if (rc != 0) {
        progress("hvx scope: no browser to start (xdg-open: %s); open the URL yourself\n", std::strerror(rc));
        return;
    }
    // Someone must wait for the child or it stays a zombie. A detached thread does so, because the
    // caller still has to enter the serving loop.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            progress("hvx scope: xdg-open could not start a browser; open the URL yourself\n");
    }).detach();
}

void send_json(httplib::Response &res, int status, const nlohmann::json &j) {
    res.status = status;
    // Text from the board (chip names) or cut by shown() may be invalid UTF-8.
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response &res, const std::string &why) {
    send_json(res, 403, {{"ok", false}, {"error", why}});
}

std::string lower(std::string s) {
    // tolower is undefined for negative char values, which bytes above 127 can be; hence the cast.
    for (auto &c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

std::string stamp_name(const std::string &dir, const std::string &ext, int attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form is used because this runs on the server's pool threads, where localtime's
    // shared buffer could be overwritten by another call.
    localtime_r(&now, &tm);
    char b[64];
    std::strftime(b, sizeof b, "scope-%Y%m%d-%H%M%S", &tm);
    std::string name = b;
    // The first attempt has no suffix; later ones end in "-2", "-3" and so on, ahead of the
    // extension.
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name + ext;
}

bool exists(const std::string &p) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    return ::lstat(p.c_str(), &st) == 0;
}

// A name of the save dir that no file has yet (the sidecar's included).
std::string free_name(const std::string &dir, const std::string &ext) {
    // The name is only checked, not reserved. Two saves within the same second stay apart because
    // the caller holds save_mutex from this check until the files are committed.
    for (int i = 1;; ++i) {
        const std::string p = stamp_name(dir, ext, i);
        if (!exists(p) && !exists(replace_extension(p, ".json"))) return p;
    }
}

nlohmann::json save_frames(const BoardThread &board, const std::string &dir, const std::string &format) {
    // The shared pointer keeps this frame set alive and unchanged while it is written, even if the
    // board thread publishes a newer one meanwhile.
    auto fs = board.latest_frames();
    if (!fs) throw std::invalid_argument("no frame set to save yet");
    Waveforms w;
    w.rec = fs->rec;
    w.target = globals().target;
    w.channels = fs->channels;
    w.frames = 1;
    w.frames_requested = 1;
    w.samples = fs->samples;
    w.format = SampleFormat::of(fs->rec.bits, fs->rec.sampling_mhz);
    w.data = fs->data;
    const std::string ext = "." + format;
    const std::string path = free_name(dir, ext);
    nlohmann::json files = nlohmann::json::array();
    OutFile out(path);
    if (format == "csv") write_csv(out, w);
    else if (format == "npy") write_npy(out, w);
    else write_h5(out, w);
    // The npy array goes with a JSON sidecar that carries the run record. Both are written before
    // either is committed, so a failure while writing the sidecar does not leave a committed array
    // without its description.
    if (format == "npy") {
        OutFile side(replace_extension(path, ".json"));
        write_json(side, run_record_json(w));
        out.commit();
        side.commit();
        files.push_back(out.path());
        files.push_back(side.path());
    } else {
        out.commit();
        files.push_back(out.path());
    }
    return files;
}

nlohmann::json save_events(const BoardThread &board, const std::string &dir, const std::string &format) {
    // Works on a copy, so the board thread can go on adding or clearing events while the files are
    // written.
    const EventStore ev = board.events_copy();
    if (ev.offsets.empty()) throw std::invalid_argument("no events accumulated to save");
    const std::string path = free_name(dir, "." + format);
    auto writer = make_event_writer(path);
    nlohmann::ordered_json meta;
    meta["target"] = globals().target;
    meta["channels"] = ev.channels;
    meta["mask"] = channel_mask(ev.channels);
    meta["mode"] = 4;
    meta["samples"] = ev.samples;
    const SampleFormat f = SampleFormat::of(ev.bits, ev.sampling_mhz);
    put_units(meta, f, false);
    writer->begin(f, ev.samples, meta);
    for (size_t i = 0; i < ev.offsets.size(); ++i) {
        // Only the start of each record is stored: a record ends where the next one starts, and
        // the last ends with the bytes. Offsets 0 and 520 in 1040 bytes give two records of 520
        // bytes each.
        const size_t end = i + 1 < ev.offsets.size() ? ev.offsets[i + 1] : ev.bytes.size();
        const unsigned char *p = ev.bytes.data() + ev.offsets[i];
        writer->add(EventHeader::decode(p, i), p, int(end - ev.offsets[i]));
    }
    writer->flush();
    nlohmann::ordered_json run;
    run["events"] = ev.offsets.size();
    // Tells the reader of the file that the store reached its size bound and that later events are
    // missing from it.
    run["truncated"] = ev.truncated;
    writer->finish(run);
    nlohmann::json files = nlohmann::json::array();
    // Commits come after finish, once the run summary is in, so an exception in any earlier step
    // leaves the outputs uncommitted.
    for (OutFile *o : writer->files()) {
        o->commit();
        files.push_back(o->path());
    }
    return files;
}

}  // namespace

int run_scope(const ServerOptions &o) {
    std::string host;
    int port = 0;
    split_listen(o.listen, host, port);
    // Checked before the token file is touched or the port bound, so a refused address has no side
    // effects.
    if (!is_loopback(host) && !o.allow_remote)
        throw UsageError("--listen " + shown(o.listen) +
                         ": not a loopback address; anyone who can reach it could change the board. Give "
                         "--allow-remote to listen there anyway");
    // An empty save directory skips the check and means the current directory, since stamp_name
    // then yields a relative name.
    if (!o.save_dir.empty()) {
        struct stat st;
        if (::stat(o.save_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError("--save-dir " + shown(o.save_dir, 200) + ": not a directory");
    }
    const std::string token = load_or_create_token(o.token_file.empty() ? default_token_file() : o.token_file,
                                                   o.new_token);

    std::string target = globals().target;
    // A target without a colon gets the default port; one that contains a colon is used as given.
    if (target.find(':') == std::string::npos) target += ":1069";
    BoardThread::Options bo;
    bo.target = target;
    bo.io_timeout_ms = globals().io_timeout_ms;
    BoardThread board(bo);

    httplib::Server srv;
    // A connection occupies a pool thread while it is served. A frames request can wait one second
    // and a control ten, so a smaller pool could be used up by a few waiting pages and delay the
    // rest.
    srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
    srv.set_payload_max_length(1 << 16);
    // An idle kept-alive connection also holds its pool thread, so it is dropped after two
    // seconds.
    srv.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes: without TCP_NODELAY the body
    // waits for the delayed ACK of the headers (about 40 ms a response).
    srv.set_tcp_nodelay(true);
    srv.set_default_headers({{"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}});

    int bound = port;
    // The two calls report differently: bind_to_any_port returns the port or a negative value,
    // bind_to_port a bool. Both end up in bound, where anything not positive is a failure.
    if (port == 0) bound = srv.bind_to_any_port(host);
    else if (!srv.bind_to_port(host, port)) bound = -1;
    if (bound <= 0) throw BoardError("cannot listen on " + shown(o.listen) + ": " + std::strerror(errno));

    // The Host header a browser sends for this server; anything else is a
    // name that resolves here by someone else's choice (DNS rebinding).
    const std::string ps = ":" + std::to_string(bound);
    // An IPv6 address needs its brackets back in URLs and Host headers, for split_listen took them
    // off.
    const std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::vector<std::string> hosts = {"127.0.0.1" + ps, "localhost" + ps, "[::1]" + ps, lower(url_host) + ps};
    const bool wildcard = host == "0.0.0.0" || host == "::";
    auto host_ok = [&](const std::string &h) {
        const std::string l = lower(h);
        for (const auto &a : hosts)
            if (l == a) return true;
        // Listening on every address: a numeric IPv4 address of this machine
        // is no rebinding name, so it is accepted as the Host.
        if (wildcard && l.size() > ps.size() && l.compare(l.size() - ps.size(), ps.size(), ps) == 0) {
            unsigned a, b, c, d;
            char extra;
            return std::sscanf(l.substr(0, l.size() - ps.size()).c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d,
                               &extra) == 4;
        }
        return false;
    };

    // Runs before routing, so the page and its assets need the token just as the API does.
    // Returning Handled sends the refusal and keeps the route's handler from running.
    srv.set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &res) {
        const std::string h = req.get_header_value("Host");
        if (!host_ok(h)) {
            refuse(res, "bad Host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (lower(origin).rfind("http://", 0) != 0 || !host_ok(origin.substr(7))) {
                refuse(res, "bad Origin");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        std::string given = req.get_header_value("X-Hvx-Token");
        // The header takes precedence; the query parameter serves requests that cannot set
        // headers, such as opening the printed URL.
        if (given.empty()) given = req.get_param_value("token");
        if (!same_secret(given, token)) {
            refuse(res, "bad or missing token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto serve_asset = [&](const char *name, const char *type, bool fill_token) {
        // name, type and fill_token are captured by value because they are parameters that end
        // when serve_asset returns, whereas the handler runs much later.
        return [&, name, type, fill_token](const httplib::Request &, httplib::Response &res) {
            const Asset *a = find_asset(name);
            if (!a) {
                send_json(res, 404, {{"ok", false}, {"error", "not found"}});
                return;
            }
            std::string body(a->text());
            // The page is given the token so that its own requests can pass the pre-routing check.
            // The placeholder is 9 characters long, and the search resumes after the inserted
            // token, so inserted text is not scanned again.
            if (fill_token)
                for (size_t at = body.find("{{TOKEN}}"); at != std::string::npos; at = body.find("{{TOKEN}}", at))
                    body.replace(at, 9, token), at += token.size();
            res.set_content(body, type);
        };
    };
    srv.Get("/", serve_asset("index.html", "text/html; charset=utf-8", true));
    srv.Get("/index.html", serve_asset("index.html", "text/html; charset=utf-8", true));
    srv.Get("/app.js", serve_asset("app.js", "text/javascript; charset=utf-8", false));
    srv.Get("/style.css", serve_asset("style.css", "text/css; charset=utf-8", false));

    srv.Get("/api/state", [&](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, board.state());
    });

    srv.Get("/api/frames", [&](const httplib::Request &req, httplib::Response &res) {
        unsigned long long after = 0;
        if (req.has_param("after")) {
            const std::string a = req.get_param_value("after");
            char *end = nullptr;
            errno = 0;
            after = std::strtoull(a.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the value, so that is refused by hand. errno
            // catches a number too large for the type, and *end catches trailing text such as
            // "12x".
            if (a.empty() || *end || errno || a[0] == '-') {
                send_json(res, 400, {{"ok", false}, {"error", "after: expected a sequence number"}});
                return;
            }
        }
        auto fs = board.wait_frames(after, std::chrono::seconds(1));
        // No newer set came within the second. The empty 204 lets the client ask again with the
        // same number, and the bounded wait frees the pool thread in between.
        if (!fs) {
            res.status = 204;
            return;
        }
        std::string body(fs->data.size() * 2, '\0');
        for (size_t i = 0; i < fs->data.size(); ++i) {
            // Sends the low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
            // The words keep their channel-major order, so the client needs the channel and sample
            // headers below to split them.
            body[2 * i] = char(fs->data[i] & 0xFF);
            body[2 * i + 1] = char(fs->data[i] >> 8);
        }
        std::string chans;
        for (int c : fs->channels) chans += (chans.empty() ? "" : ",") + std::to_string(c);
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", fs->rec.sampling_mhz);
        res.set_header("X-Hvx-Seq", std::to_string(fs->seq));
        res.set_header("X-Hvx-Channels", chans);
        res.set_header("X-Hvx-Samples", std::to_string(fs->samples));
        res.set_header("X-Hvx-Pre", std::to_string(fs->pre));
        res.set_header("X-Hvx-Bits", std::to_string(fs->rec.bits));
        res.set_header("X-Hvx-Rate-Mhz", rate);
        res.set_header("X-Hvx-Status", fs->status);
        res.set_content(body, "application/octet-stream");
    });

    srv.Post("/api/control", [&](const httplib::Request &req, httplib::Response &res) {
        // With exceptions switched off, a syntax error yields a discarded value, which is tested
        // next.
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded()) {
            send_json(res, 400, {{"ok", false}, {"error", "the body is not JSON"}});
            return;
        }
        try {
            const Reply r = board.control(j, std::chrono::seconds(10));
            send_json(res, r.status, r.body);
        } catch (const std::exception &e) {
            send_json(res, 400, {{"ok", false}, {"error", e.what()}});
        }
    });

    srv.Get("/api/spectrum", [&](const httplib::Request &req, httplib::Response &res) {
        try {
            const std::string c = req.get_param_value("ch");
            char *end = nullptr;
            const long ch = std::strtol(c.c_str(), &end, 10);
            // A missing parameter reads as an empty string, for which strtol would return 0
            // without complaint; the test turns it into an error.
            if (c.empty() || *end) throw std::invalid_argument("ch: expected a channel number");
            send_json(res, 200, board.spectrum(int(ch)));
        } catch (const std::exception &e) {
            send_json(res, 400, {{"ok", false}, {"error", e.what()}});
        }
    });

    std::mutex save_mutex;
    srv.Post("/api/save", [&](const httplib::Request &req, httplib::Response &res) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        // A body that failed to parse is not an object either, so both strings stay empty and the
        // check below answers 400 for it.
        const std::string what = j.is_object() ? j.value("what", "") : "";
        const std::string format = j.is_object() ? j.value("format", "") : "";
        if ((what != "frames" && what != "events") || (format != "npy" && format != "h5" && format != "csv")) {
            send_json(res, 400, {{"ok", false},
                                 {"error", "expected {\"what\":\"frames\"|\"events\",\"format\":\"npy\"|\"h5\"|\"csv\"}"}});
            return;
        }
        // Held through the choice of the name, the writing and the commit, because free_name
        // relies on no other save running in between.
        std::lock_guard<std::mutex> lock(save_mutex);
        try {
            const auto files = what == "frames" ? save_frames(board, o.save_dir, format)
                                                : save_events(board, o.save_dir, format);
            for (const auto &f : files) progress("hvx scope: wrote %s\n", shown(f.get<std::string>(), 200).c_str());
            // Handlers are tried in order, so the errors the client can act on, such as nothing to
            // save yet, answer 400 before the general case answers 500.
            send_json(res, 200, {{"ok", true}, {"files", files}});
        } catch (const std::invalid_argument &e) {
            send_json(res, 400, {{"ok", false}, {"error", e.what()}});
        } catch (const UsageError &e) {
            send_json(res, 400, {{"ok", false}, {"error", e.what()}});
        } catch (const std::exception &e) {
            send_json(res, 500, {{"ok", false}, {"error", e.what()}});
        }
    });

    srv.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // This also runs for error replies the handlers made themselves; the test for an empty
        // body leaves their JSON untouched.
        if (res.status == 404 && res.body.empty()) send_json(res, 404, {{"ok", false}, {"error", "not found"}});
    });

    // Written only after binding, so it holds the real port even when port 0 was asked for.
    if (!o.port_file.empty()) write_port_file(o.port_file, bound);
    if (!is_loopback(host))
    {
        // Shown even with --quiet.
        const std::string warn = "hvx scope: WARNING: listening on " + shown(o.listen) +
                                 ", not on loopback: anyone who can reach it and has the token can change the board\n";
        write_stderr(warn.data(), warn.size());
    }
    // A wildcard address is for listening, not for connecting, so the URL names loopback instead.
    const std::string url = "http://" + (wildcard ? std::string("127.0.0.1") : url_host) + ps + "/?token=" + token;
    std::printf("hvx scope: open %s\n", url.c_str());
    // Into a pipe stdout is fully buffered, and the call below blocks; without the flush a program
    // reading the URL would not see it.
    std::fflush(stdout);

    board.start();
    // Must come before the blocking call below. The port is already bound, so a quick browser's
    // connection waits until serving begins.
    if (o.open) open_browser(url);
    const bool ok = srv.listen_after_bind();
    // Reached once serving has ended and the pool threads are done, so no handler is still waiting
    // for the board thread when it stops.
    board.stop();
    return ok ? exit_ok : exit_board;
}

}  // namespace hvx::cli::scope
