// Output files that never look complete before they are: the data go to a
// temporary name in the same directory, and the file gets its real name only
// when everything is written. A file that is dropped (an error, an
// interrupted program) leaves at most the temporary name behind.
#pragma once

#include <cstdio>
#include <string>

namespace hvx::cli {

class OutFile {
public:
    // Creates the temporary file at once, so that an output path that cannot
    // be written is found before the board is touched. Throws UsageError.
    explicit OutFile(std::string path);
    ~OutFile();  // removes the temporary file unless committed
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;

    const std::string &path() const { return path_; }
    const std::string &temp_path() const { return temp_; }
    std::FILE *stream() { return f_; }
    // Closes the stream (for writers that reopen the temporary by name).
    void close_stream();

    void write(const void *data, size_t size);
    void print(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // Flushes, closes and renames to the final name; throws BoardError on a
    // write error (disk full ...), removing the temporary file.
    void commit();
    bool committed() const { return committed_; }
    long long bytes_written() const { return bytes_; }

private:
    std::string path_, temp_;
    std::FILE *f_ = nullptr;
    bool committed_ = false;
    bool registered_ = false;
    bool failed_ = false;
    long long bytes_ = 0;
};

// The extension of a path, lower case, with the dot (".csv"), or "".
std::string extension_of(const std::string &path);
// The path with its extension replaced (".npy" -> ".json").
std::string replace_extension(const std::string &path, const std::string &ext);

}  // namespace hvx::cli
