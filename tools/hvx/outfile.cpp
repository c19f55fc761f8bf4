#include "outfile.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common.h"
#include "hvx_utf8.h"
#include "interrupt.h"

#if defined(_WIN32)
#include <process.h>
#define hvx_getpid _getpid
#else
#include <unistd.h>
#define hvx_getpid getpid
#endif

namespace fs = std::filesystem;
// Paths are UTF-8 text in this program: utf8::path and utf8::str convert, so
// that Windows names are never read in the ANSI code page.

namespace hvx::cli {

namespace {

// Files this command writes: no two outputs may be one file (the second
// would replace the first, or write into the same device twice).
struct InUse {
    std::string key;  // normalised absolute path of the file written
    fs::path target;
};
std::vector<InUse> &files_in_use() {
    static std::vector<InUse> files;
    return files;
}

// Follows a chain of symbolic links to the file it names (which need not
// exist yet). Relative links are read from the folder of the link.
fs::path follow_links(const std::string &given) {
    fs::path p = utf8::path(given);
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) return p;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return p;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    throw UsageError(shown(given, 200) + ": too many levels of symbolic links");
}

std::string key_of(const fs::path &target) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    if (ec) abs = target;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return utf8::str((ec ? abs : canon).lexically_normal());
}

bool same_file(const InUse &a, const std::string &key, const fs::path &target) {
    if (a.key == key) return true;
    std::error_code ec;
    return fs::exists(a.target, ec) && fs::exists(target, ec) && fs::equivalent(a.target, target, ec);
}

}  // namespace

OutFile::OutFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) throw UsageError("empty output path");
    const std::string name = shown(path_, 200);
    // An existing file is found through its links by the system itself
    // (which also knows /dev/stdout and its kind); a name that does not
    // exist yet may still be a link to a file to be created.
    std::error_code ec;
    const fs::path given = utf8::path(path_);
    const auto st = fs::status(given, ec);
    const bool exists = !ec && fs::exists(st);
    if (exists && fs::is_directory(st)) throw UsageError(name + ": is a directory");
    fs::path target = given;
    if (!exists) {
        target = follow_links(path_);
    } else if (fs::is_regular_file(st)) {
        std::error_code cec;
        target = fs::canonical(given, cec);
        if (cec || target.empty()) target = given;
    }
    target_ = utf8::str(target);
    fs::path dir = target.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec))
        throw UsageError(name + ": directory " + shown(utf8::str(dir), 200) + " does not exist");

    const std::string key = key_of(target);
    for (const auto &f : files_in_use())
        if (same_file(f, key, target)) throw UsageError(name + ": named twice as an output file (the same file)");

    in_place_ = exists && !fs::is_regular_file(st);
    if (in_place_) {
        // A device or a FIFO is written as it is; replacing it by a regular
        // file would break whatever else uses it.
        temp_ = target_;
    } else {
        // Temporary name beside the file, so that the rename stays on one
        // file system; the ".part" suffix marks it as unfinished.
        temp_ = utf8::str(dir / utf8::path("." + utf8::str(target.filename()) + "." +
                                           std::to_string(hvx_getpid()) + ".part"));
        temp_slot_ = register_temporary(temp_.c_str());
    }
    f_ = utf8::fopen(temp_, "wb");
    if (!f_) {
        const std::string why = std::strerror(errno);
        release_temporary(temp_slot_);
        temp_slot_ = -1;
        throw UsageError(name + ": cannot write here (" + why + ")");
    }
    files_in_use().push_back({key, target});
    registered_ = true;
}

OutFile::~OutFile() {
    if (registered_) {
        auto &files = files_in_use();
        for (auto it = files.begin(); it != files.end(); ++it)
            if (it->target == utf8::path(target_)) {
                files.erase(it);
                break;
            }
    }
    discard();
}

void OutFile::discard() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!committed_ && !in_place_) {
        std::error_code ec;
        fs::remove(utf8::path(temp_), ec);
    }
    release_temporary(temp_slot_);
    temp_slot_ = -1;
}

void OutFile::close_stream() {
    if (f_) {
        // fclose writes out the last buffered bytes, so a full disk may show only here.
        if (std::fclose(f_) != 0) failed_ = true;
        f_ = nullptr;
    }
}

void OutFile::write(const void *data, size_t size) {
    if (!f_ || size == 0 || failed_) return;
    if (std::fwrite(data, 1, size, f_) != size) failed_ = true;
    bytes_ += (long long)size;
}

void OutFile::print(const char *fmt, ...) {
    if (!f_ || failed_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vfprintf(f_, fmt, ap);
    va_end(ap);
    if (n < 0) failed_ = true;
    else bytes_ += n;
}

void OutFile::commit() {
    if (committed_) return;
    if (f_) {
        if (std::fflush(f_) != 0 || std::ferror(f_)) failed_ = true;
        close_stream();
    }
    if (failed_) {
        discard();
        throw BoardError(shown(path_, 200) + ": write failed" +
                         (in_place_ ? "" : "; the file was not written"));
    }
    if (!in_place_) {
        std::error_code ec;
        fs::rename(utf8::path(temp_), utf8::path(target_), ec);
        if (ec) {
            discard();
            throw BoardError(shown(path_, 200) + ": cannot rename the finished file into place (" + ec.message() +
                             ")");
        }
    }
    committed_ = true;
    release_temporary(temp_slot_);
    temp_slot_ = -1;
}

std::string extension_of(const std::string &path) {
    std::string e = utf8::str(utf8::path(path).extension());
    for (auto &c : e) c = char(std::tolower((unsigned char)c));
    return e;
}

std::string replace_extension(const std::string &path, const std::string &ext) {
    fs::path p = utf8::path(path);
    p.replace_extension(utf8::path(ext));
    return utf8::str(p);
}

}  // namespace hvx::cli
