// One engine shared by several threads: the engine behind a mutex with a
// poisoned flag.
//
// Every engine call takes the mutex for its whole duration through
// lock_engine(). A call that leaves through an exception while holding it (a
// FatalCheck, or anything else that interrupts an operation half-way)
// poisons the engine for good: its state can no longer be trusted, so every
// later lock_engine() fails with "engine lock poisoned". Holders of the
// shared reference (the Python binding, the maintenance thread) keep it
// alive; nothing here knows about either.
//
// fork copies only the calling thread, so a mutex another thread held at
// that moment would stay locked in the child for good. Every live
// SharedEngine's mutex is therefore listed in fork_held_mutexes: a fork
// waits for the operations in flight to end. Callers must not fork while
// they hold an engine's lock themselves, nor make an operation under one
// engine's lock wait for another engine's lock.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>

#include "qmr/engine/engine.h"

namespace qmr {

// What lock_engine() reports for a poisoned engine.
struct EngineLockPoisoned {
    static constexpr const char* kMessage = "engine lock poisoned";
    const char* message() const { return kMessage; }
};

class SharedEngine {
public:
    // Exclusive access to the engine while it lives. Leaving its scope
    // through an exception poisons the engine.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        Engine& operator*() const { return owner_->engine_; }
        Engine* operator->() const { return &owner_->engine_; }

    private:
        friend class SharedEngine;
        Guard(SharedEngine& owner, std::unique_lock<std::mutex> lock);

        SharedEngine* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    explicit SharedEngine(Engine engine);
    ~SharedEngine();
    static std::shared_ptr<SharedEngine> make(Engine engine) {
        return std::make_shared<SharedEngine>(std::move(engine));
    }

    SharedEngine(const SharedEngine&) = delete;
    SharedEngine& operator=(const SharedEngine&) = delete;

    // Waits for the mutex; fails at once (releasing it) when poisoned.
    std::expected<Guard, EngineLockPoisoned> lock_engine();

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Engine engine_;
};

}  // namespace qmr
