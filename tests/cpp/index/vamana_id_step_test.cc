#include "qmr/index/vamana/vamana_id_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/storage/endian.h"

namespace qmr::vamana {
namespace {

// Both forms take a list only when every id is on the step, within the
// count and below 2^32 - 1, and then give each id's node; any other id
// anywhere in the list (between two on the step, before the first, just
// past the last, from 2^32 - 1 up, a distance whose quotient rounds to a
// node) refuses it: steps of 1, a few, and the largest; lists of lengths
// around the groups of eight and their masked tail.
TEST(IdStep, BothFormsTakeListsOfIdsOnTheStepOnly) {
    std::mt19937_64 rng(11);
    struct Case {
        CellId first;
        CellId step;
        std::uint64_t count;
    } cases[] = {{0, 1, 1000}, {3, 5, 700}, {0xFFFFFFFF - 5 * 40, 5, 41}, {7, 0xFFFFFFFF, 2}, {1, 3, 1ull << 40}};
    using Form = bool (IdStep::*)(const std::uint8_t*, std::size_t, std::uint32_t*) const;
    std::vector<std::pair<const char*, Form>> forms = {{"scalar", &IdStep::nodes_of_scalar}};
    if (cpu_has_avx512_dq()) forms.emplace_back("avx512", &IdStep::nodes_of_avx512);
    for (const Case& c : cases) {
        const IdStep step(c.first, c.step, c.count);
        const auto on_step = [&](std::uint64_t node) { return c.first + c.step * node; };
        // The plain rule: the node of an id, if the list may name it.
        const auto node_of = [&](CellId id) -> std::optional<std::uint32_t> {
            if (id >= 0xFFFFFFFF || id < c.first || (id - c.first) % c.step != 0 || (id - c.first) / c.step >= c.count)
                return std::nullopt;
            return static_cast<std::uint32_t>((id - c.first) / c.step);
        };
        const std::uint64_t nodes = std::min<std::uint64_t>(c.count, (0xFFFFFFFE - c.first) / c.step + 1);
        for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 17u, 40u}) {
            for (int other = -1; other < 6; ++other) {
                SCOPED_TRACE(testing::Message() << "step " << c.step << ", " << n << " ids, other " << other);
                std::vector<CellId> ids(n);
                for (std::size_t p = 0; p < n; ++p) ids[p] = on_step(p == 0 ? nodes - 1 : rng() % nodes);
                if (other >= 0) {
                    const CellId near = on_step(rng() % nodes);
                    const CellId others[] = {near + 1, c.first - 1, on_step(nodes), 0xFFFFFFFF, ~CellId{0},
                                             near + c.step / 2 + 1};
                    ids[rng() % n] = others[other];
                }
                std::vector<std::uint8_t> in(8 * n);
                std::vector<std::uint32_t> want;
                for (std::size_t p = 0; p < n; ++p) {
                    io::store_le(in.data() + 8 * p, ids[p]);
                    if (const auto node = node_of(ids[p])) want.push_back(*node);
                }
                const bool takes = want.size() == n;
                for (const auto& [name, form] : forms) {
                    SCOPED_TRACE(name);
                    std::vector<std::uint32_t> got(n + 1, 0xA5A5A5A5);
                    ASSERT_EQ((step.*form)(in.data(), n, got.data()), takes);
                    EXPECT_EQ(got[n], 0xA5A5A5A5u);
                    got.resize(n);
                    if (takes) {
                        EXPECT_EQ(got, want);
                    }
                }
            }
        }
    }
    // An empty list is taken.
    EXPECT_TRUE(IdStep(0, 1, 1).nodes_of(nullptr, 0, nullptr));
}

}  // namespace
}  // namespace qmr::vamana
