// Command-line arguments and file names as UTF-8 on every system.
//
// On Windows the narrow argv and the narrow C file functions use the ANSI
// code page, which cannot hold most names (a name with a character outside
// it arrives as '?'), and libstdc++'s std::filesystem::path reads a narrow
// string byte by byte but writes one back as UTF-8. A program that mixes them
// creates one name and then looks for another. So the programs take their
// arguments from the wide command line (wmain), keep every text as UTF-8,
// build paths with path() and open files with fopen() below, which use the
// wide functions on Windows. Elsewhere they are the plain calls.
//
// Use: define `int program_main(int argc, char **argv)` and write
// HVX_UTF8_MAIN(program_main) once; link the program through the CMake
// function hvx_utf8_program (cmake/HvxUtf8.cmake), which adds -municode for
// MinGW.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace hvx::utf8 {

// The path named by UTF-8 text.
inline std::filesystem::path path(const std::string &text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path.
inline std::string str(const std::filesystem::path &p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// std::fopen for a UTF-8 file name.
inline std::FILE *fopen(const std::string &name, const char *mode) {
#if defined(_WIN32)
    const std::wstring wmode(mode, mode + std::strlen(mode));
    return ::_wfopen(path(name).c_str(), wmode.c_str());
#else
    return std::fopen(name.c_str(), mode);
#endif
}

#if defined(_WIN32)
// UTF-8 text of a wide string (an unpaired surrogate becomes U+FFFD).
inline std::string from_wide(const wchar_t *w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::size_t(n - 1));
    return out;
}

// Runs main_fn with the wide arguments as UTF-8.
inline int run_wide_main(int argc, wchar_t **wargv, int (*main_fn)(int, char **)) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(from_wide(wargv[i]));
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return main_fn(argc, argv.data());
}
#endif

}  // namespace hvx::utf8

#if defined(_WIN32)
#define HVX_UTF8_MAIN(main_fn) \
    extern "C" int wmain(int argc, wchar_t **wargv) { return hvx::utf8::run_wide_main(argc, wargv, main_fn); }
#else
#define HVX_UTF8_MAIN(main_fn) \
    int main(int argc, char **argv) { return main_fn(argc, argv); }
#endif
