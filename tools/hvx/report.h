// Reports of the verbs: text, or with the global --json one JSON document
// on standard output and nothing else there (the library's messages go to
// standard error, as always).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common.h"

namespace hvx::cli {

bool json_mode();
// Prints j as the verb's one JSON document.
void emit_json(const nlohmann::ordered_json &j);

// A library listing that is the verb's result (LibraryResultScope), also
// available as lines for a JSON report.
class LibraryText : public LibraryResultScope {
public:
    // The held-back text split into lines, without empty ones.
    nlohmann::ordered_json lines() const;
};

}  // namespace hvx::cli
