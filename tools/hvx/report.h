// Reports of the verbs: text, or with the global --json one JSON document
// on standard output and nothing else there (the library's messages are then
// routed to standard error).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace hvx::cli {

bool json_mode();
// Routes the library's messages to standard error; called once when --json
// is given, before any verb runs.
void begin_json_mode();
// Prints j as the verb's one JSON document.
void emit_json(const nlohmann::ordered_json &j);

// Collects what the library prints while it lives (for verbs whose report is
// a library listing); restores the previous routing when destroyed.
class LibraryText {
public:
    LibraryText();
    ~LibraryText();
    LibraryText(const LibraryText &) = delete;
    LibraryText &operator=(const LibraryText &) = delete;
    const std::string &text() const { return text_; }
    // The text split into lines, without empty ones.
    nlohmann::ordered_json lines() const;

private:
    std::string text_;
};

}  // namespace hvx::cli
