// Output files that never look complete before they are. A new name or an
// existing regular file is written under a temporary name in the folder of
// the file (a symbolic link is followed to its target first) and gets its
// name only when everything is written; a file that is dropped (an error, a
// signal) leaves the earlier file as it was and no temporary behind. An
// existing file that is not a regular one (a device such as /dev/null, a
// FIFO) is written in place: it is never replaced.
#pragma once

#include <cstdio>
#include <string>

namespace hvx::cli {

class OutFile {
public:
    // Resolves the path and creates the temporary file (or opens the special
    // file) at once, so that an output path that cannot be written is found
    // before the board is touched. Throws UsageError, also when another
    // output of this command resolves to the same file.
    explicit OutFile(std::string path);
    ~OutFile();  // removes the temporary file unless committed
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;

    const std::string &path() const { return path_; }
    // The file the data go to: the temporary file, or the special file.
    const std::string &temp_path() const { return temp_; }
    bool in_place() const { return in_place_; }
    std::FILE *stream() { return f_; }
    // Closes the stream (for writers that hand over complete contents).
    void close_stream();

    void write(const void *data, size_t size);
    void print(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // Marks the file as failed: commit then throws.
    void fail() { failed_ = true; }
    // Flushes, closes and renames to the final name; throws BoardError on a
    // write error (disk full ...), removing the temporary file.
    void commit();
    // Drops the file now: the temporary file is removed.
    void discard();
    bool committed() const { return committed_; }
    long long bytes_written() const { return bytes_; }

private:
    std::string path_;    // as given
    std::string target_;  // the file finally written (symbolic links followed)
    std::string temp_;
    std::FILE *f_ = nullptr;
    bool in_place_ = false;
    bool committed_ = false;
    bool registered_ = false;
    bool failed_ = false;
    int temp_slot_ = -1;
    long long bytes_ = 0;
};

// The extension of a path, lower case, with the dot (".csv"), or "".
std::string extension_of(const std::string &path);
// The path with its extension replaced (".npy" -> ".json").
std::string replace_extension(const std::string &path, const std::string &ext);

}  // namespace hvx::cli
