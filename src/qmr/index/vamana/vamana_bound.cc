#include "qmr/index/vamana/vamana_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qmr::vamana {

namespace {
// Widening of each margin: beyond the relative rounding of the few f32
// operations that compute the bound, and of the f32 division that picks each
// integer (which may round a value to the integer just past the nearest one
// by at most 63 x 2^-23 of a step).
constexpr double kWiden = 1.001;
// Vectors beyond these magnitudes are scored exactly: the products of two
// norms must stay finite in f32, and scales must stay normal.
constexpr double kMaxNorm = 1e18;
constexpr double kMinMagnitude = 1e-30;

// Vectors of eight lanes (two of four for f64), lowered to whatever the
// target has; each lane computes exactly what its scalar operation would.
using F8 = float __attribute__((vector_size(32)));
using F4 = float __attribute__((vector_size(16)));
using D4 = double __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using U8 = std::uint32_t __attribute__((vector_size(32)));
using B8 = std::int8_t __attribute__((vector_size(8)));

// (Vectors are passed by pointer: a 32-byte vector by value would take
// another calling convention with AVX than without.)
void load8(const float* p, F8& v) { std::memcpy(&v, p, sizeof v); }

// |x[0 .. 8)| lane by lane, by clearing the sign bits as fabs does.
void magnitudes(const float* x, F8& v) {
    U8 bits;
    std::memcpy(&bits, x, sizeof bits);
    bits &= 0x7FFFFFFFu;
    std::memcpy(&v, &bits, sizeof v);
}
}  // namespace

BoundTerms quantize_for_bound(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q) {
    // Eight independent sums, a lane each, run on vectors; in f64 every
    // order of summation is far within the margins.
    constexpr std::size_t kLanes = 8;
    F8 max8 = {};
    D4 l1_lo = {}, l1_hi = {}, sq_lo = {}, sq_hi = {};
    std::size_t j = 0;
    for (; j + kLanes <= dim; j += kLanes) {
        F8 a;
        magnitudes(x + j, a);
        max8 = a > max8 ? a : max8;  // a NaN is found below
        const D4 lo = __builtin_convertvector(F4{a[0], a[1], a[2], a[3]}, D4);
        const D4 hi = __builtin_convertvector(F4{a[4], a[5], a[6], a[7]}, D4);
        l1_lo += lo;
        l1_hi += hi;
        sq_lo += lo * lo;
        sq_hi += hi * hi;
    }
    float max_lane[kLanes];
    double l1_lane[kLanes], squares_lane[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        max_lane[l] = max8[l];
        l1_lane[l] = l < 4 ? l1_lo[l] : l1_hi[l - 4];
        squares_lane[l] = l < 4 ? sq_lo[l] : sq_hi[l - 4];
    }
    for (; j < dim; ++j) {
        const float a = std::fabs(x[j]);
        max_lane[0] = std::max(max_lane[0], a);
        l1_lane[0] += a;
        squares_lane[0] += double{a} * a;
    }
    double max_abs = 0.0, l1 = 0.0, squares = 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) {
        max_abs = std::max(max_abs, double{max_lane[l]});
        l1 += l1_lane[l];
        squares += squares_lane[l];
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
    const double s = max_abs / BOUND_LEVELS;
    const float inverse = static_cast<float>(1.0 / s);
    // Adding and taking away 1.5 x 2^23 rounds a value of magnitude below
    // 2^22 to the nearest integer (ties to even), in plain f32 operations.
    constexpr float kRound = 12582912.0f;
    // Eight values at a time, then one by one: the same f32 operations on
    // each value either way.
    constexpr float kLow = -float{BOUND_LEVELS}, kHigh = float{BOUND_LEVELS};
    const F8 inverse8 = {inverse, inverse, inverse, inverse, inverse, inverse, inverse, inverse};
    const F8 round8 = {kRound, kRound, kRound, kRound, kRound, kRound, kRound, kRound};
    const F8 low = {kLow, kLow, kLow, kLow, kLow, kLow, kLow, kLow};
    const F8 high = {kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh};
    I8 l1q8 = {}, sum8 = {};
    std::size_t k = 0;
    for (; k + 8 <= dim; k += 8) {
        F8 r;
        load8(x + k, r);
        r = (r * inverse8 + round8) - round8;
        r = r < low ? low : r;
        r = r > high ? high : r;
        const I8 v = __builtin_convertvector(r, I8);
        const auto bytes = __builtin_convertvector(v, B8);
        std::memcpy(q + k, &bytes, sizeof bytes);
        l1q8 += v < 0 ? -v : v;
        sum8 += v;
    }
    std::int32_t l1q = 0, sum = 0;
    for (std::size_t l = 0; l < 8; ++l) {
        l1q += l1q8[l];
        sum += sum8[l];
    }
    for (; k < dim; ++k) {
        float r = (x[k] * inverse + kRound) - kRound;
        r = std::min(std::max(r, -float{BOUND_LEVELS}), float{BOUND_LEVELS});
        const auto v = static_cast<std::int32_t>(r);
        q[k] = static_cast<std::int8_t>(v);
        l1q += v < 0 ? -v : v;
        sum += v;
    }
    t.scale = static_cast<float>(s);
    t.row_term = static_cast<float>(0.5 * s * static_cast<double>(l1q) * kWiden);
    t.col_term = static_cast<float>(0.5 * l1 * kWiden);
    t.norm = static_cast<float>(norm * kWiden);
    t.q_sum = sum;
    return t;
}

float rounding_factor(const BoundTerms& a, std::size_t dim) {
    const double u = std::ldexp(1.0, -24);
    const double d = static_cast<double>(dim);
    if (d * u >= 0.5) return std::numeric_limits<float>::infinity();
    const double gamma = d * u / (1.0 - d * u);
    // Room for the rounding of the bound's own six f32 operations.
    return static_cast<float>((gamma + 4e-6) * a.norm * kWiden);
}

}  // namespace qmr::vamana
