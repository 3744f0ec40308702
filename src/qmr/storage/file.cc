/*
 * The File wrapper and the path helpers are implemented over POSIX and Linux calls. Opens, reads,
 * writes, truncations, syncs, renames and removals first consult faults::check, mostly through
 * injected, so a planned failure stops them before any system call. Calls that a signal interrupts
 * with EINTR are retried in loops, and any other errno becomes IoError::os. BufferedWriter batches
 * bytes into File::write_all, and the two list_dir_fd overloads read directory records straight
 * from getdents64.
 */
#include "qmr/storage/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qmr/storage/fault_injection.h"

namespace qmr::io {

namespace {

// No keep pointer is passed, so a short-write length is ignored here; only write_all asks for it.
IoResult<void> injected(FaultOp op) {
    if (int e = faults::check(op)) return io_fail(IoError::os(e));
    return {};
}

}  // namespace

namespace {

// Sockets, devices and FIFOs stay Type::Other. The 07777 mask keeps the permission, setuid, setgid
// and sticky bits and drops the file-type bits.
FileStat to_file_stat(const struct stat& st) {
    FileStat out;
    if (S_ISREG(st.st_mode)) {
        out.type = FileStat::Type::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        out.type = FileStat::Type::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        out.type = FileStat::Type::Symlink;
    }
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.mtime = st.st_mtime;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return out;
}

}  // namespace

IoResult<File> File::open(const std::string& path, OpenMode mode) {
    if (auto r = injected(FaultOp::Open); !r) return io_fail(r.error());
    // O_CLOEXEC keeps the descriptor from leaking into programs started through exec.
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read: flags |= O_RDONLY; break;
        case OpenMode::ReadWrite: flags |= O_RDWR; break;
        case OpenMode::Append: flags |= O_WRONLY | O_APPEND; break;
        case OpenMode::CreateAppend: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case OpenMode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
        case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
    }
    int fd;
    do {
        // The 0666 mode only matters with O_CREAT, and the process umask is applied to it.
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(IoError::os(errno));
    return File(fd, path);
}

// The source is left with fd -1, so its destructor closes nothing and the descriptor is closed
// exactly once.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
    // Without this guard, a self-move would close the object's own descriptor before taking it
    // back as -1.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    // Setting fd_ to -1 makes close idempotent, so an explicit close followed by the destructor
    // closes only once.
    if (fd_ >= 0) {
        ::close(fd_);  // a close error after a sync has nothing left to lose
        fd_ = -1;
    }
}

IoResult<std::size_t> File::read_some(void* buf, std::size_t n) {
    if (auto r = injected(FaultOp::Read); !r) return io_fail(r.error());
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        // A return of 0 means end of file; short reads are returned as they are for the caller to
        // loop on.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return io_fail(IoError::os(errno));
    }
}

IoResult<void> File::read_exact(void* buf, std::size_t n) {
    // The fault check runs once per call, not once per read in the loop.
    if (auto r = injected(FaultOp::Read); !r) return io_fail(r.error());
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = ::read(fd_, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::os(errno));
        }
        // Here the file ended before n bytes. The bytes already read stay in buf, and the file
        // position has moved past them.
        if (got == 0) return io_fail(IoError::unexpected_eof());
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

IoResult<void> File::read_exact_at(void* buf, std::size_t n, std::uint64_t offset) {
    // For example, 100 bytes asked at offset 950 of a 1000-byte file: read_at_most returns 50,
    // which is below 100, so this fails as unexpected EOF.
    auto got = read_at_most(buf, n, offset);
    if (!got) return io_fail(got.error());
    if (*got < n) return io_fail(IoError::unexpected_eof());
    return {};
}

IoResult<std::size_t> File::read_at_most(void* buf, std::size_t n, std::uint64_t offset) {
    if (auto r = injected(FaultOp::Read); !r) return io_fail(r.error());
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < n) {
        // pread takes the offset explicitly, leaving the file position alone; the loop covers
        // short returns by reading from offset + done.
        ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::os(errno));
        }
        // End of file ends the loop, and the partial count is returned as success.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

IoResult<void> File::write_all(const void* buf, std::size_t n) {
    std::size_t keep = SIZE_MAX;
    int injected_errno = faults::check(FaultOp::Write, &keep);
    // A plan without keep fails outright before any byte is written.
    if (injected_errno && keep == SIZE_MAX) return io_fail(IoError::os(injected_errno));
    const auto* p = static_cast<const std::uint8_t*>(buf);
    // With a short-write plan, min(keep, n) bytes are written and then the planned errno is
    // reported. With keep 10: n 4 writes all 4 and then fails; n 100 writes 10 and then fails.
    std::size_t limit = injected_errno ? std::min(keep, n) : n;
    std::size_t done = 0;
    while (done < limit) {
        ssize_t put = ::write(fd_, p + done, limit - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::os(errno));
        }
        // A write that reports 0 bytes would otherwise loop forever.
        if (put == 0) return io_fail(IoError::write_zero());
        done += static_cast<std::size_t>(put);
    }
    if (injected_errno) return io_fail(IoError::os(injected_errno));
    return {};
}

IoResult<void> File::seek(std::uint64_t offset) {
    // Seeking is not routed through fault injection.
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_fail(IoError::os(errno));
    return {};
}

IoResult<std::uint64_t> File::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return io_fail(IoError::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<FileStat> File::stat() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return io_fail(IoError::os(errno));
    return to_file_stat(st);
}

IoResult<void> File::truncate(std::uint64_t length) {
    if (auto r = injected(FaultOp::Truncate); !r) return io_fail(r.error());
    for (;;) {
        // ftruncate leaves the file position where it was, so a later write at a position beyond
        // length leaves a gap.
        if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return io_fail(IoError::os(errno));
    }
}

void File::start_writeback(std::uint64_t offset, std::uint64_t n) {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

IoResult<void> File::data_sync() {
    if (auto r = injected(FaultOp::Sync); !r) return io_fail(r.error());
    for (;;) {
        // fdatasync may skip metadata that reading the data does not need, such as mtime. Both
        // syncs count as FaultOp::Sync.
        if (::fdatasync(fd_) == 0) return {};
        if (errno != EINTR) return io_fail(IoError::os(errno));
    }
}

IoResult<void> File::full_sync() {
    if (auto r = injected(FaultOp::Sync); !r) return io_fail(r.error());
    for (;;) {
        if (::fsync(fd_) == 0) return {};
        if (errno != EINTR) return io_fail(IoError::os(errno));
    }
}

IoResult<void> BufferedWriter::write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        // The buffer is flushed only when it is full and more data is waiting. With capacity 8192,
        // a 20000-byte write makes two file writes and leaves 3616 bytes buffered until flush().
        if (buf_.size() == cap_) {
            // A failed flush has already cleared the buffer (see flush), so those bytes are lost
            // and the rest of data is not taken.
            if (auto r = flush(); !r) return r;
        }
        std::size_t take = std::min(n, cap_ - buf_.size());
        buf_.insert(buf_.end(), p, p + take);
        p += take;
        n -= take;
    }
    return {};
}

IoResult<void> BufferedWriter::flush() {
    if (buf_.empty()) return {};
    auto r = file_.write_all(buf_.data(), buf_.size());
    // The buffer is cleared on failure too, so a retried flush does not write the same bytes
    // twice.
    buf_.clear();
    return r;
}

std::string join_path(const std::string& dir, const std::string& name) {
    // ("", "a") gives "a", ("d/", "a") gives "d/a", and ("d", "a") gives "d/a".
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

IoResult<void> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash, so "/a/b" yields the prefixes "/a" and
        // then "/a/b", and "a/b" yields "a" and then "a/b".
        std::size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        // EEXIST is tolerated for every prefix, even one that names a file; the stat after the
        // loop catches the case where the full path is not a directory.
        if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return io_fail(IoError::os(errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    if (!S_ISDIR(st.st_mode)) return io_fail(IoError::os(EEXIST));
    return {};
}

IoResult<bool> path_exists(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means some component is a file, so the path cannot exist. Other errors, such as
    // EACCES, are returned rather than read as absence.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return io_fail(IoError::os(errno));
}

IoResult<bool> is_directory(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return io_fail(IoError::os(errno));
}

IoResult<std::uint64_t> file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::uint64_t> file_size_or_zero(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    // Only ENOENT counts as missing here; unlike path_exists, ENOTDIR is an error.
    if (errno == ENOENT) return 0;
    return io_fail(IoError::os(errno));
}

IoResult<void> remove_file(const std::string& path) {
    if (auto r = injected(FaultOp::Remove); !r) return io_fail(r.error());
    if (::unlink(path.c_str()) != 0) return io_fail(IoError::os(errno));
    return {};
}

IoResult<void> rename_path(const std::string& from, const std::string& to) {
    if (auto r = injected(FaultOp::Rename); !r) return io_fail(r.error());
    if (::rename(from.c_str(), to.c_str()) != 0) return io_fail(IoError::os(errno));
    return {};
}

IoResult<void> rename_no_replace(const std::string& from, const std::string& to) {
    if (auto r = injected(FaultOp::Rename); !r) return io_fail(r.error());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL or ENOSYS means the flag or the call is not supported; any other error, EEXIST
    // included, is returned as is.
    if (errno != EINVAL && errno != ENOSYS) return io_fail(IoError::os(errno));
    // A file system without the no-replace rename: a hard link is just as
    // atomic and fails with EEXIST where `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) return io_fail(IoError::os(errno));
    // If this unlink fails, both names still refer to the file and the error is returned.
    if (::unlink(from.c_str()) != 0) return io_fail(IoError::os(errno));
    return {};
}

IoResult<void> sync_directory(const std::string& path) {
    if (auto r = injected(FaultOp::Sync); !r) return io_fail(r.error());
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(IoError::os(errno));
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return io_fail(IoError::os(err));
    return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return io_fail(IoError::os(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            int err = errno;
            ::closedir(d);
            if (err) return io_fail(IoError::os(err));
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

IoResult<std::vector<std::string>> list_dir_fd(int dir_fd) {
    std::vector<std::string> names;
    if (auto r = list_dir_fd(dir_fd, names); !r) return io_fail(r.error());
    return names;
}

IoResult<void> list_dir_fd(int dir_fd, std::vector<std::string>& names) {
    // Rewinding makes a reused descriptor list from its first entry each time.
    if (::lseek(dir_fd, 0, SEEK_SET) < 0) return io_fail(IoError::os(errno));
    std::size_t count = 0;
    // The alignment lets each record in the buffer be read as a dirent64.
    alignas(dirent64) char buf[16384];
    for (;;) {
        const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::os(errno));
        }
        if (n == 0) break;
        for (ssize_t pos = 0; pos < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + pos);
            // The offset advances by d_reclen before "." and ".." are skipped, so those entries
            // cannot stall the loop.
            pos += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            // Existing strings are overwritten in place, and names.resize(count) drops the extra
            // entries left from a longer earlier listing.
            if (count < names.size()) {
                names[count].assign(e->d_name);
            } else {
                names.emplace_back(e->d_name);
            }
            ++count;
        }
    }
    names.resize(count);
    return {};
}

IoResult<std::vector<std::uint8_t>> read_file(const std::string& path, std::uint64_t max_bytes) {
    auto f = File::open(path, OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto len = f->size();
    if (!len) return io_fail(len.error());
    if (*len > max_bytes) return io_fail(IoError::invalid_data("file " + path + " is too large"));
    // The length comes from fstat taken before reading. A file that grows meanwhile is read only
    // up to that length, and one that shrinks fails with unexpected EOF.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(*len));
    if (auto r = f->read_exact(data.data(), data.size()); !r) return io_fail(r.error());
    return data;
}


IoResult<FileStat> stat_path(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    return to_file_stat(st);
}

IoResult<FileStat> lstat_path(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    return to_file_stat(st);
}

IoResult<std::string> canonical_path(const std::string& path) {
    // With a null buffer, realpath allocates the result with malloc, so it is freed once copied
    // into the string.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return io_fail(IoError::os(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace qmr::io
