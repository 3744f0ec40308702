#include "qmr/core/lru_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qmr {
namespace {

std::vector<int> keys_recent_first(const LruCache<int, std::string>& c) {
    std::vector<int> out;
    c.for_each_recent_first([&](int k, const std::string&) { out.push_back(k); });
    return out;
}

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
    LruCache<int, std::string> c(2);
    c.put(1, "a");
    c.put(2, "b");
    ASSERT_NE(c.get(1), nullptr);  // 1 is now the most recent
    c.put(3, "c");                 // evicts 2
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(*c.get(1), "a");
    EXPECT_EQ(*c.get(3), "c");
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(keys_recent_first(c), (std::vector<int>{3, 1}));

    // Replacing a held key keeps the size and refreshes it.
    c.put(1, "a2");
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(keys_recent_first(c), (std::vector<int>{1, 3}));
    EXPECT_EQ(*c.get(1), "a2");

    // contains does not touch the order.
    EXPECT_TRUE(c.contains(3));
    EXPECT_EQ(keys_recent_first(c), (std::vector<int>{1, 3}));

    EXPECT_TRUE(c.remove(1));
    EXPECT_FALSE(c.remove(1));
    EXPECT_EQ(c.size(), 1u);
    c.put(4, "d");
    c.put(5, "e");  // evicts 3
    EXPECT_EQ(keys_recent_first(c), (std::vector<int>{5, 4}));
}

TEST(LruCache, CapacityChangesAndExtremes) {
    LruCache<int, std::string> zero(0);
    zero.put(1, "a");
    EXPECT_TRUE(zero.empty());
    EXPECT_EQ(zero.get(1), nullptr);

    // The largest capacity reserves nothing.
    LruCache<std::uint64_t, int> huge(std::numeric_limits<std::size_t>::max());
    for (std::uint64_t i = 0; i < 100; ++i) huge.put(i, static_cast<int>(i));
    EXPECT_EQ(huge.size(), 100u);
    EXPECT_EQ(*huge.get(0), 0);

    LruCache<int, std::string> c(4);
    for (int i = 1; i <= 4; ++i) c.put(i, std::to_string(i));
    c.get(1);
    c.set_capacity(2);  // drops 2 and 3, the least recent
    EXPECT_EQ(keys_recent_first(c), (std::vector<int>{1, 4}));
    c.set_capacity(10);  // growing keeps everything
    EXPECT_EQ(c.size(), 2u);
    c.clear();
    EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace qmr
