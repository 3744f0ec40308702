#include "qmr/engine/shared_engine.h"

#include <exception>
#include <mutex>
#include <utility>

#include "qmr/core/fork_held_mutexes.h"

namespace qmr {

SharedEngine::SharedEngine(Engine engine) : engine_(std::move(engine)) { fork_held_mutexes::add(mutex_); }

SharedEngine::~SharedEngine() { fork_held_mutexes::remove(mutex_); }

SharedEngine::Guard::Guard(SharedEngine& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

SharedEngine::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_lock_(other.exceptions_at_lock_) {}

SharedEngine::Guard::~Guard() {
    if (owner_ == nullptr) return;
    // More exceptions in flight than when the lock was taken: the call
    // holding it is being unwound, and the engine may be half-changed.
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true, std::memory_order_release);
}

std::expected<SharedEngine::Guard, EngineLockPoisoned> SharedEngine::lock_engine() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(EngineLockPoisoned{});
    return Guard(*this, std::move(lock));
}

}  // namespace qmr
