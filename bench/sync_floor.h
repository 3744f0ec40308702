// The floor the file system sets under a durable write: appends to one
// growing file, each one write of the given size and one fdatasync.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qmr::bench {

class SyncFloor {
public:
    explicit SyncFloor(const std::string& dir) : path_(dir + "/floor.bin") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) std::abort();
    }
    ~SyncFloor() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    SyncFloor(const SyncFloor&) = delete;
    SyncFloor& operator=(const SyncFloor&) = delete;

    // Seconds one append of `bytes` plus its fdatasync took.
    double append_seconds(std::size_t bytes) {
        buf_.resize(bytes, 'x');
        const auto start = std::chrono::steady_clock::now();
        if (::write(fd_, buf_.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        if (::fdatasync(fd_) != 0) std::abort();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::string path_;
    int fd_;
    std::vector<char> buf_;
};

}  // namespace qmr::bench
