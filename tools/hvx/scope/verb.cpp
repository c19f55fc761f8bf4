// The `scope` verb: its options, and the server when this build has it.
#include <memory>

#include "../common.h"
#include "../verbs.h"
#if defined(HVX_TOOL_HAS_SCOPE)
#include "server.h"
#endif

namespace hvx::cli {

// Registers the verb in both kinds of build, so it is listed in the help even where the server was
// not compiled in.
void add_scope_verbs(CLI::App &app, Action &run) {
    auto *sub = app.add_subcommand("scope", "Live view of the board in a browser: an HTTP server on loopback "
                                            "that prints the URL (with its access token) to open");
#if defined(HVX_TOOL_HAS_SCOPE)
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned, so they can't live on its stack. The callback below captures the pointer by value
    // and so shares ownership; capturing it by reference would leave it dangling.
    auto o = std::make_shared<scope::ServerOptions>();
    sub->add_option("--listen", o->listen, "HOST:PORT to listen on (port 0: any free port)")->capture_default_str();
    sub->add_flag("--open", o->open, "Start the system browser on the URL");
    sub->add_flag("--allow-remote", o->allow_remote,
                  "Allow --listen on an address other than loopback (the page can change the board)");
    sub->add_option("--token-file", o->token_file,
                    "File holding the access token (default ${XDG_CONFIG_HOME:-$HOME/.config}/hvx/scope-token)");
    sub->add_flag("--new-token", o->new_token, "Make a new access token instead of reusing the stored one");
    sub->add_option("--save-dir", o->save_dir, "Folder the page's Save writes to")->capture_default_str();
    sub->add_option("--port-file", o->port_file, "Write the port listened on to this file");
    on_selected(sub, run, [o] { return scope::run_scope(*o); });
#else
    // Without this, an option such as --listen would end in a parse error here, and the user would
    // not see the message below.
    sub->allow_extras();
    on_selected(sub, run, []() -> int { throw UsageError("hvx scope is not part of this build"); });
#endif
}

}  // namespace hvx::cli
