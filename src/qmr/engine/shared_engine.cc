#include "qmr/engine/shared_engine.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "qmr/core/fatal.h"

namespace qmr {

// The live engines, and the handlers that keep their mutexes usable in a
// forked child. The list's own mutex is held from prepare() to the
// release in parent or child, so no engine comes or goes meanwhile.
struct ForkHandlers {
    std::mutex mutex;
    std::vector<SharedEngine*> engines;

    // Never destroyed: a fork during exit still finds it.
    static ForkHandlers& get() {
        static ForkHandlers* const handlers = [] {
            auto* made = new ForkHandlers;
            fatal_check(::pthread_atfork(&prepare, &release, &release) == 0, "failed to install fork handlers");
            return made;
        }();
        return *handlers;
    }

    static void prepare() {
        ForkHandlers& h = get();
        h.mutex.lock();
        for (SharedEngine* e : h.engines) e->mutex_.lock();
    }

    // In the child too: the forking thread, the child's only one, took
    // every mutex in prepare().
    static void release() {
        ForkHandlers& h = get();
        for (SharedEngine* e : h.engines) e->mutex_.unlock();
        h.mutex.unlock();
    }
};

SharedEngine::SharedEngine(Engine engine) : engine_(std::move(engine)) {
    ForkHandlers& h = ForkHandlers::get();
    const std::lock_guard lock(h.mutex);
    h.engines.push_back(this);
}

SharedEngine::~SharedEngine() {
    ForkHandlers& h = ForkHandlers::get();
    const std::lock_guard lock(h.mutex);
    h.engines.erase(std::find(h.engines.begin(), h.engines.end(), this));
}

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
