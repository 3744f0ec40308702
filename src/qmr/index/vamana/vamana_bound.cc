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

// The low eight bytes of r[j] (eight vectors' values j, for j < 8) into
// rows[l * stride + j]: each vector's eight values side by side.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void transpose_bytes8(const __m128i* r,
                                                                                                std::int8_t* rows,
                                                                                                std::size_t stride) {
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i w[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};
    for (std::size_t k = 0; k < 4; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows + (2 * k) * stride), w[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows + (2 * k + 1) * stride), _mm_unpackhi_epi64(w[k], w[k]));
    }
}

// The magnitudes of eight vectors' value at x added to their sums.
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
    squares = _mm512_add_pd(squares, _mm512_mul_pd(d, d));
}

// Eight vectors' value at x rounded as level_of rounds it (zero for a
// vector not in `rounded`), added to the sums of |q| and q, as bytes.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m128i level_bytes(
    const float* x, __m256 inverse, __mmask8 rounded, __m256 low, __m256 high, __m256i& l1q, __m256i& total) {
    const __m256 round = _mm256_set1_ps(kRound);
    __m256 r = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x), inverse), round), round);
    // No NaN reaches a rounded vector, so max and min pick as std::max and std::min.
    r = _mm256_min_ps(_mm256_max_ps(r, low), high);
    const __m256i v = _mm256_maskz_mov_epi32(rounded, _mm256_cvttps_epi32(r));
    l1q = _mm256_add_epi32(l1q, _mm256_abs_epi32(v));
    total = _mm256_add_epi32(total, v);
    return _mm256_maskz_cvtepi32_epi8(0xff, v);
}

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
                                     BoundTerms* terms, int levels) {
    quantize_each(&quantize_for_bound_scalar, block, dim, padded, q, terms, levels);
}

// Lane l of each register is vector l: eight vectors' sums at once, each
// added in the order quantize_with adds it (value j to sum j % 8, the
// values past the last whole eight to sum 0), in f64 as there.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_block_for_bound_avx512(
    const float* block, std::size_t dim, std::size_t padded, std::int8_t* q, BoundTerms* terms, int levels) {
    const std::size_t n8 = dim / kLanes * kLanes;
    // The largest magnitude is the same whichever order finds it: one
    // running maximum per sum, so that they do not wait on each other.
    __m256 max[kLanes];
    __m512d l1[kLanes], squares[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
        max[k] = _mm256_setzero_ps();
        l1[k] = squares[k] = _mm512_setzero_pd();
    }
    for (std::size_t j = 0; j < n8; j += kLanes) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kLanes; ++k) add_magnitudes(block + (j + k) * kLanes, max[k], l1[k], squares[k]);
    }
    for (std::size_t j = n8; j < dim; ++j) add_magnitudes(block + j * kLanes, max[0], l1[0], squares[0]);
    alignas(64) double l1_lanes[kLanes][kLanes], square_lanes[kLanes][kLanes];
    alignas(32) float max_lanes[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
        _mm512_store_pd(l1_lanes[k], l1[k]);
        _mm512_store_pd(square_lanes[k], squares[k]);
    }
    for (std::size_t k = 1; k < kLanes; ++k) max[0] = _mm256_max_ps(max[k], max[0]);
    _mm256_store_ps(max_lanes, max[0]);
    Plan plans[kLanes];
    alignas(32) float inverse[kLanes];
    __mmask8 rounded = 0;
    for (std::size_t l = 0; l < kLanes; ++l) {
        plans[l] = plan_of(double{max_lanes[l]}, &l1_lanes[0][l], &square_lanes[0][l], kLanes, levels);
        inverse[l] = plans[l].inverse;
        if (plans[l].round) rounded = static_cast<__mmask8>(rounded | (1u << l));
    }
    // Each value rounded as level_of rounds it; a vector that is not
    // rounded keeps zeros. Values go to `bytes` eight vectors at a time,
    // then to the rows eight values at a time.
    const __m256 inverse8 = _mm256_load_ps(inverse);
    const __m256 high = _mm256_set1_ps(static_cast<float>(levels)), low = _mm256_set1_ps(-static_cast<float>(levels));
    __m256i l1q = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    for (std::size_t j = 0; j < n8; j += kLanes) {
        __m128i r[kLanes];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kLanes; ++k) r[k] = level_bytes(block + (j + k) * kLanes, inverse8, rounded, low, high, l1q, total);
        transpose_bytes8(r, q + j, padded);
    }
    alignas(16) std::int8_t bytes[kLanes * kLanes];
    for (std::size_t j = n8; j < dim; ++j) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + (j - n8) * kLanes),
                         level_bytes(block + j * kLanes, inverse8, rounded, low, high, l1q, total));
    }
    // The values past the last whole eight, and zeros past dim.
    for (std::size_t l = 0; l < kLanes; ++l) {
        std::int8_t* row = q + l * padded;
        for (std::size_t t = n8; t < dim; ++t) row[t] = bytes[(t - n8) * kLanes + l];
        std::fill(row + dim, row + padded, std::int8_t{0});
    }
    alignas(32) std::int32_t l1q_lanes[kLanes], total_lanes[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l1q_lanes), l1q);
    _mm256_store_si256(reinterpret_cast<__m256i*>(total_lanes), total);
    for (std::size_t l = 0; l < kLanes; ++l) {
        terms[l] = plans[l].round ? terms_of(plans[l], l1q_lanes[l], total_lanes[l]) : plans[l].terms;
    }
}


BoundTerms quantize_for_bound_scalar(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     int levels) {
    return quantize_with(&sums_scalar, &levels_scalar, x, dim, padded, q, levels);
}

BoundTerms quantize_for_bound_avx2(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q, int levels) {
    return quantize_with(&sums_avx2, &levels_avx2, x, dim, padded, q, levels);
}

void quantize_block_for_bound(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                              BoundTerms* terms, int levels) {
    static const bool avx512 = cpu_has_avx512();
    // Without AVX-512, each vector on its own, by the best form for one.
    avx512 ? quantize_block_for_bound_avx512(block, dim, padded, q, terms, levels)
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
