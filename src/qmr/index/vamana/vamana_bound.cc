#include "qmr/index/vamana/vamana_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr::vamana {

namespace {
// Widening of each margin: beyond the relative rounding of the few f32
// operations that compute the bound, and of the f32 division that picks each
// integer (which may round a value to the integer just past the nearest one
// by at most `levels` x 2^-23 of a step).
constexpr double kWiden = 1.001;
// Vectors beyond these magnitudes are scored exactly: the products of two
// norms must stay finite in f32, and scales must stay normal.
constexpr double kMaxNorm = 1e18;
constexpr double kMinMagnitude = 1e-30;

// Adding and taking away 1.5 x 2^23 rounds a value of magnitude below 2^22
// to the nearest integer (ties to even), in plain f32 operations.
constexpr float kRound = 12582912.0f;
constexpr std::size_t kLanes = 8;

// The sums over a vector's values, lane l taking values l, l + 8, ...:
// eight independent sums that run on vectors (in f64 every order of
// summation is far within the margins).
struct Sums {
    float max[kLanes] = {};
    double l1[kLanes] = {}, squares[kLanes] = {};
};

// Sums over x[0 .. n), n a multiple of eight.
void sums_scalar(const float* x, std::size_t n, Sums& out) {
    for (std::size_t j = 0; j < n; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const float a = std::fabs(x[j + l]);
            out.max[l] = std::max(out.max[l], a);  // a NaN is found later
            out.l1[l] += a;
            out.squares[l] += double{a} * a;
        }
    }
}

// One value rounded to its integer: the f32 operations both forms apply.
// The levels run from -high to high.
std::int32_t level_of(float x, float inverse, float high) {
    const float r = (x * inverse + kRound) - kRound;
    return static_cast<std::int32_t>(std::min(std::max(r, -high), high));
}

// q[0 .. n) from x[0 .. n), with the sums of |q| and of q added to l1q and
// sum.
void levels_scalar(const float* x, std::size_t n, float inverse, float high, std::int8_t* q, std::int32_t& l1q,
                   std::int32_t& sum) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t v = level_of(x[k], inverse, high);
        q[k] = static_cast<std::int8_t>(v);
        l1q += v < 0 ? -v : v;
        sum += v;
    }
}

__attribute__((target("avx2"))) void sums_avx2(const float* x, std::size_t n, Sums& out) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 max = _mm256_setzero_ps();
    __m256d l1_lo = _mm256_setzero_pd(), l1_hi = _mm256_setzero_pd();
    __m256d sq_lo = _mm256_setzero_pd(), sq_hi = _mm256_setzero_pd();
    for (std::size_t j = 0; j < n; j += kLanes) {
        const __m256 a = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j));
        // max_ps returns its second operand when either is NaN, as
        // std::max(max, a) keeps max.
        max = _mm256_max_ps(a, max);
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(a));
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
        l1_lo = _mm256_add_pd(l1_lo, lo);
        l1_hi = _mm256_add_pd(l1_hi, hi);
        sq_lo = _mm256_add_pd(sq_lo, _mm256_mul_pd(lo, lo));
        sq_hi = _mm256_add_pd(sq_hi, _mm256_mul_pd(hi, hi));
    }
    _mm256_storeu_ps(out.max, max);
    _mm256_storeu_pd(out.l1, l1_lo);
    _mm256_storeu_pd(out.l1 + 4, l1_hi);
    _mm256_storeu_pd(out.squares, sq_lo);
    _mm256_storeu_pd(out.squares + 4, sq_hi);
}

__attribute__((target("avx2"))) void levels_avx2(const float* x, std::size_t n, float inverse, float high_value,
                                                 std::int8_t* q, std::int32_t& l1q, std::int32_t& sum) {
    const __m256 inverse8 = _mm256_set1_ps(inverse), round = _mm256_set1_ps(kRound);
    const __m256 low = _mm256_set1_ps(-high_value), high = _mm256_set1_ps(high_value);
    __m256i l1 = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    for (std::size_t k = 0; k < n; k += kLanes) {
        __m256 r = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), inverse8), round), round);
        // No NaN reaches here, so max and min pick as std::max and std::min.
        r = _mm256_min_ps(_mm256_max_ps(r, low), high);
        const __m256i v = _mm256_cvttps_epi32(r);
        l1 = _mm256_add_epi32(l1, _mm256_abs_epi32(v));
        total = _mm256_add_epi32(total, v);
        // Eight i32 within a byte each, narrowed: both packs keep them.
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v, v), _mm256_setzero_si256());
        const std::uint32_t lo = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
        const std::uint32_t hi = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(q + k, &lo, 4);
        std::memcpy(q + k + 4, &hi, 4);
    }
    std::int32_t l1_lanes[kLanes], total_lanes[kLanes];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l1_lanes), l1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(total_lanes), total);
    for (std::size_t l = 0; l < kLanes; ++l) {
        l1q += l1_lanes[l];
        sum += total_lanes[l];
    }
}

using SumsFn = void (*)(const float*, std::size_t, Sums&);
using LevelsFn = void (*)(const float*, std::size_t, float, float, std::int8_t*, std::int32_t&, std::int32_t&);

// What a vector's sums give: its terms when every value rounds to 0 (a
// vector scored exactly only, or all zeros), else the scale to round with.
struct Plan {
    BoundTerms terms;
    bool round = false;
    float inverse = 0.0f;
    double s = 0.0, l1 = 0.0, norm = 0.0;
};

// From the largest magnitude and the eight sums of magnitudes and of
// squares (sum k at l1[k * stride] and squares[k * stride]), added in order.
Plan plan_of(double max_abs, const double* l1_sums, const double* square_sums, std::size_t stride, int levels) {
    double l1 = 0.0, squares = 0.0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        l1 += l1_sums[k * stride];
        squares += square_sums[k * stride];
    }
    // A NaN or an infinity anywhere makes the sum of magnitudes NaN or inf.
    const bool finite = std::isfinite(l1);
    const double norm = std::sqrt(squares);
    Plan p;
    if (!finite || norm > kMaxNorm || (max_abs > 0.0 && max_abs < kMinMagnitude)) {
        p.terms.row_term = p.terms.col_term = std::numeric_limits<float>::infinity();
        return p;
    }
    if (max_abs == 0.0) return p;  // all zeros: every dot is 0
    p.round = true;
    p.s = max_abs / levels;
    p.inverse = static_cast<float>(1.0 / p.s);
    p.l1 = l1;
    p.norm = norm;
    return p;
}

// The terms of a rounded vector, from its plan and the sums of |q| and q.
BoundTerms terms_of(const Plan& p, std::int32_t l1q, std::int32_t sum) {
    BoundTerms t;
    t.scale = static_cast<float>(p.s);
    t.row_term = static_cast<float>(0.5 * p.s * static_cast<double>(l1q) * kWiden);
    t.col_term = static_cast<float>(0.5 * p.l1 * kWiden);
    t.norm = static_cast<float>(p.norm * kWiden);
    t.q_sum = sum;
    return t;
}

// The quantization with the given forms of its two vector passes; the
// values past the last whole eight are taken one by one.
BoundTerms quantize_with(SumsFn sums_fn, LevelsFn levels_fn, const float* x, std::size_t dim, std::size_t padded,
                         std::int8_t* q, int levels) {
    const std::size_t n8 = dim / kLanes * kLanes;
    Sums sums;
    sums_fn(x, n8, sums);
    for (std::size_t j = n8; j < dim; ++j) {
        const float a = std::fabs(x[j]);
        sums.max[0] = std::max(sums.max[0], a);
        sums.l1[0] += a;
        sums.squares[0] += double{a} * a;
    }
    std::fill(q, q + padded, std::int8_t{0});
    double max_abs = 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) max_abs = std::max(max_abs, double{sums.max[l]});
    const Plan p = plan_of(max_abs, sums.l1, sums.squares, 1, levels);
    if (!p.round) return p.terms;
    const auto high = static_cast<float>(levels);
    std::int32_t l1q = 0, sum = 0;
    levels_fn(x, n8, p.inverse, high, q, l1q, sum);
    levels_scalar(x + n8, dim - n8, p.inverse, high, q + n8, l1q, sum);
    return terms_of(p, l1q, sum);
}

// The magnitudes of eight vectors' value at x added to their sums. Each
// square is exact in f64 (a product of two f32), so the fused add rounds
// only the sum, as the separate product and sum round it.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void add_magnitudes(const float* x,
                                                                                              __m256& max,
                                                                                              __m512d& l1,
                                                                                              __m512d& squares) {
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_loadu_ps(x));
    // max_ps returns its second operand when either is NaN, as
    // std::max(max, a) keeps max.
    max = _mm256_max_ps(a, max);
    const __m512d d = _mm512_maskz_cvtps_pd(0xff, a);  // all lanes
    l1 = _mm512_add_pd(l1, d);
    squares = _mm512_fmadd_pd(d, d, squares);
}

// Eight vectors' values at x[0 .. 16) (two values of each), where `load`
// has them (zeros elsewhere), rounded to the nearest integer, ties to
// even, as i32: with no NaN and |x * inverse| far below 2^22 in a rounded
// vector, adding and taking away kRound rounds so too. Zero in a vector
// not in `rounded`. level_of's clamp is left to the caller.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512i nearest_pair(
    const float* x, __mmask16 load, __m512 inverse, __mmask16 rounded) {
    return _mm512_maskz_cvtps_epi32(rounded, _mm512_mul_ps(_mm512_maskz_loadu_ps(load, x), inverse));
}

// Eight values (the first `rows` <= 8 loaded, zeros for the rest) of eight
// vectors at x rounded, quadword l holding vector l's, and the sums of |q|
// and of q + 128 over the eight values added to lane l of l1q and
// biased_total.
template <bool kWhole>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512i level_group(
    const float* x, std::size_t rows, __m512 inverse, __mmask16 rounded, __m512i low, __m512i high, __m512i& l1q,
    __m512i& biased_total) {
    __m512i v[4];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t have = kWhole ? 2 : std::min<std::size_t>(2, rows > 2 * i ? rows - 2 * i : 0);
        const auto load = static_cast<__mmask16>((1u << (have * kLanes)) - 1);
        v[i] = nearest_pair(x + 2 * i * kLanes, load, inverse, rounded);
    }
    // The saturating packs, then the clamp to the levels (within a byte),
    // give what the clamp alone gives: byte 4i + m of 128-bit lane L is then
    // value 2i + (L >= 2) of vector 4 (L % 2) + m.
    const __m512i packed = _mm512_min_epi8(
        _mm512_max_epi8(_mm512_packs_epi16(_mm512_packs_epi32(v[0], v[1]), _mm512_packs_epi32(v[2], v[3])), low),
        high);
    // Each 4 x 4 of bytes transposed: dword m of lane L holds values
    // (L >= 2), 2 + (L >= 2), ... of vector 4 (L % 2) + m; the even and odd
    // values of vector l brought together in quadword l, then put in order.
    const __m512i by_vector =
        _mm512_shuffle_epi8(packed, _mm512_set4_epi32(0x0f0b0703, 0x0e0a0602, 0x0d090501, 0x0c080400));
    const __m512i paired = _mm512_maskz_permutexvar_epi32(
        0xffff, _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15), by_vector);
    const __m512i t =
        _mm512_shuffle_epi8(paired, _mm512_set4_epi32(0x0f0b0e0a, 0x0d090c08, 0x07030602, 0x05010400));
    const __m512i zero = _mm512_setzero_si512();
    l1q = _mm512_add_epi64(l1q, _mm512_sad_epu8(_mm512_abs_epi8(t), zero));
    biased_total = _mm512_add_epi64(biased_total, _mm512_sad_epu8(_mm512_xor_si512(t, _mm512_set1_epi8(-128)), zero));
    return t;
}

// Where the block's integers go: vector l's row at q + l * padded.
struct RowsOut {
    std::int8_t* q;
    std::size_t padded;

    // Values j .. j + 7 (quadword l of t vector l's), the first `rows` of them kept.
    template <bool kWhole>
    __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) void put(__m512i t, std::size_t j,
                                                                                std::size_t rows) const {
        if constexpr (kWhole) {
            const __m256i halves[2] = {_mm512_maskz_extracti64x4_epi64(0xf, t, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xf, t, 1)};
            for (std::size_t h = 0; h < 2; ++h) {
                const __m128i quarters[2] = {_mm256_castsi256_si128(halves[h]),
                                             _mm256_extracti128_si256(halves[h], 1)};
                for (std::size_t k = 0; k < 2; ++k) {
                    std::int8_t* row = q + (4 * h + 2 * k) * padded + j;
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), quarters[k]);
                    _mm_storeh_pd(reinterpret_cast<double*>(row + padded), _mm_castsi128_pd(quarters[k]));
                }
            }
        } else {
            alignas(64) std::int8_t bytes[kLanes * kLanes];
            _mm512_store_si512(bytes, t);
            for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(q + l * padded + j, bytes + l * kLanes, rows);
        }
    }
    // Zeros past the values.
    void finish(std::size_t dim) const {
        for (std::size_t l = 0; l < kLanes; ++l) std::fill(q + l * padded + dim, q + (l + 1) * padded, std::int8_t{0});
    }
};

// Where the block's integers go in steps of four values: values 4s ..
// 4s + 3 of vector l at steps[s * stride + 4 l ...].
struct StepsOut {
    std::int8_t* steps;
    std::size_t stride, padded;

    // Values j .. j + 7, two whole steps (zeros past the values loaded).
    template <bool kWhole>
    __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) void put(__m512i t, std::size_t j,
                                                                                std::size_t) const {
        // Dword 2l of t is vector l's first step, dword 2l + 1 its second.
        const __m512i by_step = _mm512_maskz_permutexvar_epi32(
            0xffff, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), t);
        std::int8_t* at = steps + j / 4 * stride;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_maskz_extracti64x4_epi64(0xf, by_step, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + stride), _mm512_maskz_extracti64x4_epi64(0xf, by_step, 1));
    }
    // Zero steps past the values' last eight.
    __attribute__((target("avx512f,avx512bw,avx512vl"))) void finish(std::size_t dim) const {
        for (std::size_t k = (dim + kLanes - 1) / kLanes * kLanes; k < padded; k += 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(steps + k / 4 * stride), _mm256_setzero_si256());
        }
    }
};

}  // namespace

namespace {

using QuantizeFn = BoundTerms (*)(const float*, std::size_t, std::size_t, std::int8_t*, int);

// Each vector of the block copied out and quantized alone by `fn`.
void quantize_each(QuantizeFn fn, const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                   BoundTerms* terms, int levels) {
    std::vector<float> row(dim);
    for (std::size_t l = 0; l < kLanes; ++l) {
        for (std::size_t j = 0; j < dim; ++j) row[j] = block[j * kLanes + l];
        terms[l] = fn(row.data(), dim, padded, q + l * padded, levels);
    }
}

}  // namespace

void quantize_block_for_bound_scalar(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     BoundTerms* terms, int levels, const float*) {
    quantize_each(&quantize_for_bound_scalar, block, dim, padded, q, terms, levels);
}

namespace {

// Lane l of each register is vector l: eight vectors' sums at once, each
// added in the order quantize_with adds it (value j to sum j % 8, the
// values past the last whole eight to sum 0), in f64 as there.
template <class Out>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void quantize_block_avx512(
    const float* block, std::size_t dim, const Out& out, BoundTerms* terms, int levels, const float* next) {
    const std::size_t n8 = dim / kLanes * kLanes;
    // The hardware fetches ahead only within a page, which a block of 128
    // values fills: the next block is fetched while this one is summed.
    const char* ahead = reinterpret_cast<const char*>(next != nullptr ? next : block);
    // The largest magnitude is the same whichever order finds it: one
    // running maximum per sum, so that they do not wait on each other.
    __m256 max[kLanes];
    __m512d l1[kLanes], squares[kLanes];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) {
        max[k] = _mm256_setzero_ps();
        l1[k] = squares[k] = _mm512_setzero_pd();
    }
    for (std::size_t j = 0; j < n8; j += kLanes) {
        for (std::size_t c = 0; c < kLanes * kLanes * sizeof(float); c += 64) {
            _mm_prefetch(ahead + j * kLanes * sizeof(float) + c, _MM_HINT_T0);
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kLanes; ++k) add_magnitudes(block + (j + k) * kLanes, max[k], l1[k], squares[k]);
    }
    for (std::size_t j = n8; j < dim; ++j) {
        _mm_prefetch(ahead + j * kLanes * sizeof(float), _MM_HINT_T0);
        add_magnitudes(block + j * kLanes, max[0], l1[0], squares[0]);
    }
    // The plans of the eight vectors side by side, each as plan_of makes
    // it: the sums added in the same order, each test and f64 operation
    // the same.
    __m512d l1_all = _mm512_setzero_pd(), squares_all = _mm512_setzero_pd();
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) {
        l1_all = _mm512_add_pd(l1_all, l1[k]);
        squares_all = _mm512_add_pd(squares_all, squares[k]);
    }
#pragma GCC unroll 8
    for (std::size_t k = 1; k < kLanes; ++k) max[0] = _mm256_max_ps(max[k], max[0]);
    const __m512d max_abs = _mm512_maskz_cvtps_pd(0xff, max[0]);  // all lanes
    const __m512d norm = _mm512_maskz_sqrt_pd(0xff, squares_all);
    const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    // Sums of magnitudes are never negative: finite is below +inf (and not NaN).
    const __mmask8 finite = _mm512_cmp_pd_mask(l1_all, inf, _CMP_LT_OQ);
    const __mmask8 exact_only = static_cast<__mmask8>(
        ~finite | _mm512_cmp_pd_mask(norm, _mm512_set1_pd(kMaxNorm), _CMP_GT_OQ) |
        (_mm512_cmp_pd_mask(max_abs, _mm512_setzero_pd(), _CMP_GT_OQ) &
         _mm512_cmp_pd_mask(max_abs, _mm512_set1_pd(kMinMagnitude), _CMP_LT_OQ)));
    const __mmask8 rounded =
        static_cast<__mmask8>(~exact_only & _mm512_cmp_pd_mask(max_abs, _mm512_setzero_pd(), _CMP_NEQ_UQ));
    const __m512d s = _mm512_div_pd(max_abs, _mm512_set1_pd(static_cast<double>(levels)));
    const __m256 inverse8 = _mm512_maskz_cvtpd_ps(rounded, _mm512_div_pd(_mm512_set1_pd(1.0), s));
    // Each value rounded as level_of rounds it; a vector that is not
    // rounded keeps zeros. Eight values of the eight vectors at a time.
    const __m512 inverse16 = _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(0xff, _mm256_castps_pd(inverse8)));
    const auto rounded16 = static_cast<__mmask16>(rounded | rounded << kLanes);
    const __m512i high = _mm512_set1_epi8(static_cast<char>(levels));
    const __m512i low = _mm512_set1_epi8(static_cast<char>(-levels));
    __m512i l1q = _mm512_setzero_si512(), biased = _mm512_setzero_si512();
    for (std::size_t j = 0; j < n8; j += kLanes) {
        const __m512i t = level_group<true>(block + j * kLanes, kLanes, inverse16, rounded16, low, high, l1q, biased);
        out.template put<true>(t, j, kLanes);
    }
    if (n8 < dim) {
        out.template put<false>(
            level_group<false>(block + n8 * kLanes, dim - n8, inverse16, rounded16, low, high, l1q, biased), n8,
            dim - n8);
    }
    out.finish(dim);
    // Each group of eight values added 128 for each, loaded or not.
    const auto groups = static_cast<long long>((dim + kLanes - 1) / kLanes);
    const __m256i total =
        _mm512_maskz_cvtepi64_epi32(0xff, _mm512_sub_epi64(biased, _mm512_set1_epi64(groups * kLanes * 128)));
    // The terms as terms_of makes them (zeros for an all-zero vector,
    // infinite margins for an exact-only one).
    const __m512d widen = _mm512_set1_pd(kWiden), half = _mm512_set1_pd(0.5);
    const __m512d l1q_d = _mm512_maskz_cvtepi32_pd(0xff, _mm512_maskz_cvtepi64_epi32(0xff, l1q));
    const __m256 inf8 = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 scale = _mm512_maskz_cvtpd_ps(rounded, s);
    const __m256 row_term = _mm256_mask_blend_ps(
        rounded, _mm256_maskz_mov_ps(exact_only, inf8),
        _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(half, s), l1q_d), widen)));
    const __m256 col_term =
        _mm256_mask_blend_ps(rounded, _mm256_maskz_mov_ps(exact_only, inf8),
                             _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(_mm512_mul_pd(half, l1_all), widen)));
    const __m256 norm_term = _mm512_maskz_cvtpd_ps(rounded, _mm512_mul_pd(norm, widen));
    alignas(32) float scales[kLanes], row_terms[kLanes], col_terms[kLanes], norms[kLanes];
    alignas(32) std::int32_t sums[kLanes];
    _mm256_store_ps(scales, scale);
    _mm256_store_ps(row_terms, row_term);
    _mm256_store_ps(col_terms, col_term);
    _mm256_store_ps(norms, norm_term);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), total);
    for (std::size_t l = 0; l < kLanes; ++l) terms[l] = {scales[l], row_terms[l], col_terms[l], norms[l], sums[l]};
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_block_for_bound_avx512(
    const float* block, std::size_t dim, std::size_t padded, std::int8_t* q, BoundTerms* terms, int levels,
    const float* next) {
    quantize_block_avx512(block, dim, RowsOut{q, padded}, terms, levels, next);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_block_for_bound_steps_avx512(
    const float* block, std::size_t dim, std::size_t padded, std::int8_t* steps, std::size_t stride,
    BoundTerms* terms, int levels, const float* next) {
    quantize_block_avx512(block, dim, StepsOut{steps, stride, padded}, terms, levels, next);
}

BoundTerms quantize_for_bound_scalar(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     int levels) {
    return quantize_with(&sums_scalar, &levels_scalar, x, dim, padded, q, levels);
}

BoundTerms quantize_for_bound_avx2(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q, int levels) {
    return quantize_with(&sums_avx2, &levels_avx2, x, dim, padded, q, levels);
}

void quantize_block_for_bound(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                              BoundTerms* terms, int levels, const float* next) {
    static const bool avx512 = cpu_has_avx512();
    // Without AVX-512, each vector on its own, by the best form for one.
    avx512 ? quantize_block_for_bound_avx512(block, dim, padded, q, terms, levels, next)
           : quantize_each(&quantize_for_bound, block, dim, padded, q, terms, levels);
}

BoundTerms quantize_for_bound(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q, int levels) {
    static const bool avx2 = cpu_has_avx2();
    return avx2 ? quantize_for_bound_avx2(x, dim, padded, q, levels)
                : quantize_for_bound_scalar(x, dim, padded, q, levels);
}

float rounding_factor(const BoundTerms& a, std::size_t dim) {
    const double u = std::ldexp(1.0, -24);
    const double d = static_cast<double>(dim);
    if (d * u >= 0.5) return std::numeric_limits<float>::infinity();
    const double gamma = d * u / (1.0 - d * u);
    // Room for the rounding of the bound's own six f32 operations.
    return static_cast<float>((gamma + 4e-6) * a.norm * kWiden);
}

float bound_threshold(const BoundTerms& a, float a_factor, const BoundTerms& col_max, float floor) {
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    for (float x : {a.scale, a.row_term, a_factor, col_max.scale, col_max.col_term, col_max.norm}) {
        if (!std::isfinite(x) || x < 0.0f) return kNone;
    }
    if (std::isnan(floor) || a.scale == 0.0f) return kNone;
    // The product at which the bound reaches the floor, estimated in f64 a
    // little low, and kept only if the bound just below it is below the floor.
    const double at_zero = upper_bound_of_product(a, a_factor, col_max, 0.0f);
    const double exact = (double{floor} - at_zero) / double{a.scale};
    const double low = exact - std::fabs(exact) * 1e-5 - 1e-30;
    if (!(std::fabs(low) < 1e30)) return kNone;
    const auto p = static_cast<float>(low);
    const float below = std::nextafter(p, kNone);
    return upper_bound_of_product(a, a_factor, col_max, below) < floor ? p : kNone;
}

}  // namespace qmr::vamana
