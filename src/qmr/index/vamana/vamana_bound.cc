#include "qmr/index/vamana/vamana_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
    double max_abs = 0.0, l1 = 0.0, squares = 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) {
        max_abs = std::max(max_abs, double{sums.max[l]});
        l1 += sums.l1[l];
        squares += sums.squares[l];
    }
    // A NaN or an infinity anywhere makes the sum of magnitudes NaN or inf.
    const bool finite = std::isfinite(l1);
    std::fill(q, q + padded, std::int8_t{0});
    const double norm = std::sqrt(squares);
    BoundTerms t;
    if (!finite || norm > kMaxNorm || (max_abs > 0.0 && max_abs < kMinMagnitude)) {
        t.row_term = t.col_term = std::numeric_limits<float>::infinity();
        return t;
    }
    if (max_abs == 0.0) return t;  // all zeros: every dot is 0
    const double s = max_abs / levels;
    const auto high = static_cast<float>(levels);
    const float inverse = static_cast<float>(1.0 / s);
    std::int32_t l1q = 0, sum = 0;
    levels_fn(x, n8, inverse, high, q, l1q, sum);
    levels_scalar(x + n8, dim - n8, inverse, high, q + n8, l1q, sum);
    t.scale = static_cast<float>(s);
    t.row_term = static_cast<float>(0.5 * s * static_cast<double>(l1q) * kWiden);
    t.col_term = static_cast<float>(0.5 * l1 * kWiden);
    t.norm = static_cast<float>(norm * kWiden);
    t.q_sum = sum;
    return t;
}

}  // namespace

BoundTerms quantize_for_bound_scalar(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     int levels) {
    return quantize_with(&sums_scalar, &levels_scalar, x, dim, padded, q, levels);
}

BoundTerms quantize_for_bound_avx2(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q, int levels) {
    return quantize_with(&sums_avx2, &levels_avx2, x, dim, padded, q, levels);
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
