#include "qmr/index/vamana/vamana_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qmr::vamana {
namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

Lists lists_of(const NeighbourTable& t, std::size_t n) {
    Lists out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(t.of(i).begin(), t.of(i).end());
    return out;
}

// A table laid out at one stride and then another keeps every list, short
// or longer than either row (first and last nodes included); lists then cut
// short read the same as lists assigned at that length, those kept on their
// own moving into their rows when they fit; and the rows read zero past
// their lists, as rows a table lays out do.
TEST(NeighbourTable, RestrideAndTruncateKeepTheLists) {
    std::mt19937 rng(3);
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{4, 9}, {9, 4}, {0, 5}, {5, 0}, {6, 6}}) {
        SCOPED_TRACE(testing::Message() << "stride " << from << " to " << to);
        constexpr std::size_t kNodes = 40;
        Lists want(kNodes);
        NeighbourTable t;
        t.relayout(from);
        for (std::size_t i = 0; i < kNodes; ++i) {
            t.add_node();
            want[i].resize(i % 13 == 0 ? 12 : rng() % 11);
            for (std::uint32_t& e : want[i]) e = 1 + rng() % 1000;
            t.assign(i, want[i]);
        }
        t.restride(to);
        ASSERT_EQ(t.stride(), to);
        EXPECT_EQ(lists_of(t, kNodes), want);
        for (std::size_t i = 0; i < kNodes; ++i) {
            const std::span<std::uint32_t> e = t.entries(i);
            ASSERT_EQ(e.size(), want[i].size());
            std::reverse(e.begin(), e.end());
            std::reverse(want[i].begin(), want[i].end());
            const std::size_t keep = want[i].empty() ? 0 : rng() % (want[i].size() + 1);
            t.truncate(i, keep);
            want[i].resize(keep);
        }
        EXPECT_EQ(lists_of(t, kNodes), want);
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (want[i].size() > to) continue;
            const std::uint32_t* row = t.row(i);
            for (std::size_t k = want[i].size(); k < to; ++k) ASSERT_EQ(row[k], 0u) << "node " << i << " entry " << k;
        }
        // Nodes added after keep theirs as well.
        t.add_node();
        t.assign(kNodes, std::vector<std::uint32_t>{7, 8});
        want.push_back({7, 8});
        EXPECT_EQ(lists_of(t, kNodes + 1), want);
    }
}

}  // namespace
}  // namespace qmr::vamana
