#include "qmr/index/vamana/vamana_id_rank.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"

namespace qmr::vamana {
namespace {

// Every form gives the index of each id among the ranked ones, in order,
// leaving out the others (ids between them, past the last, and 2^32 - 1),
// written apart or over its input: ids dense, on and around word edges, and
// spread; lists of lengths around the groups of eight.
TEST(AscendingRank, EveryFormGivesTheIndexOfEachRankedId) {
    struct Case {
        const char* name;
        std::vector<CellId> ids;
    };
    std::vector<Case> cases = {{"none", {}}, {"dense", {}}, {"word edges", {}}, {"spread", {}}};
    std::mt19937_64 rng(17);
    for (CellId id = 0; id < 300; ++id) cases[1].ids.push_back(id);
    for (CellId w = 0; w < 40; ++w)
        for (CellId edge : std::array<CellId, 5>{0, 1, 30, 31, 63}) cases[2].ids.push_back(64 * w + edge);
    for (CellId id = rng() % 200; cases[3].ids.size() < 500; id += 1 + rng() % 200) cases[3].ids.push_back(id);
    using Form = std::size_t (AscendingRank::*)(const std::uint32_t*, std::size_t, std::uint32_t*) const;
    std::vector<std::pair<const char*, Form>> forms = {{"plain", &AscendingRank::nodes_of_plain}};
    if (cpu_has_popcnt()) forms.emplace_back("popcnt", &AscendingRank::nodes_of_popcnt);
    if (cpu_has_avx512_popcount() && cpu_has_popcnt()) forms.emplace_back("avx512", &AscendingRank::nodes_of_avx512);
    for (const Case& c : cases) {
        const auto rank = AscendingRank::of(c.ids.size(), [&](std::size_t i) { return c.ids[i]; });
        ASSERT_TRUE(rank) << c.name;
        std::map<CellId, std::uint32_t> index;
        for (std::size_t i = 0; i < c.ids.size(); ++i) index[c.ids[i]] = static_cast<std::uint32_t>(i);
        const CellId top = c.ids.empty() ? 64 : c.ids.back() + 70;
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 31u, 64u}) {
            std::vector<std::uint32_t> in(n);
            for (std::uint32_t& id : in) {
                const std::uint32_t near = c.ids.empty() ? 0 : static_cast<std::uint32_t>(c.ids[rng() % c.ids.size()]);
                const std::uint32_t pick[] = {near, near, near + 1, near - 1, static_cast<std::uint32_t>(rng() % top),
                                              0xFFFFFFFF};
                id = pick[rng() % 6];
            }
            std::vector<std::uint32_t> want;
            for (std::uint32_t id : in)
                if (auto it = index.find(id); it != index.end()) want.push_back(it->second);
            for (const auto& [name, form] : forms) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << n << " ids, " << name);
                std::vector<std::uint32_t> apart(n + 1, 0xA5A5A5A5);
                apart.resize(((*rank).*form)(in.data(), n, apart.data()));
                EXPECT_EQ(apart, want);
                std::vector<std::uint32_t> over = in;
                over.resize(((*rank).*form)(over.data(), n, over.data()));
                EXPECT_EQ(over, want);
            }
        }
    }
    // Ids too far apart for the bitmap give no rank.
    EXPECT_FALSE(AscendingRank::of(2, [](std::size_t i) { return CellId{1000} * i; }));
}

}  // namespace
}  // namespace qmr::vamana
