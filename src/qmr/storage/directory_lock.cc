#include "qmr/storage/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "qmr/core/process_id.h"
#include "qmr/storage/file.h"

namespace qmr {

struct DirectoryLock::State {
    int fd = -1;
    int depth = 0;
    // The process fd was opened in. A process forked from it inherits fd
    // with the same open file description, and so the same flock lock (and
    // read position): as it is, a lock the child takes would not exclude
    // the parent, nor the parent's the child.
    pid_t pid = 0;
    // Outermost holds taken so far through this state, the current one
    // included: it names the current hold (see Ticket).
    std::uint64_t holds = 0;

    ~State() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor drops any lock
    }

    // Gives a forked child a description of its own, holding nothing.
    IoResult<void> own_description() {
        int own = -1;
        do {
            own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (own < 0 && errno == EINTR);
        if (own < 0) return io_fail(IoError::os(errno));
        ::close(fd);  // the parent's description and lock stay the parent's
        fd = own;
        depth = 0;
        pid = current_process_id();
        return {};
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
    state->pid = current_process_id();
    return DirectoryLock(std::move(state));
}

IoResult<DirectoryLock::Hold> DirectoryLock::acquire() {
    if (state_->pid != current_process_id()) {
        if (auto r = state_->own_description(); !r) return io_fail(r.error());
    }
    const bool outermost = state_->depth == 0;
    if (outermost) {
        while (::flock(state_->fd, LOCK_EX) != 0) {
            if (errno != EINTR) return io_fail(IoError::os(errno));
        }
        ++state_->holds;
    }
    ++state_->depth;
    return Hold(state_, outermost);
}

bool DirectoryLock::held() const { return state_ && state_->depth > 0; }

DirectoryLock::Ticket DirectoryLock::ticket() const {
    if (!held()) return {};
    return Ticket(state_, state_->holds);
}

bool DirectoryLock::Ticket::current() const {
    // A forked child inherits the parent's hold count and depth, not the lock.
    return state_ && state_->depth > 0 && state_->holds == hold_ && state_->pid == current_process_id();
}

IoResult<std::vector<std::string>> DirectoryLock::list() const { return io::list_dir_fd(state_->fd); }

IoResult<void> DirectoryLock::list(std::vector<std::string>& names) const {
    return io::list_dir_fd(state_->fd, names);
}

DirectoryLock::Hold::~Hold() {
    if (!state_) return;
    if (--state_->depth == 0) (void)::flock(state_->fd, LOCK_UN);
}

}  // namespace qmr
