// Background maintenance: one thread, named "qmr-maintenance", that ages
// governance, evicts weak Draft packs and fires due scheduled actions at a
// sweep interval, and compacts the segments at a compaction interval.
//
// The thread holds its own reference to the shared engine, so the engine
// lives at least as long as the thread. It takes the engine mutex for one
// sweep or one compaction at a time and keeps its counters under a second,
// small mutex that is never held together with the engine mutex (by the
// thread or by status()), so the two cannot deadlock. Errors inside the
// thread are dropped; the counters say what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include "qmr/engine/shared_engine.h"

namespace qmr {

struct MaintenanceConfig {
    std::chrono::nanoseconds sweep_interval = std::chrono::seconds(3600);
    std::chrono::nanoseconds compaction_interval = std::chrono::seconds(21600);
    float eviction_threshold = 15.0f;  // Draft packs below it are evicted
    float hours_per_tick = 1.0f;       // governance hours one sweep adds
    bool enabled = true;               // spawn() starts a thread only when set
};

struct MaintenanceStatus {
    std::optional<std::uint64_t> last_sweep_epoch_secs;
    std::optional<std::uint64_t> last_compaction_epoch_secs;
    std::uint64_t sweep_count = 0;
    std::uint64_t compaction_count = 0;         // successful compactions
    std::uint64_t total_packs_evicted = 0;      // by the sweeps' own evictions
    std::uint64_t total_bytes_reclaimed = 0;    // by successful compactions

    bool operator==(const MaintenanceStatus&) const = default;
};

class MaintenanceHandle {
public:
    explicit MaintenanceHandle(MaintenanceConfig config);
    // Stops and joins a running thread.
    ~MaintenanceHandle();
    MaintenanceHandle(const MaintenanceHandle&) = delete;
    MaintenanceHandle& operator=(const MaintenanceHandle&) = delete;

    // Starts the thread over `engine`, unless the configuration is disabled
    // or a thread is attached already. A failure of the system to start it
    // throws FatalCheck "failed to spawn maintenance thread".
    void spawn(std::shared_ptr<SharedEngine> engine);
    // Sets the stop flag, waits for the thread to end (a thread that ended
    // on a fatal check is joined all the same), then clears the flag. The
    // wait lasts at most the step in progress: the thread's sleep ends at
    // once.
    void stop();
    // A copy of the counters; never waits for the engine.
    MaintenanceStatus status() const;

    // A process forked from the one that started the thread has none: fork
    // copies the calling thread only.
    bool has_thread() const { return thread_.joinable() && spawned_in_ == ::getpid(); }
    // Whether the attached thread has ended by itself.
    bool thread_finished() const;
    // Attached and not finished.
    bool running() const { return has_thread() && !thread_finished(); }
    const MaintenanceConfig& config() const { return config_; }

    // What the handle shares with its thread.
    struct Shared;

private:
    // In a forked child, lets go of the parent's thread without joining it.
    void forget_parents_thread();

    MaintenanceConfig config_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    pid_t spawned_in_ = 0;  // the process that started thread_
};

}  // namespace qmr
