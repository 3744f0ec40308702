// The maintenance thread. Intervals are short and every wait polls the
// counters with a generous deadline, so the tests do not depend on timing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/engine_test_util.h"
#include "qmr/core/fatal.h"
#include "qmr/engine/maintenance.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_request;
using test::write_pack;

// Waits until `done` holds, for 30 s at most.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Threads of this process named "qmr-maintenance". A joined thread may
// still be listed for a moment: the kernel wakes the joiner before it
// drops the thread's task entry; see no_maintenance_thread_left().
int maintenance_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "qmr-maintenance") ++n;
    }
    return n;
}

bool no_maintenance_thread_left() {
    return eventually([] { return maintenance_threads() == 0; });
}

MaintenanceConfig quick(std::chrono::nanoseconds sweep, std::chrono::nanoseconds compaction = 3600s) {
    MaintenanceConfig c;
    c.sweep_interval = sweep;
    c.compaction_interval = compaction;
    return c;
}

class Maintenance : public ::testing::Test {
protected:
    std::shared_ptr<SharedEngine> make_engine(std::optional<std::uint64_t> segment_size = std::nullopt) {
        return SharedEngine::make(open_engine(dir_.path(), segment_size));
    }
    test::TempDir dir_;
};

TEST_F(Maintenance, DisabledHandleStartsNothing) {
    MaintenanceConfig config = quick(1ms);
    config.enabled = false;
    MaintenanceHandle handle(config);
    handle.spawn(make_engine());
    EXPECT_FALSE(handle.has_thread());
    EXPECT_FALSE(handle.running());
    EXPECT_EQ(maintenance_threads(), 0);
    EXPECT_EQ(handle.status(), MaintenanceStatus{});
    handle.stop();  // nothing to stop
}

TEST_F(Maintenance, SweepsOnTheSweepIntervalOnlyAndStopsPromptly) {
    auto engine = make_engine();
    MaintenanceHandle handle(quick(5ms));
    handle.spawn(engine);
    handle.spawn(engine);  // a thread is attached: no second one
    EXPECT_EQ(maintenance_threads(), 1);
    EXPECT_TRUE(handle.running());
    ASSERT_TRUE(eventually([&] { return handle.status().sweep_count >= 2; }));

    const auto started = std::chrono::steady_clock::now();
    handle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the sleep ends at once
    EXPECT_FALSE(handle.has_thread());
    EXPECT_FALSE(handle.running());
    EXPECT_TRUE(no_maintenance_thread_left());

    // The counts of the run stay readable after the stop.
    const MaintenanceStatus s = handle.status();
    EXPECT_GE(s.sweep_count, 2u);
    EXPECT_EQ(s.compaction_count, 0u);
    EXPECT_TRUE(s.last_sweep_epoch_secs.has_value());
    EXPECT_FALSE(s.last_compaction_epoch_secs.has_value());
    handle.stop();  // a second stop is harmless
}

TEST_F(Maintenance, SweepEvictsWeakDraftsAndFiresScheduledActions) {
    auto engine = make_engine();
    PackId weak = 0;
    PackId scheduled_victim = 0;
    PackId strong = 0;
    {
        auto guard = engine->lock_engine();
        ASSERT_TRUE(guard);
        weak = write_pack(**guard, pack_request(1, axis_key(0), {}, 0.0f));                  // 5: evicted
        scheduled_victim = write_pack(**guard, pack_request(2, axis_key(1), {}, 20.0f));     // 25
        strong = write_pack(**guard, pack_request(1, axis_key(2), {}, 80.0f));
        // Due before the start: fired by the first sweep, not at start.
        ASSERT_TRUE((*guard)->schedule_evict_draft(WallInstant{1, 0}, 2, 50.0f));
    }
    MaintenanceConfig config = quick(5ms);
    config.hours_per_tick = 24.0f;
    MaintenanceHandle handle(config);
    handle.spawn(engine);
    ASSERT_TRUE(eventually([&] { return handle.status().sweep_count >= 1; }));
    handle.stop();

    const MaintenanceStatus s = handle.status();
    EXPECT_EQ(s.total_packs_evicted, 1u);  // the scheduled eviction is not counted
    auto guard = engine->lock_engine();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->pack_lookup(weak), nullptr);
    EXPECT_EQ((*guard)->pack_lookup(scheduled_victim), nullptr);
    EXPECT_TRUE((*guard)->list_scheduled().empty());
    // Every sweep aged each entry by one whole day.
    const GovernanceEntry& entry = (*guard)->governance().at((*guard)->pack_lookup(strong)->front());
    EXPECT_FLOAT_EQ(entry.age_days, static_cast<float>(s.sweep_count));
}

TEST_F(Maintenance, CompactsOnTheCompactionInterval) {
    auto engine = make_engine(1);  // a segment per pack
    {
        auto guard = engine->lock_engine();
        ASSERT_TRUE(guard);
        const PackId gone = write_pack(**guard, pack_request(1, axis_key(0), {layer(0)}, 90.0f));
        write_pack(**guard, pack_request(1, axis_key(1), {layer(0)}, 90.0f));
        ASSERT_TRUE((*guard)->delete_pack(gone));
    }
    MaintenanceHandle handle(quick(3600s, 5ms));
    handle.spawn(engine);
    ASSERT_TRUE(eventually([&] { return handle.status().compaction_count >= 2; }));
    handle.stop();
    const MaintenanceStatus s = handle.status();
    EXPECT_EQ(s.sweep_count, 0u);
    EXPECT_GT(s.total_bytes_reclaimed, 0u);
    EXPECT_TRUE(s.last_compaction_epoch_secs.has_value());
    EXPECT_FALSE(s.last_sweep_epoch_secs.has_value());
}

TEST_F(Maintenance, StatusNeverWaitsForTheEngine) {
    auto engine = make_engine();
    MaintenanceHandle handle(quick(1ms, 1ms));
    handle.spawn(engine);
    ASSERT_TRUE(eventually([&] { return handle.status().sweep_count >= 1; }));
    {
        // While a caller holds the engine, the thread waits for it, and the
        // counters stay readable.
        auto guard = engine->lock_engine();
        ASSERT_TRUE(guard);
        const MaintenanceStatus held = handle.status();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(handle.status().sweep_count, held.sweep_count);
    }
    handle.stop();
}

TEST_F(Maintenance, PoisonedEngineIsLeftAloneAndTheThreadStillStops) {
    auto engine = make_engine();
    try {
        auto guard = engine->lock_engine();
        ASSERT_TRUE(guard);
        throw FatalCheck("test stop");
    } catch (const FatalCheck&) {
    }
    ASSERT_TRUE(engine->is_poisoned());
    MaintenanceHandle handle(quick(0ns, 0ns));
    handle.spawn(engine);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(handle.running());
    handle.stop();
    EXPECT_EQ(handle.status(), MaintenanceStatus{});
}

TEST_F(Maintenance, TheThreadKeepsTheEngineAliveAndReleasesItAtTheEnd) {
    auto engine = make_engine();
    std::weak_ptr<SharedEngine> watch = engine;
    MaintenanceHandle handle(quick(1ms));
    handle.spawn(std::move(engine));
    ASSERT_TRUE(eventually([&] { return handle.status().sweep_count >= 2; }));
    EXPECT_FALSE(watch.expired());
    handle.stop();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Maintenance, ReleasingTheHandleStopsTheThread) {
    auto engine = make_engine();
    {
        MaintenanceHandle handle(quick(1ms));
        handle.spawn(engine);
        ASSERT_EQ(maintenance_threads(), 1);
    }
    EXPECT_TRUE(no_maintenance_thread_left());
    EXPECT_EQ(engine.use_count(), 1);
}


// A fork copies the handle's mutexes as they are at that moment, held or
// not, but none of the threads that hold them: the child's status() and
// stop() must not wait for a holder it does not have. One thread reads the
// status without pause and the maintenance thread runs its steps without
// pause, so most forks land while one of them holds a mutex.
TEST_F(Maintenance, AForkedChildCanReadAndStopTheHandle) {
    MaintenanceHandle handle(quick(0ns, 0ns));
    handle.spawn(make_engine());
    std::jthread reader([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) (void)handle.status();
    });
    bool stuck = false;
    for (int i = 0; i < 30 && !stuck; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(5);  // a child left waiting for a mutex ends by the signal
            (void)handle.status();
            handle.stop();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        stuck = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    reader.request_stop();
    reader.join();
    EXPECT_FALSE(stuck) << "a child was left waiting for a mutex held at the fork";
    handle.stop();
}

}  // namespace
}  // namespace qmr
