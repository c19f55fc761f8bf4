// hvx-sim: a board simulator that speaks the board server's protocol.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "server.h"

namespace {

hvx::sim::Server *running_server = nullptr;

void on_signal(int) {
    if (running_server) running_server->stop();
}

// Writes the port to a temporary name and renames it, so that a reader
// never sees a partial file.
bool write_port_file(const std::string &path, unsigned port) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%u\n", port) > 0;
    ok = (std::fclose(f) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    std::remove(tmp.c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    hvx::sim::Options opts;
    std::string error;
    bool help = false;
    if (!hvx::sim::parse_options(argc, argv, opts, error, help)) {
        std::fprintf(stderr, "hvx-sim: %s\n(try --help)\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(hvx::sim::usage_text().c_str(), stdout);
        return 0;
    }

#ifdef M_ARENA_MAX
    // One heap arena per connection thread would reserve 64 MiB of address
    // space each; a few shared ones let many more connections fit a limit.
    mallopt(M_ARENA_MAX, 4);
#endif
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);

    hvx::sim::Server server(opts);
    if (!server.listen(error)) {
        std::fprintf(stderr, "hvx-sim: %s\n", error.c_str());
        return 1;
    }
    running_server = &server;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!opts.port_file.empty() && !write_port_file(opts.port_file, server.port())) {
        std::fprintf(stderr, "hvx-sim: cannot write the port file %s\n", opts.port_file.c_str());
        return 1;
    }
    std::printf("hvx-sim listening on %s:%u\n", server.host().c_str(), unsigned(server.port()));
    std::fflush(stdout);

    server.run();
    running_server = nullptr;
    return 0;
}
