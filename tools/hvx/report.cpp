/*
 * Prints a verb's report as indented JSON on standard output and splits held-back library text
 * into a JSON array of its lines.
 */
#include "report.h"

#include <cstdio>

#include <hvx.h>

#include "common.h"

namespace hvx::cli {

bool json_mode() { return globals().json; }

void emit_json(const nlohmann::ordered_json &j) {
    const std::string text = j.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

nlohmann::ordered_json LibraryText::lines() const {
    auto out = nlohmann::ordered_json::array();
    size_t pos = 0;
    const std::string &all = text();
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then passes the size and
        // the loop stops.
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(pos, nl - pos);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

}  // namespace hvx::cli
