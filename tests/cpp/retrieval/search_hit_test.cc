/*
 * Checks sort_hits on a hand-made list and against a stable_sort reference on random ties.
 * sort_hits orders hits highest score first and keeps equal scores in input order. NaN goes after
 * every number, including negative infinity, and the list is cut to k.
 */
#include "qmr/retrieval/search_hit.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "test_util/hit_ids.h"

namespace qmr {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::hit_ids;

TEST(SortHits, StableHighestFirstNaNLastThenCut) {
    const std::vector<SearchHit> in{
        {1, 0, 0.5f}, {2, 0, kNaN}, {3, 0, 0.9f}, {4, 0, 0.5f}, {5, 0, -std::numeric_limits<float>::infinity()},
        {6, 0, kNaN}, {7, 0, 0.9f}, {8, 0, 0.5f},
    };
    // The 0.9s (3, 7), then the 0.5s (1, 4, 8), then negative infinity (5), then the NaNs (2, 6),
    // each group in input order.
    const std::vector<CellId> full{3, 7, 1, 4, 8, 5, 2, 6};
    // k runs past the list length to show that a larger k keeps everything.
    for (std::size_t k = 0; k <= in.size() + 2; ++k) {
        auto hits = in;
        sort_hits(hits, k);
        const std::vector<CellId> want(full.begin(), full.begin() + static_cast<long>(std::min(k, full.size())));
        EXPECT_EQ(hit_ids(hits), want) << "k=" << k;
    }
    auto hits = in;
    sort_hits(hits, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(hit_ids(hits), full);
}

TEST(SortHits, SelectionAgreesWithStableSortOnManyTies) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> score(0, 5);
    for (int round = 0; round < 50; ++round) {
        std::vector<SearchHit> in(200);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const int s = score(rng);
            // Only five distinct numbers plus NaN across 200 hits, so long runs of ties test
            // stability.
            in[i] = {i, 0, s == 5 ? kNaN : static_cast<float>(s)};
        }
        auto want = in;
        std::stable_sort(want.begin(), want.end(),
                         [](const SearchHit& a, const SearchHit& b) { return score_ranks_before(a.score, b.score); });
        for (std::size_t k : {1u, 7u, 50u, 199u}) {
            auto got = in;
            sort_hits(got, k);
            // The first k hits of the stable reference order must come out exactly, ties included.
            EXPECT_EQ(hit_ids(got), hit_ids(std::vector<SearchHit>(want.begin(), want.begin() + static_cast<long>(k))));
        }
    }
}

}  // namespace
}  // namespace qmr
