// The one console writer. Every message of the library goes through here to
// standard output, exactly as given: no prefixes, no added line ends.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace hvx::core {

// printf-style output to standard output; characters written, negative on failure.
int console_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// A single character to the same stream (the receive loop's '!').
void console_putchar(char c);
void console_flush();

// Bounded formatting: at most capacity-1 characters and a terminator; the
// count written, or -1 with an empty string when the text does not fit.
int bounded_format(char *buffer, std::size_t capacity, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Calendar time: seconds since 1970-01-01 00:00:00 UTC.
std::int64_t calendar_time();

// Test hook: while capturing, console output goes to a string instead of
// standard output. Never exported.
void console_capture_begin();
std::string console_capture_end();
// Drops a writer set by hvx_set_output (the state reset between tests).
void console_reset();

}  // namespace hvx::core
