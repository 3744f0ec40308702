#include "qmr/storage/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "qmr/storage/file.h"

namespace qmr {

struct DirectoryLock::State {
    int fd = -1;
    int depth = 0;

    ~State() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor drops any lock
    }
};

DirectoryLock::DirectoryLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
DirectoryLock::DirectoryLock(DirectoryLock&&) noexcept = default;
DirectoryLock& DirectoryLock::operator=(DirectoryLock&&) noexcept = default;
DirectoryLock::~DirectoryLock() = default;

IoResult<DirectoryLock> DirectoryLock::open(const std::string& dir) {
    auto state = std::make_shared<State>();
    do {
        state->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (state->fd < 0 && errno == EINTR);
    if (state->fd < 0) return io_fail(IoError::os(errno));
    return DirectoryLock(std::move(state));
}

IoResult<DirectoryLock::Hold> DirectoryLock::acquire() {
    const bool outermost = state_->depth == 0;
    if (outermost) {
        while (::flock(state_->fd, LOCK_EX) != 0) {
            if (errno != EINTR) return io_fail(IoError::os(errno));
        }
    }
    ++state_->depth;
    return Hold(state_, outermost);
}

bool DirectoryLock::held() const { return state_ && state_->depth > 0; }

IoResult<std::vector<std::string>> DirectoryLock::list() const { return io::list_dir_fd(state_->fd); }

DirectoryLock::Hold::~Hold() {
    if (!state_) return;
    if (--state_->depth == 0) (void)::flock(state_->fd, LOCK_UN);
}

}  // namespace qmr
