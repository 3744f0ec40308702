/*
 * Checks that every form of the whitening row multiply equals a plain index-order float loop bit
 * for bit, with NaN matching any NaN. The forms are scalar, dispatching and, when present, AVX2. A
 * second test builds a PerTokenIndex from random token rows and asks WhiteningStrategy to refine
 * five hits. It then rebuilds each score by hand: subtract the token mean, multiply by W, take the
 * dot product with each whitened query row, scale by 1/sqrt(d), and reduce with mean_top_n at the
 * index's top_n.
 */
#include "qmr/retrieval/whiten_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/refinement.h"
#include "special_values.h"

namespace qmr {
namespace {

bool same_value(float x, float y) {
    // Bit equality tells +0 from -0. Any two NaNs count as equal whatever their payloads.
    return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y) || (std::isnan(x) && std::isnan(y));
}

// The plain rule: each output a float sum in index order, from zero.
std::vector<float> multiply_plainly(const std::vector<float>& wt, std::size_t d, const std::vector<float>& in,
                                    std::size_t n_rows) {
    std::vector<float> out(n_rows * d);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t i = 0; i < d; ++i) {
            float s = 0.0f;
            // wt is read down column i (wt[j * d + i]), so output i of a row sums wt[j][i] x in[j]
            // over j from zero in order.
            for (std::size_t j = 0; j < d; ++j) s += wt[j * d + i] * in[r * d + j];
            out[r * d + i] = s;
        }
    }
    return out;
}

// Both forms against the plain rule, for widths and row counts on both
// sides of the tiles.
TEST(WhitenKernel, FormsMatchThePlainSums) {
    std::mt19937 rng(17);
    for (bool non_finite : {false, true}) {
        for (std::size_t d : {1u, 5u, 15u, 16u, 17u, 40u}) {
            for (std::size_t n_rows : {0u, 1u, 3u, 4u, 9u}) {
                SCOPED_TRACE(testing::Message() << "d " << d << " rows " << n_rows << " non-finite " << non_finite);
                const std::vector<float> wt = test::special_values<float>(rng, d * d, non_finite);
                const std::vector<float> in = test::special_values<float>(rng, n_rows * d, non_finite);
                const std::vector<float> want = multiply_plainly(wt, d, in, n_rows);
                using Fn = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
                // The dispatching multiply_rows is tested too, whichever form it picks on this
                // CPU.
                std::vector<Fn> forms = {&multiply_rows_scalar, &multiply_rows};
                if (cpu_has_avx2()) forms.push_back(&multiply_rows_avx2);
                for (Fn f : forms) {
                    // Prefilling with 7.0 makes any output a form fails to write show up as a
                    // mismatch.
                    std::vector<float> got(n_rows * d, 7.0f);
                    f(wt.data(), d, in.data(), n_rows, got.data());
                    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_value(got[i], want[i])) << i;
                }
            }
        }
    }
}

// The whitened rescoring scores each hit exactly as whitening every row one
// output at a time with W's rows would: W is symmetric bit for bit, and the
// scores equal the plain rule's.
TEST(WhitenKernel, WhitenedScoresMatchThePlainRule) {
    std::mt19937 rng(18);
    for (std::size_t d : {24u, 32u}) {
        SCOPED_TRACE(d);
        PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, true);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (CellId id = 0; id < 30; ++id) {
            std::vector<float> rows((1 + rng() % 9) * d);
            // Each cell gets 1 to 9 rows. Every third cell is scaled to 1e-3 and the rest to 5, so
            // the covariance mixes very different magnitudes.
            for (float& x : rows) x = nd(rng) * (id % 3 == 0 ? 1e-3f : 5.0f);
            idx.insert(id, 0, encode_token_key(rows, d));
        }
        const auto w = idx.whitening_matrix();
        ASSERT_TRUE(w && *w);
        const std::vector<float>& wm = **w;
        // The hand whitening below reads W by rows (wm[i * d + j]). It can only match a kernel
        // that reads columns if W is symmetric bit for bit.
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) ASSERT_TRUE(same_value(wm[i * d + j], wm[j * d + i]));

        std::vector<float> query = test::special_values<float>(rng, 5 * d, false);
        const std::vector<float> key = encode_token_key(query, d);
        std::vector<SearchHit> hits;
        // The zero scores are placeholders that refine is expected to replace.
        for (CellId id : {2, 7, 11, 19, 25}) hits.push_back(SearchHit{id, 0, 0.0f});
        const auto refined = WhiteningStrategy().refine(idx, key, hits, hits.size(), std::nullopt, nullptr);
        ASSERT_TRUE(refined);

        // The mean is each token sum times the float reciprocal of the count. Because the score
        // check is exact, these steps must round the way the index's own mean does.
        std::vector<float> mean(idx.token_sum());
        const float recip = 1.0f / static_cast<float>(idx.token_count());
        for (float& m : mean) m *= recip;
        auto whiten = [&](std::vector<float> row) {
            std::vector<float> c(d), out(d);
            for (std::size_t j = 0; j < d; ++j) c[j] = row[j] - mean[j];
            for (std::size_t i = 0; i < d; ++i) {
                float s = 0.0f;
                for (std::size_t j = 0; j < d; ++j) s += wm[i * d + j] * c[j];
                out[i] = s;
            }
            return out;
        };
        std::vector<std::vector<float>> q;
        // The five d-wide query rows are whitened one by one.
        for (std::size_t r = 0; r < 5; ++r) q.push_back(whiten({query.begin() + r * d, query.begin() + (r + 1) * d}));
        const float inv = 1.0f / std::sqrt(static_cast<float>(d));
        for (const SearchHit& hit : *refined) {
            std::vector<float> scores;
            // Each key row of the hit is scored against every query row, with key rows in the
            // outer loop.
            for (const auto& [row, owner] : idx.token_rows(hit.cell_id, nullptr)) {
                const std::vector<float> x = whiten(row);
                for (const auto& qr : q) {
                    float s = 0.0f;
                    for (std::size_t j = 0; j < d; ++j) s += x[j] * qr[j];
                    scores.push_back(s * inv);
                }
            }
            // Exact equality: the refined score must equal the mean of the top_n hand-built
            // scores, including rounding.
            EXPECT_TRUE(same_value(hit.score, mean_top_n(scores, idx.config().top_n))) << hit.cell_id;
        }
    }
}

}  // namespace
}  // namespace qmr
