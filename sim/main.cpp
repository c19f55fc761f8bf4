// hvx-sim: a board simulator that speaks the board server's protocol.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "platform/sim_net.h"
#include "server.h"

namespace {

// Gives on_stop, which receives no arguments, a way to reach the server. It is null except while
// main has a listening server, and on_stop then does nothing.
hvx::sim::Server *running_server = nullptr;

void on_stop() {
    if (running_server) running_server->stop();
}

// Writes the port to a temporary name and renames it over the path, so
// that a reader never sees a partial file.
bool write_port_file(const std::string &path, unsigned port) {
    namespace net = hvx::sim::net;
    std::string tmp = path + ".tmp." + std::to_string(net::process_id());
    FILE *f = net::open_for_write(tmp);
    if (!f) return false;
    bool ok = std::fprintf(f, "%u\n", port) > 0;
    // Buffered output may fail only when fclose flushes it, so its result counts too. Putting
    // fclose first in the expression closes the file even after a failed write.
    ok = (std::fclose(f) == 0) && ok;
    if (ok && net::replace_file(tmp, path)) return true;
    net::remove_file(tmp);
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    hvx::sim::Options opts;
    std::string error;
    bool help = false;
    const std::vector<std::string> args = hvx::sim::net::command_line(argc, argv);
    std::vector<const char *> arg_ptrs;
    for (const auto &a : args) arg_ptrs.push_back(a.c_str());
    // The pointers borrow from `args`, which must stay unchanged while they are in use. The
    // closing null follows the argv convention and is not counted in args.size().
    arg_ptrs.push_back(nullptr);
    if (!hvx::sim::parse_options(int(args.size()), arg_ptrs.data(), opts, error, help)) {
        std::fprintf(stderr, "hvx-sim: %s\n(try --help)\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(hvx::sim::usage_text().c_str(), stdout);
        return 0;
    }

    hvx::sim::net::tune_heap();
    hvx::sim::Server server(opts);
    if (!server.listen(error)) {
        std::fprintf(stderr, "hvx-sim: %s\n", error.c_str());
        return 1;
    }
    // Set before the handler is installed, so that an early stop request already finds the server.
    running_server = &server;
    hvx::sim::net::on_stop_request(on_stop);

    if (!opts.port_file.empty() && !write_port_file(opts.port_file, server.port())) {
        std::fprintf(stderr, "hvx-sim: cannot write the port file %s\n", opts.port_file.c_str());
        return 1;
    }
    std::printf("hvx-sim listening on %s:%u\n", server.host().c_str(), unsigned(server.port()));
    // Output to a pipe is normally block buffered; without the flush, a parent process waiting for
    // this line could wait indefinitely.
    std::fflush(stdout);

    server.run();
    running_server = nullptr;
    hvx::sim::net::stopped();
    return 0;
}
