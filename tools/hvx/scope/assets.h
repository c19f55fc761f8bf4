// The page's files, compiled into the binary at build time (embed.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace hvx::cli::scope {

struct Asset {
    std::string_view name;  // "index.html", "app.js", "style.css"
    const unsigned char *data;
    std::size_t size;
    std::string_view text() const { return {reinterpret_cast<const char *>(data), size}; }
};

// The asset of that name, or null.
const Asset *find_asset(std::string_view name);

}  // namespace hvx::cli::scope
