#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "qmr/retrieval/per_token_pooled_keys.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {
namespace {

// The table's plain model: every entry by ascending cell id, each score the
// plain index-order loop, a stable sort, the first `keep`.
struct Model {
    struct Entry {
        PerTokenCellSummary summary;
        std::vector<float> key;
    };
    std::map<CellId, Entry> cells;

    std::vector<PooledKeyTable::ScoredCell> best(const std::vector<float>& q, float scale,
                                                 std::optional<OwnerId> owner, std::size_t keep) const {
        std::vector<PooledKeyTable::ScoredCell> scored;
        for (const auto& [id, e] : cells) {
            if (e.key.size() != q.size() || (owner && e.summary.owner != *owner)) continue;
            float s = 0.0f;
            for (std::size_t j = 0; j < q.size(); ++j) s += q[j] * e.key[j];
            scored.push_back({id, s * scale, &e.summary});
        }
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return score_ranks_before(a.score, b.score); });
        scored.resize(std::min(keep, scored.size()));
        return scored;
    }
};

// Bit-level equality, so NaN scores compare too; the table's answer in id
// order against the model's.
void expect_same(std::vector<PooledKeyTable::ScoredCell> got, std::vector<PooledKeyTable::ScoredCell> want) {
    const auto by_id = [](const auto& a, const auto& b) { return a.cell < b.cell; };
    std::sort(got.begin(), got.end(), by_id);
    std::sort(want.begin(), want.end(), by_id);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].cell, want[i].cell) << "entry " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score), std::bit_cast<std::uint32_t>(want[i].score))
            << "entry " << i;
        EXPECT_EQ(*got[i].summary, *want[i].summary) << "entry " << i;
    }
}

// Random puts (new cells, replacements of the same and another length),
// erases that move the last slot, tied and NaN keys; after each round every
// selection equals the model bit for bit and every key reads back.
TEST(PooledKeyTable, BestEqualsThePlainLoop) {
    std::mt19937 rng(21);
    std::normal_distribution<float> nd;
    const std::vector<std::size_t> lengths = {1, 7, 16, 128};
    PooledKeyTable table;
    Model model;
    std::vector<float> shared(16);  // a key many cells hold: their scores tie
    for (float& v : shared) v = nd(rng);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int round = 0; round < 6; ++round) {
        for (int op = 0; op < 150; ++op) {
            const CellId id = rng() % 120;
            if (rng() % 4 == 0) {
                table.erase(id);
                model.cells.erase(id);
                continue;
            }
            const std::size_t len = lengths[rng() % lengths.size()];
            std::vector<float> key(len);
            for (float& v : key) v = nd(rng);
            const int kind = static_cast<int>(rng() % 10);
            if (len == 16 && kind < 4) key = shared;
            if (kind == 9) key[0] = nan;
            if (kind == 8) std::fill(key.begin(), key.end(), 0.0f);  // scores +0 or -0: equal
            const PerTokenCellSummary summary{rng() % 3, kind % 2 == 0, len};
            table.put(id, summary, key);
            model.cells[id] = {summary, key};
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ASSERT_EQ(table.size(), model.cells.size());
        for (const auto& [id, e] : model.cells) {
            const auto key = table.key(id);
            ASSERT_TRUE(key);
            EXPECT_EQ(std::memcmp(key->data(), e.key.data(), e.key.size() * sizeof(float)), 0) << id;
        }
        EXPECT_FALSE(table.key(1000));
        for (std::size_t len : lengths) {
            std::vector<float> q(len);
            for (float& v : q) v = nd(rng);
            const float scale = 1.0f / std::sqrt(static_cast<float>(len));
            for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{2}}) {
                for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{9},
                                         std::size_t{25}, std::numeric_limits<std::size_t>::max()}) {
                    SCOPED_TRACE(::testing::Message() << "len " << len << " owner " << owner.has_value()
                                                      << " keep " << keep);
                    expect_same(table.best(q, scale, owner, keep), model.best(q, scale, owner, keep));
                }
            }
        }
        EXPECT_TRUE(table.best(std::vector<float>(5, 1.0f), 1.0f, std::nullopt, 10).empty());  // no such length
    }
    // Emptied: nothing left to score or read.
    for (CellId id = 0; id < 120; ++id) table.erase(id);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.best(shared, 1.0f, std::nullopt, 10).empty());
}

}  // namespace
}  // namespace qmr
