// The borrow state of a Python object shared by several threads: calls
// borrow it shared for their whole run, a few (the maintenance controls)
// exclusively. It is only read or changed with the interpreter lock held, so
// a plain counter suffices; a method that releases the lock keeps its borrow.
#pragma once

#include "frame/errors.h"

namespace qmr::py {

class BorrowState {
public:
    bool free() const { return count_ == 0; }

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    static constexpr long kExclusive = -1;
    long count_ = 0;  // n > 0: shared by n calls; kExclusive: exclusive
};

// Held from the receiver check to the end of a call.
class SharedBorrow {
public:
    // RuntimeError "Already mutably borrowed" while an exclusive borrow runs.
    explicit SharedBorrow(BorrowState& state) : state_(state) {
        if (state_.count_ == BorrowState::kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++state_.count_;
    }
    ~SharedBorrow() { --state_.count_; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowState& state_;
};

class ExclusiveBorrow {
public:
    // RuntimeError "Already borrowed" while any other borrow runs.
    explicit ExclusiveBorrow(BorrowState& state) : state_(state) {
        if (state_.count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
        state_.count_ = BorrowState::kExclusive;
    }
    ~ExclusiveBorrow() { state_.count_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowState& state_;
};

}  // namespace qmr::py
