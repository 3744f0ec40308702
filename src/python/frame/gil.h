// Releasing the interpreter lock around engine work. The lock is taken back
// when the scope ends, also when a C++ exception leaves it, so the entry
// point's catch-all always runs with the lock held. No Python object may be
// created, read or released inside the scope.
#pragma once

#include "frame/ref.h"

namespace qmr::py {

class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result.
template <class F>
decltype(auto) without_gil(F&& work) {
    GilReleased released;
    return work();
}

}  // namespace qmr::py
