/*
 * Directs the library's text to one of three places, tried in a fixed order: the capture string,
 * the caller's writer, then standard output. The printf-style and single-character writers both
 * follow that order, and flushing matters only for standard output. Bounded formatting and the
 * calendar time do not depend on the chosen destination.
 */
#include "core/console.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "hvx.h"

namespace hvx::core {

namespace {
bool capturing = false;
std::string captured;

// Set by hvx_set_output: the caller's writer takes every message instead of
// standard output.
void (*routed_write)(const char *, int, void *) = nullptr;
void *routed_user = nullptr;

// Formats and hands the text to the caller's writer; the count of characters.
int routed_vformat(const char *format, va_list args) {
    // Up to 511 characters fit here with the terminator; longer text is formatted a second time
    // into a heap buffer of exactly n + 1 bytes.
    char small[512];
    // Formatting uses up an argument list, so the first pass works on a copy and args stays valid
    // for a second one.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A formatting error or an empty text never reaches the writer.
    if (n <= 0) return n;
    if (static_cast<std::size_t>(n) < sizeof small) {
        routed_write(small, n, routed_user);
        return n;
    }
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    routed_write(buf.data(), n, routed_user);
    return n;
}

// Formats into the capture string; the count of characters added.
int capture_vformat(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // With no buffer this pass only measures the length, so the capture is never cut short.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return n;
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    captured.append(buf.data(), static_cast<std::size_t>(n));
    return n;
}
}  // namespace

int console_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Capture is tested first, so it also takes text that a caller's writer would otherwise
    // receive.
    int n = capturing                ? capture_vformat(format, args)
            : routed_write != nullptr ? routed_vformat(format, args)
                                      : std::vprintf(format, args);
    va_end(args);
    return n;
}

void console_putchar(char c) {
    if (capturing)
        captured.push_back(c);
    else if (routed_write != nullptr)
        routed_write(&c, 1, routed_user);
    else
        std::putchar(static_cast<unsigned char>(c));
}

void console_flush() {
    if (!capturing && routed_write == nullptr) std::fflush(stdout);
}

int bounded_format(char *buffer, std::size_t capacity, const char *format, ...) {
    if (buffer == nullptr || capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, capacity, format, args);
    va_end(args);
    // A length equal to the capacity is already too long, since the terminator needs a byte:
    // capacity 10 holds 9 characters. Text that does not fit is dropped whole, not truncated.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

std::int64_t calendar_time() { return static_cast<std::int64_t>(std::time(nullptr)); }

void console_capture_begin() {
    std::fflush(stdout);
    captured.clear();
    capturing = true;
}

std::string console_capture_end() {
    capturing = false;
    std::string out;
    // The swap hands over the text and leaves the capture string empty.
    out.swap(captured);
    return out;
}

void console_reset() {
    routed_write = nullptr;
    routed_user = nullptr;
}

}  // namespace hvx::core

extern "C" {

HVX_API void hvx_set_output(void (*write)(const char *text, int len, void *user), void *user) {
    // Whatever the library printed to standard output so far goes out first.
    if (hvx::core::routed_write == nullptr) std::fflush(stdout);
    hvx::core::routed_write = write;
    hvx::core::routed_user = write != nullptr ? user : nullptr;
}

}  // extern "C"
