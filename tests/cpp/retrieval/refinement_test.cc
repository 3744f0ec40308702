#include "qmr/retrieval/refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "per_token_fixture.h"
#include "test_util/hit_ids.h"

namespace qmr {
namespace {

using test::encoded;
using test::FakeKeyStore;
using test::hit_ids;

TEST(Refinement, ModeNames) {
    struct Case {
        const char* mode;
        const char* name;  // null: refused
    };
    const std::vector<Case> cases = {
        {"none", "none"},       {"centered", "centered"}, {"mean_centered", "centered"}, {"whitened", "whitened"},
        {"zca", "whitened"},    {"prf", "prf"},           {"latent_prf", "prf"},         {"ZCA", nullptr},
        {"None", nullptr},      {" zca", nullptr},        {"prf ", nullptr},             {"", nullptr},
        {"mean-centered", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto s = parse_refinement_mode(c.mode);
        if (c.name == nullptr) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name(), c.name);
        EXPECT_EQ(s->is_noop(), std::string(c.name) == "none");
    }
    const auto prf = parse_refinement_mode("latent_prf", 0.5f, std::nullopt, 0);
    const auto& p = dynamic_cast<const LatentPrfStrategy&>(*prf);
    EXPECT_EQ(p.alpha, 0.5f);
    EXPECT_EQ(p.beta, 0.3f);
    EXPECT_EQ(p.k_prime, 0u);
    std::ostringstream text;
    p.describe(text);
    EXPECT_EQ(text.str(), "LatentPrfStrategy { alpha: 0.5, beta: 0.3, k_prime: 0 }");
    // Parameters are ignored for other modes.
    EXPECT_EQ(parse_refinement_mode("none", 0.5f)->name(), "none");
}

// A lazy stage whose INT8 tier holds nothing, so every row is read from the
// store exactly as inserted.
struct Corpus {
    PerTokenIndex index{true, PipelineConfig{}, 512, 0, false};
    FakeKeyStore store;
    KeyFetcher fetcher = store.fetcher();

    void add(CellId id, OwnerId owner, const std::vector<float>& key) {
        index.insert(id, owner, key);
        store.keys[id] = key;
    }
};

std::vector<SearchHit> hits_of(std::vector<CellId> ids) {
    std::vector<SearchHit> out;
    for (CellId id : ids) out.push_back({id, 0, 0.5f});
    return out;
}

TEST(Refinement, NoOpKeepsEverything) {
    Corpus c;
    std::vector<SearchHit> ten;
    for (CellId id = 0; id < 10; ++id) ten.push_back({id, 1, static_cast<float>(id)});
    auto out = NoOpStrategy().refine(c.index, encoded({{1, 2}}), ten, 4, std::nullopt, &c.fetcher);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ten);
}

// Mean (1, 1); the centred query (2, 0) meets A's centred rows (2, 0),
// (0, 0) and B's (-1, 1), (-1, -1). Centring reverses the given order.
TEST(Refinement, MeanCenteredScoresAHandComputedFixture) {
    Corpus c;
    c.add(1, 0, encoded({{3, 1}, {1, 1}}));
    c.add(2, 0, encoded({{0, 2}, {0, 0}}));
    const auto q = encoded({{3, 1}});
    std::vector<SearchHit> given = {{2, 0, 0.9f}, {99, 0, 0.8f}, {1, 0, 0.1f}};  // 99 has no rows
    const float inv = 1.0f / std::sqrt(2.0f);
    auto out = MeanCenteredStrategy().refine(c.index, q, given, 10, std::nullopt, &c.fetcher);
    ASSERT_TRUE(out);
    const std::vector<SearchHit> want = {{1, 0, (4.0f * inv + 0.0f * inv) / 2.0f},
                                         {2, 0, (-2.0f * inv + -2.0f * inv) / 2.0f},
                                         {99, 0, -std::numeric_limits<float>::infinity()}};
    EXPECT_EQ(*out, want);
    auto cut = MeanCenteredStrategy().refine(c.index, q, given, 1, std::nullopt, &c.fetcher);
    EXPECT_EQ(*cut, std::vector<SearchHit>{want[0]});

    // A plain query, or one of another dimension: unchanged and uncut.
    for (const auto& other : {std::vector<float>{3, 1}, encoded({{3, 1, 0}})}) {
        auto same = MeanCenteredStrategy().refine(c.index, other, given, 1, std::nullopt, &c.fetcher);
        EXPECT_EQ(*same, given);
    }
    // The second moments were just switched on in the lazy tier and cover
    // no row yet: whitening has no matrix and centres instead.
    auto whitened = WhiteningStrategy().refine(c.index, q, given, 10, std::nullopt, &c.fetcher);
    ASSERT_TRUE(whitened);
    EXPECT_EQ(*whitened, want);
    EXPECT_TRUE(c.index.second_moments_enabled());
    EXPECT_EQ(c.index.eigendecompositions(), 0u);
}

// Rows with correlated components: z x a fixed mixing matrix, plus an offset.
std::vector<std::vector<float>> correlated_rows(std::mt19937& rng, std::size_t n, float offset) {
    const float mix[4][4] = {{2, 0, 0, 0}, {1, 1, 0, 0}, {0.5f, 0, 0.3f, 0}, {0, 1, 1, 0.7f}};
    std::vector<std::vector<float>> rows;
    for (const auto& z : test::random_rows(rng, n, 4)) {
        std::vector<float> r(4, offset);
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < 4; ++j) r[i] += mix[i][j] * z[j];
        rows.push_back(r);
    }
    return rows;
}

// W x cov x W is the identity, W is symmetric.
void expect_whitens(const std::vector<float>& w, const std::vector<float>& cov) {
    constexpr std::size_t d = 4;
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            EXPECT_EQ(w[i * d + j], w[j * d + i]);
            double s = 0;
            for (std::size_t a = 0; a < d; ++a)
                for (std::size_t b = 0; b < d; ++b) s += double(w[i * d + a]) * cov[a * d + b] * w[b * d + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 2e-3) << i << "," << j;
        }
    }
}

// The sample covariance (divided by n) of rows, in double precision.
std::vector<double> sample_covariance(const std::vector<std::vector<float>>& rows) {
    std::vector<double> mean(4, 0.0), cov(16, 0.0);
    for (const auto& r : rows)
        for (std::size_t i = 0; i < 4; ++i) mean[i] += r[i] / double(rows.size());
    for (const auto& r : rows)
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < 4; ++j) cov[i * 4 + j] += (r[i] - mean[i]) * (r[j] - mean[j]) / double(rows.size());
    return cov;
}

TEST(Refinement, EagerWhiteningAndItsCache) {
    std::mt19937 rng(21);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, true);
    std::vector<std::vector<float>> all;
    for (CellId id = 0; id < 100; ++id) {
        const auto rows = correlated_rows(rng, 3, 0.5f);
        all.insert(all.end(), rows.begin(), rows.end());
        idx.insert(id, 0, encoded(rows));
    }
    auto w = idx.whitening_matrix();
    ASSERT_TRUE(w && *w);
    auto cov = idx.covariance();
    ASSERT_TRUE(cov && *cov);
    expect_whitens(**w, **cov);
    // The eager tier seeds the moments from its INT8 rows: close to the
    // true covariance.
    const auto want = sample_covariance(all);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR((**cov)[i], want[i], 0.05 * (1 + std::fabs(want[i])));

    // One decomposition for two reads without an insert, a second after an
    // insert, none more after a removal.
    const WhiteningStrategy s;
    const auto q = encoded(correlated_rows(rng, 2, 0.5f));
    const auto given = hits_of({1, 2, 3});
    EXPECT_EQ(idx.eigendecompositions(), 1u);
    ASSERT_TRUE(s.refine(idx, q, given, 3, std::nullopt, nullptr));
    auto first = s.refine(idx, q, given, 3, std::nullopt, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(idx.eigendecompositions(), 1u);
    EXPECT_EQ(first->size(), 3u);
    idx.insert(500, 0, encoded(correlated_rows(rng, 1, 0.5f)));
    ASSERT_TRUE(s.refine(idx, q, given, 3, std::nullopt, nullptr));
    EXPECT_EQ(idx.eigendecompositions(), 2u);
    idx.remove(500);
    ASSERT_TRUE(s.refine(idx, q, given, 3, std::nullopt, nullptr));
    EXPECT_EQ(idx.eigendecompositions(), 2u);
}

// In the lazy tier the second moments cover only rows inserted after they
// were switched on; the covariance is built from exactly those rows.
TEST(Refinement, LazyCovarianceCoversOnlyTheRowsItSaw) {
    std::mt19937 rng(23);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, false);
    CellId id = 0;
    for (; id < 50; ++id) idx.insert(id, 0, encoded(correlated_rows(rng, 1, 5.0f)));
    auto w = idx.whitening_matrix();
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);  // nothing covered yet: no covariance, no matrix
    const auto one = correlated_rows(rng, 1, -1.0f);
    idx.insert(id++, 0, encoded(one));
    EXPECT_FALSE(*idx.covariance());  // one covered row is not enough

    std::vector<std::vector<float>> covered = one;
    for (int i = 0; i < 400; ++i, ++id) {
        const auto r = correlated_rows(rng, 1, -1.0f);
        covered.push_back(r[0]);
        idx.insert(id, 0, encoded(r));
    }
    EXPECT_EQ(idx.moment_count(), covered.size());
    EXPECT_EQ(idx.token_count(), covered.size() + 50);
    auto cov = idx.covariance();
    ASSERT_TRUE(cov && *cov);
    const auto want = sample_covariance(covered);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR((**cov)[i], want[i], 1e-3 * (1 + std::fabs(want[i])));
    w = idx.whitening_matrix();
    ASSERT_TRUE(w && *w);
    expect_whitens(**w, **cov);
}

// A key so wide that its t x t second moments cannot exist must cost an
// error, never the process.
TEST(Refinement, HugeKeyReportsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators stop the process on impossible sizes instead of failing the request";
#else
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, false);
    ASSERT_TRUE(idx.enable_second_moments());
    const std::size_t t = std::size_t{1} << 23;  // t x t floats: 256 TiB
    std::vector<float> key(t, 0.0f);
    key[0] = 1.0f;
    idx.insert(1, 0, key);
    key[1] = 2.0f;
    idx.insert(2, 0, key);
    EXPECT_EQ(idx.token_count(), 2u);
    EXPECT_TRUE(idx.second_moments().empty());
    const auto w = idx.whitening_matrix();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::CapacityExceeded);
    EXPECT_FALSE(idx.covariance());
    std::vector<float> q(64 + t, 0.0f);
    q[0] = ENCODING_SENTINEL;
    q[ENCODING_DIM_IDX] = static_cast<float>(t);
    const auto refined = WhiteningStrategy().refine(idx, q, hits_of({1}), 1, std::nullopt, nullptr);
    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error().kind(), ErrorKind::CapacityExceeded);
    // The stage still works.
    EXPECT_EQ(idx.len(), 2u);
    EXPECT_EQ(idx.cell_count(), 2u);
#endif
}

TEST(Refinement, FeedbackMovesTheQuery) {
    Corpus c;
    c.add(1, 0, encoded({{1, 0}}));
    c.add(2, 0, encoded({{0.9f, 0.9f}}));
    const auto q = encoded({{1, 0}});
    const auto initial = c.index.search_with_fetcher(q, 2, std::nullopt, nullptr, c.fetcher);
    ASSERT_EQ(hit_ids(initial), (std::vector<CellId>{1, 2}));

    // The mean row of the two hits pulls the query towards cell 2.
    const LatentPrfStrategy prf;
    auto out = prf.refine(c.index, q, initial, 2, std::nullopt, &c.fetcher);
    ASSERT_TRUE(out);
    const float recip = 1.0f / 2.0f;
    const std::vector<float> fb{(1.0f + 0.9f) * recip, (0.0f + 0.9f) * recip};
    const auto moved = encoded({{0.7f * 1.0f + 0.3f * fb[0], 0.7f * 0.0f + 0.3f * fb[1]}});
    EXPECT_EQ(*out, c.index.search_with_fetcher(moved, 2, std::nullopt, nullptr, c.fetcher));
    EXPECT_EQ(hit_ids(*out), (std::vector<CellId>{2, 1}));
    // Without a fetcher the lazy rows are unavailable: no feedback.
    EXPECT_EQ(*prf.refine(c.index, q, initial, 2, std::nullopt, nullptr), initial);

    // k_prime 0 changes nothing, not even the length.
    const auto three = hits_of({1, 2, 3});
    EXPECT_EQ(*LatentPrfStrategy(0.5f, 0.3f, 0).refine(c.index, q, three, 1, std::nullopt, &c.fetcher), three);
    // A re-search that finds nothing (no cell of owner 9) gives the incoming
    // hits cut to k.
    EXPECT_EQ(*prf.refine(c.index, q, three, 2, OwnerId{9}, &c.fetcher), hits_of({1, 2}));
}

}  // namespace
}  // namespace qmr
