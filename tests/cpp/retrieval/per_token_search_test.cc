#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>
#include <vector>

#include "per_token_fixture.h"
#include "qmr/retrieval/cell_score.h"
#include "qmr/retrieval/int8_group.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/row_block_kernel.h"
#include "test_util/hit_ids.h"

namespace qmr {
namespace {

using test::encoded;
using test::FakeKeyStore;
using test::hit_ids;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CellScore, ReductionTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> scores;
        bool top_n;
        std::size_t n;
        float want;
    };
    const std::vector<Case> cases = {
        {{0.9f, 0.8f, 0.1f}, true, 5, (0.9f + 0.8f + 0.1f) / 3.0f},
        {{1, 2, 3, 4, 5, 6}, true, 5, 4.0f},
        {{0.9f, 0.8f, 0.1f}, false, 5, 0.9f},
        {{}, true, 5, -kInf},
        {{}, false, 5, -kInf},
        {{1, 2}, true, 0, -kInf},
        {{nan, 1, 3}, true, 2, 2.0f},  // NaN ranks last
        {{nan, 1}, false, 5, 1.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(aggregate_cell_scores(c.scores, c.top_n, c.n), c.want);
}

// The reduction depends on the scores only, not on their order, for the
// streaming form (small n) and the collecting form (large n) alike.
TEST(CellScore, OrderDoesNotMatter) {
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    for (std::size_t n : {1u, 5u, 64u, 65u, 500u}) {
        std::vector<float> s(300);
        for (float& v : s) v = nd(rng);
        s[7] = s[8] = s[9];  // ties
        // The reference: sort best first and sum the first m in that order.
        std::vector<float> sorted = s;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        const std::size_t m = std::min(n, s.size());
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) sum += sorted[i];
        const float want = sum / static_cast<float>(m);
        for (int round = 0; round < 3; ++round) {
            std::shuffle(s.begin(), s.end(), rng);
            EXPECT_EQ(aggregate_cell_scores(s, true, n), want) << n;
        }
    }
}

// Every form of the row-block kernel equals the plain scalar loop bit for
// bit, over a table of row counts, lengths and block counts.
TEST(RowBlockKernel, EqualsThePlainLoop) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    for (std::size_t n_rows : {1u, 3u, 4u, 5u, 9u}) {
        for (std::size_t len : {0u, 1u, 7u, 32u, 33u, 128u}) {
            for (std::size_t n_q : {1u, 8u, 9u, 17u, 32u}) {
                const std::size_t stride = len + 3;
                std::vector<float> rows(n_rows * stride), qrows(n_q * len);
                for (float& v : rows) v = nd(rng);
                for (float& v : qrows) v = nd(rng);
                const auto blocks = interleave_rows(qrows.data(), n_q, len, len);
                const std::size_t n_blocks = (n_q + 7) / 8;
                std::vector<float> scalar(n_rows * n_blocks * 8), simd(scalar.size()), any(scalar.size());
                dot_rows_blocks_scalar(rows.data(), n_rows, stride, blocks.data(), len, n_blocks, scalar.data());
                dot_rows_blocks(rows.data(), n_rows, stride, blocks.data(), len, n_blocks, any.data());
                if (cpu_has_avx2()) {
                    dot_rows_blocks_avx2(rows.data(), n_rows, stride, blocks.data(), len, n_blocks, simd.data());
                    EXPECT_EQ(simd, scalar) << n_rows << " " << len << " " << n_q;
                }
                EXPECT_EQ(any, scalar);
                for (std::size_t r = 0; r < n_rows; ++r) {
                    for (std::size_t q = 0; q < n_q; ++q) {
                        float s = 0.0f;
                        for (std::size_t j = 0; j < len; ++j) s += qrows[q * len + j] * rows[r * stride + j];
                        ASSERT_EQ(scalar[r * n_blocks * 8 + q], s);
                    }
                }
            }
        }
    }
}

// A brute-force model of the fetcher search: the rows a cell yields, the
// coarse stage, every row pair scored by the plain loop, a stable sort.
struct Reference {
    struct Cell {
        CellId id;
        OwnerId owner;
        std::vector<float> pooled;
        std::optional<std::vector<float>> rows;  // as the stage must see them
    };
    std::vector<Cell> cells;  // ascending id
    std::size_t dim = 0;
    PipelineConfig config;

    std::vector<SearchHit> search(const std::vector<float>& query, std::size_t k, std::optional<OwnerId> owner,
                                  const CellIdSet* candidates) const {
        const KeyView view = KeyView::decode(query);
        std::optional<std::unordered_set<CellId>> coarse;
        if (cells.size() > config.coarse_threshold) {
            const auto pq = view.to_vector();
            std::vector<std::pair<float, CellId>> scored;
            for (const Cell& c : cells) {
                if (c.pooled.size() != pq.size() || (owner && c.owner != *owner)) continue;
                float s = 0.0f;
                for (std::size_t j = 0; j < pq.size(); ++j) s += pq[j] * c.pooled[j];
                scored.emplace_back(s * (1.0f / std::sqrt(static_cast<float>(pq.size()))), c.id);
            }
            std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
            const std::size_t keep = std::min({std::max(config.coarse_min, k * config.coarse_per_k), cells.size(),
                                               scored.size()});
            coarse.emplace();
            for (std::size_t i = 0; i < keep; ++i) coarse->insert(scored[i].second);
        }
        const float inv = 1.0f / std::sqrt(static_cast<float>(dim));
        const std::size_t len = std::min(view.dim(), dim);
        std::vector<SearchHit> hits;
        for (const Cell& c : cells) {
            if (coarse && !coarse->contains(c.id)) continue;
            if (owner && c.owner != *owner) continue;
            if (candidates && !candidates->contains(c.id)) continue;
            if (!c.rows) continue;
            std::vector<float> scores;
            for (std::size_t q = 0; q < view.n_tokens(); ++q) {
                for (std::size_t r = 0; r < c.rows->size() / dim; ++r) {
                    float s = 0.0f;
                    for (std::size_t j = 0; j < len; ++j) s += view.row(q)[j] * (*c.rows)[r * dim + j];
                    scores.push_back(s * inv);
                }
            }
            std::sort(scores.begin(), scores.end(), std::greater<float>());
            const std::size_t m = std::min(config.top_n, scores.size());
            float sum = 0.0f;
            for (std::size_t i = 0; i < m; ++i) sum += scores[i];
            hits.push_back({c.id, c.owner, m ? sum / static_cast<float>(m) : -kInf});
        }
        std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.score > b.score; });
        if (hits.size() > k) hits.resize(k);
        return hits;
    }
};

// The fetcher search against the brute-force model over random stores of
// mixed row counts, owners, plain keys and other widths, with encoded, plain
// and prefix-length queries, with and without owner and candidate set, in
// both tiers, small and large enough for the coarse stage.
TEST(PerTokenSearch, FetcherSearchMatchesBruteForce) {
    constexpr std::size_t kDim = 40;
    std::mt19937 rng(11);
    for (bool eager : {false, true}) {
        for (std::size_t n_cells : {30u, 90u}) {
            SCOPED_TRACE(::testing::Message() << "eager " << eager << " cells " << n_cells);
            const PipelineConfig config{50, 12, 4, 5};
            PerTokenIndex idx(true, config, /*cache=*/8, /*int8=*/16, eager);
            FakeKeyStore store;
            Reference ref{{}, kDim, config};
            for (CellId id = 0; id < n_cells; ++id) {
                const OwnerId owner = id % 3;
                const int kind = static_cast<int>(rng() % 6);
                std::vector<float> key;
                std::optional<std::vector<float>> rows;
                if (kind == 0) {
                    key = test::random_rows(rng, 1, kDim)[0];  // plain key of the same width
                } else if (kind == 1) {
                    key = encoded(test::random_rows(rng, 2, 8));  // another width
                } else {
                    const auto r = test::random_rows(rng, 1 + rng() % 5, kDim);
                    key = encoded(r);
                    // Storage hands back the INT8 group values, so a cell's
                    // rows are the same whichever source serves them.
                    std::vector<float> values;
                    for (const auto& row : r) {
                        const auto dq = dequantize_int8_groups(kDim, quantize_int8_groups(kDim, row));
                        values.insert(values.end(), dq.begin(), dq.end());
                    }
                    rows = values;
                }
                idx.insert(id, owner, key);
                store.keys[id] = rows ? encode_token_key(*rows, kDim) : key;
                ref.cells.push_back({id, owner, pool_key(key), rows});
            }
            // Removals leave holes that later cells' data fills.
            for (CellId id = 3; id < n_cells; id += 7) {
                idx.remove(id);
                std::erase_if(ref.cells, [&](const Reference::Cell& c) { return c.id == id; });
            }
            const auto q_rows = test::random_rows(rng, 3, kDim);
            const std::vector<std::vector<float>> queries = {
                encoded(q_rows),
                q_rows[0],                                           // plain, full width
                std::vector<float>(q_rows[1].begin(), q_rows[1].begin() + 25),  // plain prefix
                encoded(test::random_rows(rng, 2, 25)),              // encoded, shorter rows
                encoded(test::random_rows(rng, 2, 60)),              // encoded, longer rows
            };
            CellIdSet some;
            for (CellId id = 0; id < n_cells; id += 2) some.insert(id);
            const KeyFetcher f = store.fetcher();
            for (std::size_t qi = 0; qi < queries.size(); ++qi) {
                for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
                    for (const CellIdSet* cand : std::vector<const CellIdSet*>{nullptr, &some}) {
                        for (std::size_t k : {1u, 4u, 100u}) {
                            SCOPED_TRACE(::testing::Message() << "query " << qi << " owner " << owner.has_value()
                                                              << " candidates " << (cand != nullptr) << " k " << k);
                            const auto got = idx.search_with_fetcher(queries[qi], k, owner, cand, f);
                            EXPECT_EQ(got, ref.search(queries[qi], k, owner, cand));
                            EXPECT_EQ(idx.search_filtered(queries[qi], k, owner, cand, &f), got);
                        }
                    }
                }
            }
        }
    }
}

// The INT8 search scores eager rows only, each pair from its codes.
TEST(PerTokenSearch, Int8SearchScoresEagerRows) {
    std::mt19937 rng(13);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, true);
    std::vector<std::vector<std::vector<float>>> cells;
    for (CellId id = 0; id < 20; ++id) {
        cells.push_back(test::random_rows(rng, 1 + id % 4, 16));
        idx.insert(id, id % 2, encoded(cells.back()));
    }
    const auto q = test::random_rows(rng, 2, 16);
    const float inv = 1.0f / std::sqrt(16.0f);
    std::vector<SearchHit> want;
    for (CellId id = 0; id < 20; ++id) {
        if (id % 2 != 1) continue;
        std::vector<float> scores;
        for (const auto& row : cells[id]) {
            for (const auto& qr : q) scores.push_back(test::int8_pair_score(qr, row, inv));
        }
        want.push_back({id, 1, aggregate_cell_scores(scores, true, 5)});
    }
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.score > b.score; });
    want.resize(3);
    EXPECT_EQ(idx.search(encoded(q), 3, OwnerId{1}), want);
    EXPECT_EQ(idx.search_filtered(encoded(q), 3, OwnerId{1}, nullptr, nullptr), want);
    // Rows of another width, a malformed query, the lazy tier: no hits.
    EXPECT_TRUE(idx.search(encoded(test::random_rows(rng, 1, 8)), 3, std::nullopt).empty());
    EXPECT_TRUE(idx.search(test::malformed_key(), 3, std::nullopt).empty());
    PerTokenIndex lazy(true, PipelineConfig{}, 512, 32768, false);
    lazy.insert(1, 0, encoded(q));
    EXPECT_TRUE(lazy.search(encoded(q), 3, std::nullopt).empty());
}

// Cells whose pooled keys score alike are taken by ascending id, whatever
// order inserts and removals left them in.
TEST(PerTokenSearch, CoarseTiesTakeLowerIds) {
    std::mt19937 rng(19);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, false);
    const auto same = test::random_rows(rng, 2, 4);
    const auto q = encoded(test::random_rows(rng, 2, 4));
    // Inserted from the highest id down, so slot order runs against id order.
    for (CellId id = 700; id-- > 0;) idx.insert(id, 0, encoded(same));
    // A far better key for two cells; removals move other cells into freed
    // slots.
    const std::vector<float> pq = pool_key(q);
    std::vector<float> big(4);
    for (std::size_t j = 0; j < 4; ++j) big[j] = pq[j] * 100.0f;
    idx.insert(650, 0, big);
    idx.insert(651, 0, big);
    for (CellId id = 0; id < 40; id += 3) idx.remove(id);

    CellIdSet want{650, 651};
    for (CellId id = 0; want.size() < 256; ++id) {
        if (id % 3 != 0 || id >= 40) want.insert(id);
    }
    EXPECT_EQ(idx.coarse_candidates(q, 2, std::nullopt), want);
}

// A cell re-inserted with a plain key keeps the rows its encoded key left in
// the INT8 cache, and the search still scores them from there, though no
// cell's key is encoded any more; once they are gone nothing is scored or
// read. Without any cache, an encoded cell is read from storage.
TEST(PerTokenSearch, CachedRowsOutliveAnEncodedKey) {
    std::mt19937 rng(23);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, false);
    FakeKeyStore store;
    const auto rows = test::random_rows(rng, 2, 8);
    const auto q = encoded(test::random_rows(rng, 3, 8));
    idx.insert(1, 4, encoded(rows));
    const auto before = idx.search_with_fetcher(q, 5, std::nullopt, nullptr, store.fetcher());
    ASSERT_EQ(hit_ids(before), (std::vector<CellId>{1}));
    idx.insert(1, 4, rows[0]);
    EXPECT_EQ(idx.search_with_fetcher(q, 5, std::nullopt, nullptr, store.fetcher()), before);

    idx.remove(1);
    idx.insert(2, 4, rows[1]);
    store.keys[2] = encoded(rows);  // never read: the cell's key was plain
    EXPECT_TRUE(idx.search_with_fetcher(q, 5, std::nullopt, nullptr, store.fetcher()).empty());
    EXPECT_EQ(store.fetches, 0u);

    // Without caches an encoded cell's rows come from storage alone.
    PerTokenIndex bare(true, PipelineConfig{}, 0, 0, false);
    bare.insert(2, 4, encoded(rows));
    EXPECT_EQ(hit_ids(bare.search_with_fetcher(q, 5, std::nullopt, nullptr, store.fetcher())),
              (std::vector<CellId>{2}));
    EXPECT_EQ(store.fetches, 1u);
}

// 512 cells run no coarse stage, 513 do; and a coarse stage that can score
// no pooled key leaves nothing to search.
TEST(PerTokenSearch, CoarseBoundary) {
    std::mt19937 rng(17);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, false);
    FakeKeyStore store;
    for (CellId id = 0; id < 512; ++id) idx.insert(id, id % 2, encoded(test::random_rows(rng, 2, 4)));
    const auto q = encoded(test::random_rows(rng, 2, 4));
    const std::vector<float> short_plain{1, 0.5f, -1};  // pooled length 3 matches no pooled key
    EXPECT_FALSE(idx.coarse_candidates(q, 2, std::nullopt));
    EXPECT_EQ(idx.search_with_fetcher(short_plain, 3, std::nullopt, nullptr, store.fetcher()).size(), 3u);

    idx.insert(512, 0, encoded(test::random_rows(rng, 2, 4)));
    const auto coarse = idx.coarse_candidates(q, 2, std::nullopt);
    ASSERT_TRUE(coarse);
    EXPECT_EQ(coarse->size(), 256u);
    EXPECT_EQ(idx.coarse_candidates(q, 5, std::nullopt)->size(), 320u);
    const auto owned = idx.coarse_candidates(q, 100, OwnerId{1});
    EXPECT_EQ(owned->size(), 256u);  // every cell of owner 1
    for (CellId id : *owned) EXPECT_EQ(id % 2, 1u);
    // Only coarse candidates are scored.
    const auto hits = idx.search_with_fetcher(q, 4, std::nullopt, nullptr, store.fetcher());
    EXPECT_EQ(hits.size(), 4u);
    for (const auto& h : hits) EXPECT_TRUE(coarse->contains(h.cell_id));

    EXPECT_TRUE(idx.search_with_fetcher(short_plain, 3, std::nullopt, nullptr, store.fetcher()).empty());
    EXPECT_EQ(store.fetches, 0u);  // every row came from the INT8 cache
}

}  // namespace
}  // namespace qmr
