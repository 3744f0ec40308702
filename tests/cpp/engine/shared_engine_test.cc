#include "qmr/engine/shared_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_test_util.h"
#include "qmr/core/fatal.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::pack_request;

std::shared_ptr<SharedEngine> shared_engine(const std::string& dir) {
    return SharedEngine::make(test::open_engine(dir));
}

TEST(SharedEngine, ErrorValuesLeaveTheLockUsable) {
    test::TempDir dir;
    auto shared = shared_engine(dir.path());
    {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        EXPECT_FALSE((*guard)->load_pack_by_id(9));
        EXPECT_TRUE((**guard).mem_write_pack(pack_request(1, axis_key(0))));
    }
    EXPECT_FALSE(shared->is_poisoned());
    auto again = shared->lock_engine();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->pack_count(), 1u);
}

TEST(SharedEngine, AFatalCheckWhileLockedPoisonsForGood) {
    test::TempDir dir;
    auto shared = shared_engine(dir.path());
    try {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        fatal_check(false, "duplicate cell id in the graph index");
        FAIL() << "no stop";
    } catch (const FatalCheck& stop) {
        EXPECT_STREQ(stop.what(), "duplicate cell id in the graph index");
    }
    EXPECT_TRUE(shared->is_poisoned());
    for (int i = 0; i < 2; ++i) {
        auto refused = shared->lock_engine();
        ASSERT_FALSE(refused);
        EXPECT_STREQ(refused.error().message(), "engine lock poisoned");
    }
}

TEST(SharedEngine, AnExceptionCaughtBeforeTheLockWasTakenDoesNotPoison) {
    test::TempDir dir;
    auto shared = shared_engine(dir.path());
    try {
        throw FatalCheck("outside");
    } catch (const FatalCheck&) {
        // Locking while an exception is being handled is an ordinary call.
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
    }
    EXPECT_FALSE(shared->is_poisoned());
}

TEST(SharedEngine, ConcurrentCallersAreSerialised) {
    test::TempDir dir;
    auto shared = shared_engine(dir.path());
    constexpr int kThreads = 4, kWrites = 25;
    const auto all = test::ids_from_locked_threads(shared, kThreads, kWrites, [](Engine& e, int t, int i) {
        auto id = e.mem_write_pack(pack_request(static_cast<OwnerId>(t), axis_key(static_cast<std::size_t>(i))));
        EXPECT_TRUE(id);
        EXPECT_TRUE(e.mem_read_pack(axis_key(static_cast<std::size_t>(i)), 3, std::nullopt));
        return id ? *id : PackId{0};
    });
    EXPECT_EQ(all.size(), std::size_t{kThreads * kWrites});
    auto guard = shared->lock_engine();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->pack_count(), std::size_t{kThreads * kWrites});
}

// Set by a fork handler of the test's own, which runs before the engine's:
// a fork has begun.
std::atomic<bool> g_fork_begun{false};

// A fork while another thread is inside an engine operation waits for that
// operation to end: the child sees its result and can take the lock, where
// a copy of the held mutex would leave every call of the child waiting.
TEST(SharedEngine, AForkWaitsForTheOperationInFlight) {
    test::TempDir dir;
    auto shared = shared_engine(dir.path());
    {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        ASSERT_TRUE((*guard)->mem_write_pack(pack_request(1, axis_key(0))));
    }
    // Prepare handlers run newest first, so this one runs before the one
    // the engine installed.
    static const int installed = ::pthread_atfork([] { g_fork_begun.store(true); }, nullptr, nullptr);
    ASSERT_EQ(installed, 0);
    g_fork_begun.store(false);

    std::atomic<bool> held{false};
    std::thread holder([&] {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        held.store(true);
        while (!g_fork_begun.load()) std::this_thread::yield();
        // The operation goes on for a while after the fork has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE((*guard)->mem_write_pack(pack_request(1, axis_key(1))));
    });
    while (!held.load()) std::this_thread::yield();
    // The child's verdict travels through a pipe: a sanitizer may change its
    // exit status over the thread it lost in the fork.
    int verdict_pipe[2];
    ASSERT_EQ(::pipe(verdict_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(verdict_pipe[0]);
        ::alarm(30);  // a child left waiting for the lock ends by the signal
        auto guard = shared->lock_engine();
        const char verdict = !guard ? 'p' : (*guard)->pack_count() == 2 ? 'y' : 'n';
        (void)!::write(verdict_pipe[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(verdict_pipe[1]);
    ASSERT_GT(child, 0);
    holder.join();
    char verdict = 0;
    EXPECT_EQ(::read(verdict_pipe[0], &verdict, 1), 1) << "the child could not take the lock";
    EXPECT_EQ(verdict, 'y');
    ::close(verdict_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto guard = shared->lock_engine();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->pack_count(), 2u);
}

}  // namespace
}  // namespace qmr
