// The bound that lets the update of a saved graph skip pairs: it must never
// fall below the f32 similarity, and its kernels must agree in both forms.
#include "qmr/index/vamana/vamana_bound.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qmr/index/vamana/vamana_bound_kernel.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {
namespace {

using Vec = std::vector<float>;

std::int32_t int_dot(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    std::int32_t s = 0;
    for (std::size_t j = 0; j < a.size(); ++j) s += std::int32_t{a[j]} * b[j];
    return s;
}

struct Quantized {
    BoundTerms terms;
    std::vector<std::int16_t> q;
};

Quantized quantized(const Vec& v) {
    Quantized out;
    out.q.resize(2 * ((v.size() + 1) / 2));
    out.terms = quantize_for_bound(v.data(), v.size(), out.q.size() / 2, out.q.data());
    return out;
}

// Vectors across the whole f32 range: ordinary, huge, tiny, subnormal,
// exactly on the integer grid, with zeros, with NaN and infinities, and
// positive values just short of half a step above the grid, so that every
// rounding error has the same sign and the errors add up to their bound.
Vec draw(std::mt19937& rng, std::size_t dim, int kind) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> exponent(-40, 40), level(-2047, 2047), step(0, 2045), pick(0, 31);
    const float scale = std::pow(10.0f, static_cast<float>(exponent(rng)));
    Vec v(dim);
    for (float& x : v) {
        switch (kind) {
            case 0: x = normal(rng); break;
            case 1: x = normal(rng) * scale; break;
            case 2: x = std::numeric_limits<float>::denorm_min() * static_cast<float>(level(rng)); break;
            case 3: x = std::ldexp(static_cast<float>(level(rng)), -11); break;
            case 4: x = pick(rng) < 8 ? 0.0f : normal(rng) * (pick(rng) < 2 ? 1e30f : 1e-30f); break;
            case 5: {
                const int p = pick(rng);
                x = p == 0 ? NAN : p == 1 ? INFINITY : p == 2 ? -INFINITY : normal(rng);
                break;
            }
            default: x = std::ldexp(static_cast<float>(step(rng)) + 0.499f, -11); break;
        }
    }
    if (kind == 6) v[0] = std::ldexp(2047.0f, -11);  // the largest value: a step of 2^-11
    return v;
}

TEST(VamanaBound, NeverBelowTheSimilarity) {
    std::mt19937 rng(29);
    std::size_t tight = 0, ordinary = 0;
    for (std::size_t dim : {1u, 2u, 7u, 64u, 128u, 301u}) {
        for (int trial = 0; trial < 400; ++trial) {
            const int kind_a = trial % 7, kind_b = (trial / 7) % 7;
            const Vec a = draw(rng, dim, kind_a), b = draw(rng, dim, kind_b);
            const Quantized qa = quantized(a), qb = quantized(b);
            const float u = upper_bound(qa.terms, rounding_factor(qa.terms, dim), qb.terms, int_dot(qa.q, qb.q));
            const float s = dot_prefix(a, b);
            SCOPED_TRACE(testing::Message() << "dim " << dim << " kinds " << kind_a << " " << kind_b);
            if (std::isnan(s)) {
                // A NaN similarity must never be skipped.
                EXPECT_TRUE(std::isnan(u) || u == INFINITY) << u;
            } else {
                EXPECT_FALSE(u < s) << u << " < " << s;
            }
            if (kind_a == 0 && kind_b == 0 && dim >= 64) {
                ++ordinary;
                // Ordinary vectors get a bound close enough to skip by.
                const float norms = std::sqrt(dot_prefix(a, a)) * std::sqrt(dot_prefix(b, b));
                if (u - s < 0.01f * norms) ++tight;
            }
        }
    }
    EXPECT_EQ(tight, ordinary);
}

TEST(VamanaBound, IntegerKernelEqualsThePlainLoopInBothForms) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> level(-BOUND_LEVELS, BOUND_LEVELS);
    // Row and block counts around the kernel's tiles of four rows and of
    // three, two and one blocks.
    for (std::size_t pairs : {1u, 3u, 64u, 151u}) {
        for (std::size_t n_rows : {1u, 4u, 5u, 9u}) {
            for (std::size_t n_blocks : {1u, 2u, 3u, 4u, 5u, 7u}) {
                std::vector<std::int16_t> rows(n_rows * 2 * pairs), blocks(n_blocks * 2 * pairs * F32_LANES);
                for (auto& x : rows) x = static_cast<std::int16_t>(level(rng));
                for (auto& x : blocks) x = static_cast<std::int16_t>(level(rng));
                std::vector<std::int32_t> want(n_rows * n_blocks * F32_LANES);
                for (std::size_t r = 0; r < n_rows; ++r)
                    for (std::size_t b = 0; b < n_blocks; ++b)
                        for (std::size_t l = 0; l < F32_LANES; ++l) {
                            std::int32_t s = 0;
                            for (std::size_t j = 0; j < 2 * pairs; ++j)
                                s += std::int32_t{rows[r * 2 * pairs + j]} *
                                     blocks[(b * pairs + j / 2) * 2 * F32_LANES + 2 * l + j % 2];
                            want[(r * n_blocks + b) * F32_LANES + l] = s;
                        }
                std::vector<std::int32_t> got(want.size());
                dot_i16_rows_blocks_scalar(rows.data(), n_rows, pairs, blocks.data(), n_blocks, got.data());
                EXPECT_EQ(got, want);
                if (cpu_has_avx2()) {
                    std::fill(got.begin(), got.end(), 0);
                    dot_i16_rows_blocks_avx2(rows.data(), n_rows, pairs, blocks.data(), n_blocks, got.data());
                    EXPECT_EQ(got, want);
                }
            }
        }
    }
}

TEST(VamanaBound, MasksAgreeInBothForms) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> any(-2.0f, 2.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<std::int32_t> dot(-500000000, 500000000);
    const auto special = [&](float x) {
        const int p = pick(rng);
        return p == 0 ? NAN : p == 1 ? INFINITY : p == 2 ? -INFINITY : x;
    };
    for (std::size_t n_blocks : {1u, 2u, 5u}) {
        for (int trial = 0; trial < 50; ++trial) {
            const std::size_t n = n_blocks * F32_LANES;
            std::vector<std::int32_t> dots(n);
            Vec scale(n), term(n), norm(n), col_floors(n);
            for (std::size_t i = 0; i < n; ++i) {
                dots[i] = dot(rng);
                scale[i] = std::fabs(any(rng)) * 1e-3f;
                term[i] = pick(rng) == 0 ? INFINITY : std::fabs(any(rng)) * 10.0f;
                norm[i] = std::fabs(any(rng));
                col_floors[i] = special(any(rng));
            }
            const BoundTerms row{std::fabs(any(rng)) * 1e-3f, pick(rng) == 0 ? INFINITY : std::fabs(any(rng)),
                                 0.0f, 1.0f};
            const BoundColumns cols{scale.data(), term.data(), norm.data()};
            const float row_floor = special(any(rng));
            Vec bounds_scalar(n), bounds_avx2(n);
            std::vector<std::uint8_t> masks_scalar(n_blocks), masks_avx2(n_blocks);
            bound_masks_scalar(dots.data(), n_blocks, row, 1e-5f, cols, row_floor, col_floors.data(),
                               bounds_scalar.data(), masks_scalar.data());
            bound_masks_avx2(dots.data(), n_blocks, row, 1e-5f, cols, row_floor, col_floors.data(),
                             bounds_avx2.data(), masks_avx2.data());
            EXPECT_EQ(masks_scalar, masks_avx2);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE((std::isnan(bounds_scalar[i]) && std::isnan(bounds_avx2[i])) ||
                            std::bit_cast<std::uint32_t>(bounds_scalar[i]) ==
                                std::bit_cast<std::uint32_t>(bounds_avx2[i]));
            }
        }
    }
}

}  // namespace
}  // namespace qmr::vamana
