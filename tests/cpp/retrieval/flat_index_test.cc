/*
 * Tests FlatIndex, which stores (cell, owner, key) entries in insertion order and answers queries
 * by a full scan. An encoded token matrix is averaged column by column into one key, for stored
 * keys and queries alike. Only keys of the query's length score, as the dot product times
 * 1/sqrt(length), and hits are ordered by score with ties in insertion order. A randomized test
 * holds the index to reference_scan bit for bit through many inserts and removals, and checks
 * latest_key against the newest entry of each cell and length.
 */
#include "qmr/retrieval/flat_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "qmr/retrieval/key_view.h"
#include "test_util/hit_ids.h"

namespace qmr {
namespace {

using test::hit_ids;

// The three rows average to {2/3, 2/3}, and the owner 5 given at insert comes back in the hit.
TEST(FlatIndex, PoolsKeysAndScoresByTheScaledDot) {
    FlatIndex flat;
    const auto enc = encode_token_matrix(std::vector<std::vector<float>>{{1, 0}, {0, 1}, {1, 1}});
    flat.insert(1, 5, enc);
    const auto hits = flat.search(std::vector<float>{1, 0}, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    // The column sum 2 times 1/3, written this way so the float matches the index exactly.
    const float pooled = 2.0f * (1.0f / 3.0f);
    // The dot is summed from 0 in index order, then scaled by 1/sqrt(2) for the key length 2.
    EXPECT_EQ(hits[0], (SearchHit{1, 5, (0.0f + 1.0f * pooled + 0.0f * pooled) * (1.0f / std::sqrt(2.0f))}));
    EXPECT_NEAR(hits[0].score, (2.0 / 3.0) / std::sqrt(2.0), 1e-6);
    // An encoded query is pooled too.
    const auto q = encode_token_matrix(std::vector<std::vector<float>>{{2, 0}, {0, 0}});
    EXPECT_EQ(flat.search(q, 10, std::nullopt), hits);
}

TEST(FlatIndex, SkipsWhatItCannotOrMayNotScore) {
    FlatIndex flat;
    flat.insert(1, 1, std::vector<float>{1, 0});
    flat.insert(2, 2, std::vector<float>{0, 1});
    flat.insert(3, 1, std::vector<float>{1, 1, 1});
    flat.insert(4, 1, std::vector<float>{});  // stored, never matches
    std::vector<float> malformed(72, 0.0f);
    malformed[0] = ENCODING_SENTINEL;
    malformed[ENCODING_DIM_IDX] = 5;
    // The sentinel marks an encoding, but this one is rejected and not stored, so only four
    // entries count.
    flat.insert(5, 1, malformed);  // not stored
    EXPECT_EQ(flat.len(), 4u);
    EXPECT_FALSE(flat.is_empty());

    // A length-2 query meets only cells 1 and 2; cell 1 scores 1/sqrt(2), above cell 2's
    // 0.5/sqrt(2).
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 0.5f}, 10, std::nullopt)), (std::vector<CellId>{1, 2}));
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 0.5f}, 10, OwnerId{2})), (std::vector<CellId>{2}));
    // A length-3 query scores only the length-3 key of cell 3.
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 0.5f, 0}, 10, std::nullopt)), (std::vector<CellId>{3}));
    EXPECT_TRUE(flat.search(std::vector<float>{}, 10, std::nullopt).empty());
    EXPECT_TRUE(flat.search(malformed, 10, std::nullopt).empty());
    // An empty query, a malformed encoded query and k of 0 all return no hits.
    EXPECT_TRUE(flat.search(std::vector<float>{1, 0}, 0, std::nullopt).empty());
    // Candidates and fetcher are ignored.
    const CellIdSet only{2};
    // Cell 1 is still returned though the candidate set holds only 2.
    EXPECT_EQ(hit_ids(flat.search_filtered(std::vector<float>{1, 0.5f}, 10, std::nullopt, &only, nullptr)),
              (std::vector<CellId>{1, 2}));
    EXPECT_EQ(flat.as_any(), nullptr);
}

TEST(FlatIndex, DuplicatesAndOrderPreservingRemoval) {
    FlatIndex flat;
    // Each insert adds its own entry, so cell 7 appears twice; equal scores keep insertion order.
    for (CellId id : {7, 3, 7, 9}) flat.insert(id, 0, std::vector<float>{1, 1});
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 1}, 10, std::nullopt)), (std::vector<CellId>{7, 3, 7, 9}));
    // Removing a cell drops all of its entries, so 4 entries fall to 2.
    flat.remove(7);
    flat.remove(42);  // absent: nothing happens
    EXPECT_EQ(flat.len(), 2u);
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 1}, 10, std::nullopt)), (std::vector<CellId>{3, 9}));
    flat.remove(3);
    flat.remove(9);
    EXPECT_TRUE(flat.is_empty());
    EXPECT_TRUE(flat.search(std::vector<float>{1, 1}, 10, std::nullopt).empty());
    // The index keeps working after being emptied.
    flat.insert(3, 0, std::vector<float>{1, 1});
    EXPECT_EQ(hit_ids(flat.search(std::vector<float>{1, 1}, 10, std::nullopt)), (std::vector<CellId>{3}));
}

// The plain scan the index must equal bit for bit: entries in insertion
// order, f32 dot summed in index order, times 1/sqrt(n), stable sort.
std::vector<SearchHit> reference_scan(const std::vector<std::pair<CellId, std::vector<float>>>& entries,
                                      const std::vector<float>& q, std::size_t k) {
    // Mirrors the index: skips keys of another length, recomputes each owner as id % 4 as the test
    // inserts it, and uses stable_sort so ties keep insertion order before truncating to k.
    std::vector<SearchHit> hits;
    const float inv = 1.0f / std::sqrt(static_cast<float>(q.size()));
    for (const auto& [id, key] : entries) {
        if (key.size() != q.size()) continue;
        float s = 0.0f;
        for (std::size_t j = 0; j < q.size(); ++j) s += q[j] * key[j];
        hits.push_back({id, id % 4, s * inv});
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    hits.resize(std::min(k, hits.size()));
    return hits;
}

// Scores are compared by their bytes, so a last-bit rounding difference or 0 against -0 fails.
void expect_bitwise_equal(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
    ASSERT_EQ(hit_ids(got), hit_ids(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got[i].score, &want[i].score, sizeof(float)), 0) << i;
        EXPECT_EQ(got[i].owner, want[i].owner);
    }
}

TEST(FlatIndex, EqualsThePlainScalarScanThroughInsertsAndRemovals) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t dim : {1u, 7u, 128u}) {
        SCOPED_TRACE(dim);
        FlatIndex flat;
        std::vector<std::pair<CellId, std::vector<float>>> model;
        auto random_vec = [&](std::size_t n) {
            std::vector<float> v(n);
            for (float& x : v) x = d(rng);
            return v;
        };
        for (CellId id = 0; id < 1000; ++id) {
            // Every tenth key is one longer, so the same-length filter is exercised.
            auto key = random_vec(id % 10 == 0 ? dim + 1 : dim);  // a few keys of another length
            flat.insert(id, id % 4, key);
            model.emplace_back(id, std::move(key));
        }
        // Remove in rounds, enough to compact the tombstones more than once;
        // between removals cells come back or gain a further entry (of
        // either length), so some cells hold several entries when compacted.
        std::uniform_int_distribution<CellId> pick(0, 1050);
        for (int round = 0; round < 8; ++round) {
            for (int i = 0; i < 250; ++i) {
                const CellId id = pick(rng);
                // One step in five inserts instead of removing.
                if (i % 5 == 0) {
                    auto key = random_vec(rng() % 3 == 0 ? dim + 1 : dim);
                    flat.insert(id, id % 4, key);
                    model.emplace_back(id, std::move(key));
                    continue;
                }
                flat.remove(id);
                // The model drops every entry of the cell, matching remove.
                std::erase_if(model, [&](const auto& e) { return e.first == id; });
            }
            // len counts entries, not distinct cells.
            EXPECT_EQ(flat.len(), model.size());
            const auto q = random_vec(dim);
            // k of 5000 exceeds the entry count, so every matching entry must come back in order.
            for (std::size_t k : {1u, 10u, 5000u}) {
                expect_bitwise_equal(flat.search(q, k, std::nullopt), reference_scan(model, q, k));
            }
            // Each cell's latest entry of each length, as the model holds it.
            for (auto e = model.rbegin(); e != model.rend(); ++e) {
                // True when a newer entry of the same cell and length exists, so only the newest
                // of each pair is checked.
                const bool later_of_length = std::any_of(model.rbegin(), e, [&](const auto& o) {
                    return o.first == e->first && o.second.size() == e->second.size();
                });
                // Only cells that are multiples of 7 are checked.
                if (later_of_length || e->first % 7 != 0) continue;
                EXPECT_EQ(flat.latest_key(e->first, e->second.size()), e->second) << "cell " << e->first;
            }
        }
    }
}

}  // namespace
}  // namespace qmr
