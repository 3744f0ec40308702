#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "per_token_fixture.h"
#include "qmr/retrieval/int8_group.h"
#include "qmr/retrieval/per_token_index.h"
#include "test_util/hit_ids.h"
#include "test_util/odd_value.h"

namespace qmr {
namespace {

using test::encoded;
using test::FakeKeyStore;
using test::hit_ids;

PerTokenIndex make_index(bool eager, std::size_t int8_capacity = 32768, std::size_t cache_capacity = 512) {
    return PerTokenIndex(true, PipelineConfig{}, cache_capacity, int8_capacity, eager);
}

class PerTokenTiers : public ::testing::TestWithParam<bool> {};

// The statistics, counts and summaries through inserts of several widths, a
// malformed key and a removal, in both tiers.
TEST_P(PerTokenTiers, Bookkeeping) {
    const bool eager = GetParam();
    PerTokenIndex idx = make_index(eager);
    const std::vector<float> r1{1, 2, 3, 4}, r2{0.5f, -1, 0, 2};
    idx.insert(1, 7, encoded({r1, r2}));
    ASSERT_EQ(idx.dim(), 4u);
    EXPECT_EQ(idx.token_count(), 2u);
    EXPECT_EQ(idx.token_sum(), (std::vector<float>{1.5f, 1, 3, 6}));
    EXPECT_EQ(idx.cell_token_count(1), 2u);
    EXPECT_EQ(idx.pooled_key(1), (std::vector<float>{0.75f, 0.5f, 1.5f, 3}));
    EXPECT_EQ(idx.cell_summary(1)->owner, 7u);
    EXPECT_EQ(idx.len(), 2u);

    // A key of another width resets the statistics; dim stays.
    idx.insert(2, 7, std::vector<float>{1, 2, 3});
    EXPECT_EQ(idx.dim(), 4u);
    EXPECT_EQ(idx.stats_dim(), 3u);
    EXPECT_EQ(idx.token_count(), 1u);
    EXPECT_EQ(idx.token_sum(), (std::vector<float>{1, 2, 3}));
    // The lazy tier counts the row; the eager tier keeps a row of another
    // width out of its arrays.
    EXPECT_EQ(idx.len(), eager ? 2u : 3u);

    // A malformed key changes nothing.
    idx.insert(3, 7, test::malformed_key());
    EXPECT_EQ(idx.len(), eager ? 2u : 3u);
    EXPECT_EQ(idx.token_count(), 1u);
    EXPECT_EQ(idx.cell_summary(3), nullptr);

    // Back to width 4: cells 4 (one row) and 5 (two rows).
    idx.insert(4, 8, encoded({r2}));
    idx.insert(5, 9, encoded({r1, r1}));
    EXPECT_EQ(idx.token_count(), 3u);
    const std::size_t before = idx.len();
    idx.remove(4);
    idx.remove(42);  // unknown: nothing happens
    EXPECT_EQ(idx.len(), before - 1);
    EXPECT_EQ(idx.token_count(), 3u);  // removals keep the statistics
    EXPECT_EQ(idx.token_sum().size(), 4u);
    EXPECT_FALSE(idx.cell_token_count(4));
    EXPECT_EQ(idx.cell_summary(4), nullptr);
    EXPECT_FALSE(idx.pooled_key(4));
    if (eager) {
        EXPECT_EQ(idx.row_cells(), (std::vector<CellId>{1, 1, 5, 5}));
        EXPECT_EQ(idx.row_owners(), (std::vector<OwnerId>{7, 7, 9, 9}));
        EXPECT_EQ(idx.row_codes().size(), 4 * idx.row_width());
        // The kept rows keep their codes: cell 5's rows are r1 again.
        const Int8Vector q1 = quantize_int8_vector(r1);
        EXPECT_TRUE(std::equal(q1.codes.begin(), q1.codes.end(), idx.row_codes().begin() + 8));
        EXPECT_EQ(idx.row_scales()[3], q1.scale);
    } else {
        EXPECT_TRUE(idx.row_cells().empty());
        EXPECT_FALSE(idx.in_int8_cache(4));
        EXPECT_TRUE(idx.in_int8_cache(5));
    }
    // A re-insert adds its rows again.
    idx.insert(5, 9, encoded({r1}));
    EXPECT_EQ(idx.cell_token_count(5), 3u);
}

INSTANTIATE_TEST_SUITE_P(Tiers, PerTokenTiers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Eager" : "Lazy"; });

// Rows of another width, or an empty first row, never misalign the eager
// arrays: every kept row has row_width codes and scores as on its own.
// The rows counted per cell follow the plain rule through inserts again
// (of the same or another pooled length), malformed keys and removals that
// move other cells' slots: a cell's count is the rows of its inserts since it
// was last removed, and the lazy tier's length is their sum.
TEST(PerTokenStatistics, RowCountsFollowInsertsAndRemovals) {
    std::mt19937_64 rng(3);
    PerTokenIndex idx = make_index(false);
    std::map<CellId, std::size_t> want;
    for (int step = 0; step < 400; ++step) {
        const CellId cell = rng() % 24;
        if (rng() % 4 == 0) {
            idx.remove(cell);
            want.erase(cell);
        } else if (rng() % 8 == 0) {
            idx.insert(cell, 0, test::malformed_key());
        } else {
            const std::size_t width = rng() % 2 ? 4 : 8;
            const std::size_t rows = rng() % 3 == 0 ? 1 : 2 + rng() % 2;
            std::vector<std::vector<float>> m(rows, std::vector<float>(width));
            for (auto& row : m)
                for (float& x : row) x = static_cast<float>(rng() % 5);
            idx.insert(cell, 0, rows == 1 && rng() % 2 ? m.front() : encoded(m));
            want[cell] += rows;
        }
        std::size_t total = 0;
        for (CellId c = 0; c < 24; ++c) {
            const auto it = want.find(c);
            ASSERT_EQ(idx.cell_token_count(c), it == want.end() ? std::nullopt : std::optional(it->second))
                << "step " << step << " cell " << c;
            if (it != want.end()) total += it->second;
        }
        ASSERT_EQ(idx.len(), total);
        ASSERT_EQ(idx.cell_count(), want.size());
    }
}

// The running sums over every row (and over the rows the second moments
// cover) are the plain sums, value by value in row order, bit for bit, for
// widths below, at and past the eight values summed at once, with NaN,
// infinite, subnormal and tied values.
TEST(PerTokenStatistics, SumsAreThePlainSumsInRowOrder) {
    for (std::size_t width : {1u, 7u, 8u, 13u, 24u}) {
        SCOPED_TRACE(width);
        std::mt19937_64 rng(width);
        PerTokenIndex idx = make_index(false);
        ASSERT_TRUE(idx.enable_second_moments());
        std::vector<float> sum(width, 0.0f);
        for (CellId cell = 1; cell <= 20; ++cell) {
            std::vector<std::vector<float>> rows(1 + rng() % 3, std::vector<float>(width));
            for (auto& row : rows) {
                for (float& x : row) x = test::odd_value(rng);
                for (std::size_t i = 0; i < width; ++i) sum[i] += row[i];
            }
            if (rows.size() == 1 && cell % 2 == 0 && KeyView::decode(rows.front()).is_plain()) {
                idx.insert(cell, 0, rows.front());  // a plain key is one row
            } else {
                idx.insert(cell, 0, encoded(rows));
            }
        }
        // Bit for bit, but for which NaN a sum of two NaNs keeps: the
        // compiler may take the two in either order.
        const auto same = [](float a, float b) {
            return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
        };
        ASSERT_EQ(idx.token_sum().size(), width);
        ASSERT_EQ(idx.moment_sum().size(), width);
        for (std::size_t i = 0; i < width; ++i) {
            EXPECT_TRUE(same(idx.token_sum()[i], sum[i])) << i;
            EXPECT_TRUE(same(idx.moment_sum()[i], sum[i])) << i;
        }
    }
}

TEST(PerTokenEager, MixedWidthsStayOutOfTheEagerArrays) {
    const std::vector<float> a{1, -2, 3, 0.5f}, b{-1, 1, 2, 2}, q{0.5f, 1, -1, 2};
    {
        PerTokenIndex idx = make_index(true);
        idx.insert(1, 0, encoded({a}));
        idx.insert(2, 0, std::vector<float>{9, 9, 9});        // narrower plain key
        idx.insert(3, 0, std::vector<float>(40, 5.0f));       // wider plain key
        idx.insert(4, 0, encoded({b}));
        EXPECT_EQ(idx.row_width(), 4u);
        EXPECT_EQ(idx.row_cells(), (std::vector<CellId>{1, 4}));
        EXPECT_EQ(idx.row_codes().size(), 8u);
        const auto hits = idx.search(encoded({q}), 10, std::nullopt);
        const float inv = 1.0f / std::sqrt(4.0f);
        ASSERT_EQ(hit_ids(hits), (std::vector<CellId>{4, 1}));
        EXPECT_EQ(hits[0].score, test::int8_pair_score(q, b, inv));
        EXPECT_EQ(hits[1].score, test::int8_pair_score(q, a, inv));
        // A query of the narrower width finds nothing.
        EXPECT_TRUE(idx.search(std::vector<float>{1, 1, 1}, 10, std::nullopt).empty());
    }
    {
        PerTokenIndex idx = make_index(true);
        idx.insert(1, 0, std::vector<float>{});  // empty first row: dim 0
        idx.insert(2, 0, encoded({a}));
        idx.insert(3, 0, encoded({b}));
        EXPECT_EQ(idx.dim(), 0u);
        EXPECT_EQ(idx.row_width(), 4u);
        EXPECT_EQ(idx.row_cells(), (std::vector<CellId>{2, 3}));
        const auto hits = idx.search(encoded({q}), 10, std::nullopt);
        ASSERT_EQ(hit_ids(hits), (std::vector<CellId>{3, 2}));
        EXPECT_EQ(hits[0].score, test::int8_pair_score(q, b, 1.0f));  // dim 0: no 1/sqrt scaling
        EXPECT_EQ(hits[1].score, test::int8_pair_score(q, a, 1.0f));
        // With dim 0 the fetcher search has nothing to score.
        FakeKeyStore store;
        EXPECT_TRUE(idx.search_with_fetcher(encoded({q}), 10, std::nullopt, nullptr, store.fetcher()).empty());
    }
}

std::vector<float> dequantized_rows(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) {
        const auto d = dequantize_int8_groups(r.size(), quantize_int8_groups(r.size(), r));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Where cell_tokens finds a cell's rows: the float cache, the INT8 cache, or
// storage, which it reads only for a key that can pass.
TEST(PerTokenCaches, RowsComeFromTheNearestSource) {
    std::mt19937 rng(3);
    PerTokenIndex idx = make_index(false, /*int8_capacity=*/2);
    FakeKeyStore store;
    std::vector<std::vector<std::vector<float>>> rows;
    for (CellId id : {0, 1, 2}) {
        rows.push_back(test::random_rows(rng, 2, 40));
        idx.insert(id, 0, encoded(rows.back()));
        // Storage's copy differs from the inserted rows, so the source shows.
        auto stored = rows.back();
        for (auto& r : stored)
            for (float& v : r) v *= 2.0f;
        store.keys[id] = encoded(stored);
    }
    const KeyFetcher f = store.fetcher();
    EXPECT_FALSE(idx.in_int8_cache(0));  // A was evicted by C

    const auto a = idx.cell_tokens(0, f, 40);
    ASSERT_TRUE(a);
    EXPECT_EQ(store.fetches, 1u);
    EXPECT_EQ(*a, std::vector<float>(store.keys[0].begin() + 64, store.keys[0].end()));

    const auto b = idx.cell_tokens(1, f, 40);
    ASSERT_TRUE(b);
    EXPECT_EQ(store.fetches, 1u);
    EXPECT_EQ(*b, dequantized_rows(rows[1]));
    EXPECT_TRUE(idx.in_float_cache(1));
    EXPECT_EQ(idx.cell_tokens(1, f, 40), b);  // the very same matrix
    EXPECT_EQ(store.fetches, 1u);

    // Another dimension cannot be served by the INT8 rows and is refused
    // from storage without reading it.
    EXPECT_FALSE(idx.cell_tokens(2, f, 8));
    EXPECT_EQ(store.fetches, 1u);
}

TEST(PerTokenCaches, StorageKeysThatCannotServeGiveNothing) {
    const std::vector<float> row{1, 2, 3, 4};
    struct Case {
        const char* name;
        std::optional<std::vector<float>> stored;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"plain", row},
        {"other dimension", encoded({{1, 2}, {3, 4}})},
        {"malformed", test::malformed_key()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PerTokenIndex idx = make_index(false, /*int8_capacity=*/0);
        idx.insert(1, 0, encoded({row}));
        FakeKeyStore store;
        if (c.stored) store.keys[1] = *c.stored;
        EXPECT_FALSE(idx.cell_tokens(1, store.fetcher(), 4));
        EXPECT_EQ(store.fetches, 1u);
        EXPECT_FALSE(idx.in_float_cache(1));
        EXPECT_TRUE(idx.token_rows(1, nullptr).empty());
    }
}

// Cells whose key was plain, or encoded with another width, are never read
// from storage: they could not yield rows of the stage's dimension.
TEST(PerTokenCaches, ShapesThatCannotMatchAreNotFetched) {
    PerTokenIndex idx = make_index(false);
    FakeKeyStore store;
    idx.insert(1, 0, encoded({{1, 2, 3, 4}}));  // dim 4
    for (CellId id = 2; id < 40; ++id) {
        const std::vector<float> key =
            id % 2 ? std::vector<float>{1, 0, 0, static_cast<float>(id)} : encoded({{1, 2}, {3, static_cast<float>(id)}});
        idx.insert(id, 0, key);
        store.keys[id] = key;
    }
    const KeyFetcher f = store.fetcher();
    const auto hits = idx.search_with_fetcher(encoded({{1, 1, 1, 1}}), 10, std::nullopt, nullptr, f);
    EXPECT_EQ(hit_ids(hits), (std::vector<CellId>{1}));
    EXPECT_TRUE(idx.token_rows(3, &f).empty());  // a plain key leaves no rows
    EXPECT_EQ(store.fetches, 0u);
}

// Searches share the stage through a const reference and still move cache
// entries; each cache's mutex keeps concurrent searches sound and equal.
TEST(PerTokenCaches, ConcurrentSearchesAgree) {
    std::mt19937 rng(4);
    PerTokenIndex idx = make_index(false, /*int8_capacity=*/6, /*cache_capacity=*/3);
    FakeKeyStore store;
    for (CellId id = 0; id < 12; ++id) {
        const auto key = encoded(test::random_rows(rng, 3, 16));
        idx.insert(id, 0, key);
        store.keys[id] = key;
    }
    const auto q = encoded(test::random_rows(rng, 2, 16));
    const KeyFetcher f([&store](CellId id) { return std::optional<std::vector<float>>(store.keys.at(id)); });
    std::vector<std::vector<SearchHit>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) r = idx.search_with_fetcher(q, 5, std::nullopt, nullptr, f);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
}  // namespace qmr
