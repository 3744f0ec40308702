#include "qmr/engine/maintenance.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "qmr/core/clock.h"
#include "qmr/core/fatal.h"
#include "qmr/core/fork_held_mutexes.h"

namespace qmr {

struct MaintenanceHandle::Shared {
    Shared();
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    mutable std::mutex status_mutex;
    MaintenanceStatus status;
    // The stop flag, with a condition so that a stop ends the thread's
    // sleep at once instead of at the end of its slice.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop = false;
    std::atomic<bool> finished{false};
};

// A fork copies the mutexes as they are, held or not, but not the thread
// or the reader of the status that held one: both are listed so that a
// fork waits for them (a child's status() or stop(), run when it drops its
// engine, would otherwise wait forever). Neither is held while its holder
// waits for another lock.
MaintenanceHandle::Shared::Shared() {
    fork_held_mutexes::add(stop_mutex);
    fork_held_mutexes::add(status_mutex);
}

MaintenanceHandle::Shared::~Shared() {
    fork_held_mutexes::remove(status_mutex);
    fork_held_mutexes::remove(stop_mutex);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The thread wakes at least this often, and pauses this long before trying
// again an engine it found poisoned.
constexpr nanoseconds kSlice = std::chrono::seconds(1);

std::uint64_t wall_epoch_secs() { return now_unix_nanos_u128() / 1000000000u; }

nanoseconds remaining(nanoseconds interval, Clock::time_point since, Clock::time_point now) {
    const nanoseconds elapsed = now - since;
    return elapsed >= interval ? nanoseconds::zero() : interval - elapsed;
}

bool due(nanoseconds interval, Clock::time_point since) { return Clock::now() - since >= interval; }

// Sleeps for `d` at most; true when a stop was asked for.
bool sleep_unless_stopped(MaintenanceHandle::Shared& shared, nanoseconds d) {
    std::unique_lock lock(shared.stop_mutex);
    shared.stop_cv.wait_for(lock, d, [&] { return shared.stop; });
    return shared.stop;
}

// One sweep under the engine mutex: age, evict, fire. Nothing when the
// engine is poisoned; else the number of packs the eviction removed (0 when
// it failed).
std::optional<std::size_t> sweep(SharedEngine& shared_engine, float days_per_tick, float threshold) {
    auto guard = shared_engine.lock_engine();
    if (!guard) return std::nullopt;
    Engine& engine = **guard;
    // No sign test: a zero or negative tick ages nothing or moves ages back.
    engine.advance_days(days_per_tick);
    std::size_t evicted = 0;
    if (auto r = engine.evict_draft_packs(threshold, std::nullopt)) evicted = *r;
    (void)engine.fire_due_scheduled(WallInstant::from_unix_nanos(now_unix_nanos_u128()));
    return evicted;
}

enum class CompactionOutcome { Poisoned, Failed, Done };

CompactionOutcome compaction(SharedEngine& shared_engine, std::uint64_t& bytes_reclaimed) {
    auto guard = shared_engine.lock_engine();
    if (!guard) return CompactionOutcome::Poisoned;
    auto report = (*guard)->compact();
    if (!report) return CompactionOutcome::Failed;
    bytes_reclaimed = report->bytes_reclaimed;
    return CompactionOutcome::Done;
}

void maintenance_loop(const MaintenanceConfig& config, SharedEngine& engine, MaintenanceHandle::Shared& shared) {
    Clock::time_point last_sweep = Clock::now();
    Clock::time_point last_compaction = last_sweep;
    const float days_per_tick = config.hours_per_tick / 24.0f;
    bool found_poisoned = false;
    while (true) {
        const Clock::time_point now = Clock::now();
        nanoseconds nap = std::min({remaining(config.sweep_interval, last_sweep, now),
                                    remaining(config.compaction_interval, last_compaction, now), kSlice});
        // A poisoned engine stays poisoned: no point in spinning on it.
        if (found_poisoned) nap = kSlice;
        if (sleep_unless_stopped(shared, nap)) return;
        found_poisoned = false;

        if (due(config.sweep_interval, last_sweep)) {
            const std::optional<std::size_t> evicted = sweep(engine, days_per_tick, config.eviction_threshold);
            if (evicted) {
                const std::uint64_t at = wall_epoch_secs();
                {
                    const std::lock_guard lock(shared.status_mutex);
                    ++shared.status.sweep_count;
                    shared.status.total_packs_evicted += *evicted;
                    shared.status.last_sweep_epoch_secs = at;
                }
                last_sweep = Clock::now();
            } else {
                found_poisoned = true;
            }
        }
        if (due(config.compaction_interval, last_compaction)) {
            std::uint64_t reclaimed = 0;
            switch (compaction(engine, reclaimed)) {
                case CompactionOutcome::Poisoned:
                    found_poisoned = true;
                    break;
                case CompactionOutcome::Failed:
                    last_compaction = Clock::now();
                    break;
                case CompactionOutcome::Done: {
                    const std::uint64_t at = wall_epoch_secs();
                    {
                        const std::lock_guard lock(shared.status_mutex);
                        ++shared.status.compaction_count;
                        shared.status.total_bytes_reclaimed += reclaimed;
                        shared.status.last_compaction_epoch_secs = at;
                    }
                    last_compaction = Clock::now();
                    break;
                }
            }
        }
    }
}

}  // namespace

MaintenanceHandle::MaintenanceHandle(MaintenanceConfig config)
    : config_(config), shared_(std::make_shared<Shared>()) {}

MaintenanceHandle::~MaintenanceHandle() { stop(); }

void MaintenanceHandle::forget_parents_thread() {
    if (!thread_.joinable() || spawned_in_ == ::getpid()) return;
    // The std::thread is moved out of the way and never destroyed: joining
    // or detaching a thread of the parent is not defined in the child.
    [[maybe_unused]] auto* parents = new std::thread(std::move(thread_));
}

void MaintenanceHandle::spawn(std::shared_ptr<SharedEngine> engine) {
    forget_parents_thread();
    if (!config_.enabled || thread_.joinable()) return;
    shared_->finished.store(false, std::memory_order_release);
    try {
        thread_ = std::thread([config = config_, engine = std::move(engine), shared = shared_]() mutable {
            try {
                maintenance_loop(config, *engine, *shared);
            } catch (...) {
                // A fatal check inside a step: the engine is poisoned by its
                // guard; the thread ends and stop() joins it.
            }
            engine.reset();  // may release the engine, before the handle sees the end
            shared->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        throw FatalCheck("failed to spawn maintenance thread");
    }
    spawned_in_ = ::getpid();
    // Named from here, so the name is in place once spawn returns.
    ::pthread_setname_np(thread_.native_handle(), "qmr-maintenance");
}

void MaintenanceHandle::stop() {
    forget_parents_thread();
    {
        const std::lock_guard lock(shared_->stop_mutex);
        shared_->stop = true;
    }
    shared_->stop_cv.notify_all();
    if (thread_.joinable()) thread_.join();
    const std::lock_guard lock(shared_->stop_mutex);
    shared_->stop = false;
}

MaintenanceStatus MaintenanceHandle::status() const {
    const std::lock_guard lock(shared_->status_mutex);
    return shared_->status;
}

bool MaintenanceHandle::thread_finished() const {
    return has_thread() && shared_->finished.load(std::memory_order_acquire);
}

}  // namespace qmr
