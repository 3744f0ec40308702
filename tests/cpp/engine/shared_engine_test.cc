#include "qmr/engine/shared_engine.h"

#include <gtest/gtest.h>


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

}  // namespace
}  // namespace qmr
