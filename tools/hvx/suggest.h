// "Did you mean" for mistyped verbs and options, and the global options in
// every verb's --help.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace hvx::cli {

// The candidate closest to word, when it is close enough to be a typo
// (an edit distance of at most a third of its length, at least 1); "" else.
std::string closest(const std::string &word, const std::vector<std::string> &candidates);
// The deepest subcommand the command line selected (app itself when none).
const CLI::App *selected_leaf(const CLI::App &app);
// A hint for a parse error: " (did you mean 'X'?)" or "".
// words: the words the parser did not take.
std::string suggestion(const CLI::App &app, const std::vector<std::string> &words);
// Adds to every subcommand's help a footer that lists the global options.
void add_global_options_footer(CLI::App &app);

}  // namespace hvx::cli
