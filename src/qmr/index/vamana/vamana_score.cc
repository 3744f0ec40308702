#include "qmr/index/vamana/vamana_score.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "qmr/core/transpose8.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {

float dot_prefix(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

float similarity(VamanaValues a, VamanaValues b) {
    // A node standing for zeros gives products of zeros (or NaN against an
    // infinity or NaN), as its zeros would; products commute exactly.
    const std::size_t n = std::min(a.size, b.size);
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) s += a.at(j) * b.at(j);
    return s;
}

float similarity(std::span<const float> a, VamanaValues b) { return similarity(VamanaValues{a.data(), a.size(), 1}, b); }

void add_quotients(float* sum, const float* v, std::size_t m, float count) {
    using F8 = float __attribute__((vector_size(32)));
    const F8 c = {count, count, count, count, count, count, count, count};
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        F8 s, x;
        std::memcpy(&s, sum + j, sizeof s);
        std::memcpy(&x, v + j, sizeof x);
        s = s + x / c;
        std::memcpy(sum + j, &s, sizeof s);
    }
    for (; j < m; ++j) sum[j] = sum[j] + v[j] / count;
}

void dot_pairs_scalar(const float* const* a, const float* const* b, std::size_t len, float* out) {
    float s[PAIR_LANES] = {};
    for (std::size_t j = 0; j < len; ++j) {
#pragma GCC unroll 16
        for (std::size_t p = 0; p < PAIR_LANES; ++p) s[p] += a[p][j] * b[p][j];
    }
    for (std::size_t p = 0; p < PAIR_LANES; ++p) out[p] = s[p];
}

namespace {

// out[l] := the sum over values j0 .. j0 + 7 of pair l's products, added to
// acc lane by lane in element order (lanes are pairs 0 .. 7 of a and b).
__attribute__((target("avx2"), always_inline)) inline __m256 add_eight_products(__m256 acc, const float* const* a,
                                                                                const float* const* b,
                                                                                std::size_t j) {
    // Row p: the products of pair p at values j .. j + 7.
    __m256 r[8];
#pragma GCC unroll 8
    for (std::size_t p = 0; p < 8; ++p) r[p] = _mm256_mul_ps(_mm256_loadu_ps(a[p] + j), _mm256_loadu_ps(b[p] + j));
    // Transposed: value j + k of every pair, lane p for pair p.
    transpose8(r);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, r[k]);
    return acc;
}

}  // namespace

// Two groups of eight pairs, their add chains interleaved so that one
// group's additions run while the other's wait.
__attribute__((target("avx2"))) void dot_pairs_avx2(const float* const* a, const float* const* b, std::size_t len,
                                                    float* out) {
    static_assert(PAIR_LANES == 16);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        acc0 = add_eight_products(acc0, a, b, j);
        acc1 = add_eight_products(acc1, a + 8, b + 8, j);
    }
    float s[PAIR_LANES];
    _mm256_storeu_ps(s, acc0);
    _mm256_storeu_ps(s + 8, acc1);
    for (; j < len; ++j) {
        for (std::size_t p = 0; p < PAIR_LANES; ++p) s[p] += a[p][j] * b[p][j];
    }
    for (std::size_t p = 0; p < PAIR_LANES; ++p) out[p] = s[p];
}

void dot_pairs(const float* const* a, const float* const* b, std::size_t len, float* out) {
    using Fn = void (*)(const float* const*, const float* const*, std::size_t, float*);
    static const Fn fn = cpu_has_avx2() ? &dot_pairs_avx2 : &dot_pairs_scalar;
    fn(a, b, len, out);
}

NodeScorer::NodeScorer(std::span<const float> query, const VamanaIndex& index)
    : query_(query), index_(index), m_(std::min(query.size(), index.dim())) {}

void NodeScorer::score(std::span<const std::size_t> idx, float* out) {
    lanes_.clear();
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (m_ > 0 && index_.in_blocks(idx[i])) {
            lanes_.push_back(i);
        } else {
            out[i] = similarity(query_, index_.values(idx[i]));
        }
    }
    if (lanes_.empty()) return;
    const std::size_t n_blocks = (lanes_.size() + F32_LANES - 1) / F32_LANES;
    // Lanes past the last node keep whatever an earlier call left there
    // (finite values): their results are not read.
    blocks_.resize(n_blocks * m_ * F32_LANES, 0.0f);
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
        const float* v = index_.keys().slot_data(idx[lanes_[l]]);
        float* base = blocks_.data() + (l / F32_LANES) * m_ * F32_LANES + l % F32_LANES;
        for (std::size_t j = 0; j < m_; ++j) base[j * F32_LANES] = v[j * F32_LANES];
    }
    results_.resize(n_blocks * F32_LANES);
    dot_f32_blocks(query_.data(), blocks_.data(), m_, n_blocks, results_.data());
    for (std::size_t l = 0; l < lanes_.size(); ++l) out[lanes_[l]] = results_[l];
}

}  // namespace qmr::vamana
