// The borrow state of a Python object shared by several threads: calls
// borrow it shared for their whole run, a few (the maintenance controls)
// exclusively. It is only read or changed with the interpreter lock held, so
// a plain counter suffices; a method that releases the lock keeps its borrow.
//
// fork copies only the calling thread: the borrows other threads held at
// that moment would never end in the child, which could then never borrow
// exclusively again. Each state therefore notes the fork generation its
// count belongs to, and a forked child starts counting afresh.
#pragma once

#include <cstdint>

#include "frame/errors.h"

namespace qmr::py {

// Rises by one in every child forked from this process or its children.
std::uint64_t fork_generation();

class BorrowState {
public:
    bool free() const { return count_ == 0 || generation_ != fork_generation(); }

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    static constexpr long kExclusive = -1;

    // In a forked child, drops the borrows counted before the fork.
    void adopt_generation() {
        const std::uint64_t now = fork_generation();
        if (generation_ == now) return;
        generation_ = now;
        count_ = 0;
    }

    long count_ = 0;  // n > 0: shared by n calls; kExclusive: exclusive
    std::uint64_t generation_ = fork_generation();
};

// Held from the receiver check to the end of a call.
class SharedBorrow {
public:
    // RuntimeError "Already mutably borrowed" while an exclusive borrow runs.
    explicit SharedBorrow(BorrowState& state) : state_(state) {
        state_.adopt_generation();
        if (state_.count_ == BorrowState::kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++state_.count_;
        generation_ = state_.generation_;
    }
    // A borrow the count no longer holds (taken before a fork, ending in
    // the child after it counted afresh) leaves the count alone.
    ~SharedBorrow() {
        if (state_.generation_ == generation_) --state_.count_;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowState& state_;
    std::uint64_t generation_ = 0;
};

class ExclusiveBorrow {
public:
    // RuntimeError "Already borrowed" while any other borrow runs.
    explicit ExclusiveBorrow(BorrowState& state) : state_(state) {
        state_.adopt_generation();
        if (state_.count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
        state_.count_ = BorrowState::kExclusive;
        generation_ = state_.generation_;
    }
    ~ExclusiveBorrow() {
        if (state_.generation_ == generation_) state_.count_ = 0;
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowState& state_;
    std::uint64_t generation_ = 0;
};

}  // namespace qmr::py
