/*
 * Writes an output file under a temporary name and renames it into place once complete. The
 * constructor checks the path, reserves it in a process-wide set and opens the temporary; write
 * and print then only record errors in failed_, which commit turns into an exception. A writer
 * that needs the file by name calls close_stream first, and commit still works after that. The
 * destructor releases the reservation and removes whatever was not committed.
 */
#include "outfile.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "common.h"

#if defined(_WIN32)
#include <process.h>
#define hvx_getpid _getpid
#else
#include <unistd.h>
#define hvx_getpid getpid
#endif

namespace fs = std::filesystem;

namespace hvx::cli {

namespace {

// Output paths of this run: one command must not name a file twice (the
// second would write into the first's temporary file).
std::set<std::string> &paths_in_use() {
    static std::set<std::string> paths;
    return paths;
}

// Makes different spellings of one path compare equal: "out/../a.csv" and "a.csv" give the same
// key. Symbolic links are not resolved.
std::string path_key(const std::string &path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(path), ec);
    return (ec ? fs::path(path) : abs).lexically_normal().string();
}

}  // namespace

OutFile::OutFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) throw UsageError("empty output path");
    fs::path p(path_);
    std::error_code ec;
    if (fs::is_directory(p, ec)) throw UsageError(path_ + ": is a directory");
    fs::path dir = p.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec))
        throw UsageError(path_ + ": directory " + dir.string() + " does not exist");
    // Temporary name beside the final one, so that the rename stays on one
    // file system; the ".part" suffix marks it as unfinished.
    fs::path tmp = dir / ("." + p.filename().string() + "." + std::to_string(hvx_getpid()) + ".part");
    temp_ = tmp.string();
    // Reserve before opening: both objects would use the same temporary name, and "wb" would
    // truncate the first one's data.
    if (!paths_in_use().insert(path_key(path_)).second)
        throw UsageError(path_ + ": named twice as an output file");
    f_ = std::fopen(temp_.c_str(), "wb");
    if (!f_) {
        const std::string why = std::strerror(errno);
        // The destructor does not run when a constructor throws, so the reservation is undone
        // here.
        paths_in_use().erase(path_key(path_));
        throw UsageError(path_ + ": cannot write here (" + why + ")");
    }
    registered_ = true;
}

OutFile::~OutFile() {
    if (registered_) paths_in_use().erase(path_key(path_));
    // Closed before the removal, since Windows does not delete a file that is open this way.
    if (f_) std::fclose(f_);
    if (!committed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

void OutFile::close_stream() {
    if (f_) {
        // fclose writes out the last buffered bytes, so a full disk may show only here.
        if (std::fclose(f_) != 0) failed_ = true;
        f_ = nullptr;
    }
}

void OutFile::write(const void *data, size_t size) {
    if (!f_ || size == 0) return;
    if (std::fwrite(data, 1, size, f_) != size) failed_ = true;
    bytes_ += (long long)size;
}

void OutFile::print(const char *fmt, ...) {
    if (!f_) return;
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
    std::error_code ec;
    if (failed_) {
        fs::remove(temp_, ec);
        throw BoardError(path_ + ": write failed");
    }
    fs::rename(temp_, path_, ec);
    if (ec) {
        fs::remove(temp_, ec);
        throw BoardError(path_ + ": cannot rename the finished file into place");
    }
    committed_ = true;
}

std::string extension_of(const std::string &path) {
    std::string e = fs::path(path).extension().string();
    // tolower is undefined for negative char values, hence the cast.
    for (auto &c : e) c = char(std::tolower((unsigned char)c));
    return e;
}

std::string replace_extension(const std::string &path, const std::string &ext) {
    fs::path p(path);
    p.replace_extension(ext);
    return p.string();
}

}  // namespace hvx::cli
