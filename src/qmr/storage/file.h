// The file layer every store uses: exact reads, full writes, syncs and
// truncation, with interrupted calls retried and every failure returned as an
// IoError. All calls pass through the fault-injection hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qmr/core/io_error.h"

namespace qmr::io {

enum class OpenMode {
    Read,             // read-only; the file must exist
    ReadWrite,        // read and write; the file must exist
    Append,           // writes go to the end; the file must exist
    CreateAppend,     // writes go to the end; created when missing
    CreateTruncate,   // write-only; created, or emptied when present
    CreateExclusive,  // read-write; fails when the file already exists
    CreateReadWrite,  // read-write; created when missing
};

// What stat reports about one path.
struct FileStat {
    enum class Type { Regular, Directory, Symlink, Other };
    Type type = Type::Other;
    std::uint32_t mode = 0;  // permission bits (07777)
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;  // seconds since the Unix epoch
    std::uint64_t size = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

// An open file descriptor, closed on destruction. Move-only.
class File {
public:
    // New files get permission bits 0o666 before the process mask.
    static IoResult<File> open(const std::string& path, OpenMode mode);

    File() = default;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Reads exactly n bytes at the current position ("failed to fill whole
    // buffer" when the file ends first).
    IoResult<void> read_exact(void* buf, std::size_t n);
    // Reads exactly n bytes at `offset` without moving the position.
    IoResult<void> read_exact_at(void* buf, std::size_t n, std::uint64_t offset);
    // Reads up to n bytes at `offset` without moving the position, fewer
    // only where the file ends; returns how many.
    IoResult<std::size_t> read_at_most(void* buf, std::size_t n, std::uint64_t offset);
    // Reads up to n bytes at the current position; 0 at the end of the file.
    IoResult<std::size_t> read_some(void* buf, std::size_t n);
    // Writes all n bytes at the current position (the end in append modes);
    // a write that makes no progress fails with "failed to write whole buffer".
    IoResult<void> write_all(const void* buf, std::size_t n);
    IoResult<void> seek(std::uint64_t offset);
    IoResult<std::uint64_t> size() const;
    // fstat: what stat reports about the open file, wherever it now lies.
    IoResult<FileStat> stat() const;
    IoResult<void> truncate(std::uint64_t length);
    // Asks the kernel to start writing [offset, offset + n) to the device
    // without waiting. Only a hint that lets the device work while the
    // caller goes on: it makes nothing durable, and its failures surface in
    // the sync that follows, so it reports none.
    void start_writeback(std::uint64_t offset, std::uint64_t n);
    IoResult<void> data_sync();  // fdatasync
    IoResult<void> full_sync();  // fsync
    void close();

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Collects bytes and writes them to a file in chunks of its capacity, so a
// record costs one system call per 8192 bytes rather than one per field.
class BufferedWriter {
public:
    explicit BufferedWriter(File& file, std::size_t capacity = 8192) : file_(file), cap_(capacity) {
        buf_.reserve(cap_);
    }
    IoResult<void> write(const void* data, std::size_t n);
    IoResult<void> flush();

private:
    File& file_;
    std::size_t cap_;
    std::vector<std::uint8_t> buf_;
};

// Path helpers. Directories are created with 0o777 before the process mask.
std::string join_path(const std::string& dir, const std::string& name);
IoResult<void> create_dir_all(const std::string& path);
IoResult<bool> path_exists(const std::string& path);
IoResult<bool> is_directory(const std::string& path);
IoResult<std::uint64_t> file_size(const std::string& path);
// file_size, with 0 for a file that does not exist (ENOENT).
IoResult<std::uint64_t> file_size_or_zero(const std::string& path);
IoResult<void> remove_file(const std::string& path);
IoResult<void> rename_path(const std::string& from, const std::string& to);
// rename_path that never replaces: EEXIST when `to` exists, `from` kept.
IoResult<void> rename_no_replace(const std::string& from, const std::string& to);
// Makes the directory's entries durable (fsync of the directory itself), so
// a rename into it survives a crash.
IoResult<void> sync_directory(const std::string& path);
// Names of the entries of a directory (without "." and ".."), unsorted.
IoResult<std::vector<std::string>> list_dir(const std::string& path);
// list_dir through `dir_fd`, an open descriptor of the directory, read from
// its start (the descriptor's position moves), with no open of its own.
IoResult<std::vector<std::string>> list_dir_fd(int dir_fd);
// list_dir_fd into `names`, whose strings are reused (a listing repeated on
// every write then allocates nothing while the names stay as long). On
// failure `names` holds no complete listing.
IoResult<void> list_dir_fd(int dir_fd, std::vector<std::string>& names);
// Reads a whole file; fails with InvalidData when it is larger than max_bytes.
IoResult<std::vector<std::uint8_t>> read_file(const std::string& path, std::uint64_t max_bytes = UINT64_MAX);

// stat, following symbolic links.
IoResult<FileStat> stat_path(const std::string& path);
// lstat: a symbolic link is reported as itself.
IoResult<FileStat> lstat_path(const std::string& path);
// The absolute path with every symbolic link, "." and ".." resolved; the
// path must exist.
IoResult<std::string> canonical_path(const std::string& path);

}  // namespace qmr::io
