// An exclusive advisory lock over one engine directory, shared by every
// handle (in this process or another) that writes to it.
//
// The lock is flock(2) on a descriptor of the directory itself, so taking it
// creates no file and the directory's contents stay exactly what the stores
// wrote. flock locks belong to the open file description: two handles in
// one process exclude each other like two processes do. Holds nest: only the
// outermost takes and drops the lock, so an operation made of other locking
// operations keeps it throughout. A handle used in a process forked from
// the one that opened it takes a description of its own there first, so
// the two processes exclude each other too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qmr/core/io_error.h"

namespace qmr {

class DirectoryLock {
    struct State;

public:
    // Opens a descriptor of the existing directory; takes no lock yet.
    static IoResult<DirectoryLock> open(const std::string& dir);

    DirectoryLock(DirectoryLock&&) noexcept;
    DirectoryLock& operator=(DirectoryLock&&) noexcept;
    ~DirectoryLock();

    // One level of holding; the lock is dropped when the outermost Hold ends.
    class Hold {
    public:
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        // True for the Hold that took the lock (and will drop it).
        bool outermost() const { return outermost_; }

    private:
        friend class DirectoryLock;
        Hold(std::shared_ptr<State> state, bool outermost) : state_(std::move(state)), outermost_(outermost) {}
        // Shared, so a hold may outlive the handle it was taken from.
        std::shared_ptr<State> state_;
        bool outermost_;
    };

    // Waits until the lock is this handle's (EINTR retried) and returns a
    // hold on it; a nested call returns at once.
    IoResult<Hold> acquire();

    bool held() const;

    // Names the outermost hold held now, so that what a caller learnt of
    // the directory under it is trusted only while that hold lasts: another
    // handle may change anything in between two holds.
    class Ticket {
    public:
        Ticket() = default;
        // Whether the hold it names is still held, in the process that took
        // it. False for a ticket taken while nothing was held.
        bool current() const;

    private:
        friend class DirectoryLock;
        Ticket(std::shared_ptr<const State> state, std::uint64_t hold) : state_(std::move(state)), hold_(hold) {}
        std::shared_ptr<const State> state_;
        std::uint64_t hold_ = 0;
    };
    Ticket ticket() const;

    // The names in the directory (io::list_dir), read through the lock's own
    // descriptor. Callers serialise it with the handle's other calls.
    IoResult<std::vector<std::string>> list() const;
    // list into `names`, reusing its strings (see io::list_dir_fd).
    IoResult<void> list(std::vector<std::string>& names) const;

private:
    explicit DirectoryLock(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace qmr
