#include "report.h"

#include <cstdio>

#include <hvx.h>

#include "common.h"

namespace hvx::cli {

namespace {

void to_stderr(const char *text, int len, void *) {
    if (len > 0) std::fwrite(text, 1, size_t(len), stderr);
    std::fflush(stderr);
}

void to_string(const char *text, int len, void *user) {
    if (len > 0) static_cast<std::string *>(user)->append(text, size_t(len));
}

}  // namespace

bool json_mode() { return globals().json; }

void begin_json_mode() { hvx_set_output(to_stderr, nullptr); }

void emit_json(const nlohmann::ordered_json &j) {
    const std::string text = j.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

LibraryText::LibraryText() {
    std::fflush(stdout);
    hvx_set_output(to_string, &text_);
}

LibraryText::~LibraryText() {
    if (json_mode()) begin_json_mode();
    else hvx_set_output(nullptr, nullptr);
}

nlohmann::ordered_json LibraryText::lines() const {
    auto out = nlohmann::ordered_json::array();
    size_t pos = 0;
    while (pos < text_.size()) {
        size_t nl = text_.find('\n', pos);
        if (nl == std::string::npos) nl = text_.size();
        std::string line = text_.substr(pos, nl - pos);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

}  // namespace hvx::cli
