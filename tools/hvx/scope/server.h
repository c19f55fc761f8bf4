// hvx scope: the live view's HTTP server. Serves the page compiled into the
// binary and the JSON/binary API over which the page reads the board thread's
// results and queues its controls.
#pragma once

#include <cstdint>
#include <string>

namespace hvx::cli::scope {

struct ServerOptions {
    std::string listen = "127.0.0.1:8080";
    bool open = false;
    bool allow_remote = false;
    std::string token_file;  // "" = ${XDG_CONFIG_HOME:-$HOME/.config}/hvx/scope-token
    bool new_token = false;
    std::string save_dir = ".";
    std::string port_file;
};

// Runs the server until the program is ended (a signal); returns the exit status.
int run_scope(const ServerOptions &o);

// --- pieces with their own rules, used by run_scope ------------------------

// Splits "HOST:PORT" ("[::1]:8080" for IPv6); throws UsageError when malformed.
void split_listen(const std::string &text, std::string &host, int &port);
// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback(const std::string &host);
// Reads the token file, or creates it (mode 0600) with a new token when it
// is missing, unreadable as a token, or fresh is set.
std::string load_or_create_token(const std::string &path, bool fresh);
// Compares in time independent of where the texts differ.
bool same_secret(const std::string &a, const std::string &b);

}  // namespace hvx::cli::scope
