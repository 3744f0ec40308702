#include "qmr/index/vamana/vamana_bound.h"

#include <algorithm>
#include <cmath>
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
}  // namespace

BoundTerms quantize_for_bound(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q) {
    // Eight independent sums, so that the loop runs on vectors; in f64 every
    // order of summation is far within the margins.
    constexpr std::size_t kLanes = 8;
    float max_lane[kLanes] = {};
    double l1_lane[kLanes] = {}, squares_lane[kLanes] = {};
    std::size_t j = 0;
    for (; j + kLanes <= dim; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const float a = std::fabs(x[j + l]);
            max_lane[l] = std::max(max_lane[l], a);  // a NaN is found below
            l1_lane[l] += a;
            squares_lane[l] += double{a} * a;
        }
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
    std::int32_t l1q = 0, sum = 0;
    for (std::size_t k = 0; k < dim; ++k) {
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
