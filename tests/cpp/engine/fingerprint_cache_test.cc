// The fingerprint cache: unsized until given a capacity, least recently
// used first out, resized without losing the most recent entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "qmr/engine/fingerprint_cache.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

// One step of a scenario: "cap N", "put F P", "get F", "rel F"; `expect`
// is what a get returns.
struct Step {
    std::string op;
    // `a` is the capacity of a cap and the fingerprint of the other ops. `b` is the pack id that a
    // put stores.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Left empty, a get expects a miss.
    std::optional<PackId> expect = std::nullopt;
};

// In the least-recently-used case, capacity is 2 and a get of A after putting A and B makes B the
// oldest. Putting C then evicts B, so a get of B misses. In the shrinking case, A, B and C are put
// and A is read, so shrinking from 3 to 1 keeps only A.
TEST(FingerprintCache, Scenarios) {
    constexpr std::uint64_t A = 101, B = 102, C = 103;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // `size` is the entry count expected once every step has run.
        std::size_t size;
    } cases[] = {
        {"unsized ignores puts", {{"put", A, 1}, {"get", A}}, 0},
        {"least recently used goes first",
         {{"cap", 2}, {"put", A, 1}, {"put", B, 2}, {"get", A, 0, 1}, {"put", C, 3}, {"get", B}, {"get", A, 0, 1},
          {"get", C, 0, 3}},
         2},
        {"a put replaces the id and refreshes",
         {{"cap", 2}, {"put", A, 1}, {"put", B, 2}, {"put", A, 9}, {"put", C, 3}, {"get", A, 0, 9}, {"get", B}},
         2},
        {"shrinking keeps the most recent",
         {{"cap", 3}, {"put", A, 1}, {"put", B, 2}, {"put", C, 3}, {"get", A, 0, 1}, {"cap", 1}, {"get", B},
          {"get", C}, {"get", A, 0, 1}},
         1},
        {"growing keeps everything",
         {{"cap", 2}, {"put", A, 1}, {"put", B, 2}, {"cap", 5}, {"put", C, 3}, {"get", A, 0, 1}, {"get", B, 0, 2}},
         3},
        {"the same capacity changes nothing",
         {{"cap", 2}, {"put", A, 1}, {"put", B, 2}, {"cap", 2}, {"get", A, 0, 1}, {"get", B, 0, 2}},
         2},
        {"capacity 0 drops everything and unsizes",
         {{"cap", 2}, {"put", A, 1}, {"cap", 0}, {"get", A}, {"put", B, 2}, {"get", B}},
         0},
        {"release", {{"cap", 2}, {"put", A, 1}, {"rel", B}, {"rel", A}, {"get", A}, {"rel", A}}, 0},
        {"release when unsized", {{"rel", A}}, 0},
        {"pack ids are not checked", {{"cap", 1}, {"put", A, 0}, {"get", A, 0, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new cache, which is unsized, so the first case's put is
        // dropped.
        FingerprintCache cache;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            if (s.op == "cap") {
                cache.set_capacity(s.a);
            } else if (s.op == "put") {
                cache.put(s.a, s.b);
            } else if (s.op == "rel") {
                cache.release(s.a);
            } else {
                EXPECT_EQ(cache.get(s.a), s.expect);
            }
        }
        EXPECT_EQ(cache.size(), c.size);
    }
}

TEST(FingerprintCache, LivesInMemoryOnly) {
    test::TempDir dir;
    {
        Engine e = test::open_engine(dir.path());
        // A new engine's cache has capacity 0 until set_fingerprint_capacity sizes it.
        EXPECT_EQ(e.fingerprint_cache().capacity(), 0u);
        e.set_fingerprint_capacity(4);
        e.fingerprint_put(7, 70);
        EXPECT_EQ(e.fingerprint_get(7), PackId{70});
        // The engine moves (as into its shared holder) with its cache.
        Engine moved = std::move(e);
        EXPECT_EQ(moved.fingerprint_get(7), PackId{70});
        moved.fingerprint_release(7);
        EXPECT_EQ(moved.fingerprint_cache().size(), 0u);
        moved.fingerprint_put(8, 80);
    }
    // The reopened engine again starts at capacity 0 and misses fingerprint 8, so the cache never
    // reached the directory.
    Engine e = test::open_engine(dir.path());
    EXPECT_EQ(e.fingerprint_cache().capacity(), 0u);
    EXPECT_EQ(e.fingerprint_get(8), std::nullopt);
}

}  // namespace
}  // namespace qmr
