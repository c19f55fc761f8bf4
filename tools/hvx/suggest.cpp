/*
 * Turns words that the command-line parser rejected into a hint, and builds the list of global
 * options shown under each subcommand's help. For a hint, the walk down the selected subcommands
 * decides which names are eligible, and the edit distance then picks the nearest one, or none when
 * all are too far off. Nothing is stored here between calls: both the names and the help text are
 * read from the CLI11 app, so its verbs and options must be registered first.
 */
#include "suggest.h"

#include <algorithm>

namespace hvx::cli {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each count as one edit.
size_t edit_distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
    // row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t v = std::min(d[i - 1][j] + 1, d[i][j - 1] + 1);
            v = std::min(v, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1));
            // Makes "lenght" one edit from "length" instead of two: at i = j = 6 the last two
            // letters are crossed, so the cost is d[4][4] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, d[i - 2][j - 2] + 1);
            d[i][j] = v;
        }
    return d[a.size()][b.size()];
}

// Option-style names of an app's options ("--length", "-q").
void option_names(const CLI::App *app, std::vector<std::string> &out) {
    for (const CLI::Option *o : app->get_options()) {
        for (const auto &n : o->get_lnames()) out.push_back("--" + n);
        for (const auto &n : o->get_snames()) out.push_back("-" + n);
    }
}

}  // namespace

std::string closest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    // The largest size_t, so the first candidate always wins; with no candidates it stays above
    // the limit and the result is "". On a tie the earlier candidate is kept.
    size_t best_d = std::string::npos;
    for (const auto &c : candidates) {
        const size_t d = edit_distance(word, c);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    // An exact match gives no hint, as proposing the word just typed would not help. An
    // 8-character word may differ by 8 / 3 = 2 edits.
    return best_d > 0 && best_d <= allowed ? best : std::string();
}

const CLI::App *selected_leaf(const CLI::App &app) {
    const CLI::App *cur = &app;
    while (true) {
        // Without an argument CLI11 returns just the subcommands that were parsed; with {} as
        // filter, as used further down, it returns all that are registered.
        const auto subs = cur->get_subcommands();
        if (subs.empty()) return cur;
        cur = subs.front();
    }
}

// The first word with a close match decides the hint; later words are then not looked at.
std::string suggestion(const CLI::App &app, const std::vector<std::string> &words) {
    const CLI::App *leaf = selected_leaf(app);
    for (const auto &w : words) {
        std::vector<std::string> candidates;
        if (w.rfind("-", 0) == 0) {
            // Drops an attached value, so that "--lenght=5" is compared as "--lenght".
            std::string name = w.substr(0, w.find('='));
            option_names(leaf, candidates);
            // Global options are accepted after the verb too, so they are candidates as well; the
            // test avoids listing them twice when no verb was selected.
            if (leaf != &app) option_names(&app, candidates);
            const std::string c = closest(name, candidates);
            if (!c.empty()) return " (did you mean '" + c + "'?)";
        } else {
            for (const CLI::App *s : leaf->get_subcommands({})) candidates.push_back(s->get_name());
            const std::string c = closest(w, candidates);
            if (!c.empty()) return " (did you mean '" + c + "'?)";
        }
    }
    return "";
}

// Call it after all verbs and global options are added: the text is built once and copied into the
// subcommands that exist now.
void add_global_options_footer(CLI::App &app) {
    std::string text = "Global options (before or after the verb):";
    for (const CLI::Option *o : app.get_options()) {
        if (o->get_lnames().empty() || o->get_lnames().front() == "help") continue;
        std::string names;
        for (const auto &n : o->get_snames()) names += "-" + n + ", ";
        names += "--" + o->get_lnames().front();
        // A type size of 0 marks a flag, which takes no value to show.
        if (o->get_type_size() != 0) names += " " + o->get_type_name();
        text += "\n  " + names;
        if (names.size() < 26) text += std::string(26 - names.size(), ' ');
        else text += "  ";
        text += o->get_description();
    }
    // An explicit stack reaches nested subcommands at every depth.
    std::vector<CLI::App *> todo = app.get_subcommands({});
    while (!todo.empty()) {
        CLI::App *s = todo.back();
        todo.pop_back();
        s->footer(text);
        for (CLI::App *c : s->get_subcommands({})) todo.push_back(c);
    }
}

}  // namespace hvx::cli
