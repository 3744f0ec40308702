// Random inputs for the kernels' bit-for-bit tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace qmr::test {

// Values whose sums round differently in any other order: magnitudes far
// apart, ties, signed zeros, subnormals and, when asked, infinities and NaN.
template <class T>
std::vector<T> special_values(std::mt19937& rng, std::size_t n, bool non_finite) {
    using limits = std::numeric_limits<T>;
    std::uniform_real_distribution<T> d(T(-2), T(2));
    std::vector<T> v(n);
    for (T& x : v) {
        switch (rng() % 14) {
            case 0: x = T(0.5); break;
            case 1: x = T(-0.0); break;
            case 2: x = limits::min() * T(0.01) * d(rng); break;
            case 3: x = std::sqrt(limits::max()) * T(0.1) * d(rng); break;
            case 4: x = T(3e-3) * d(rng); break;
            case 5: x = non_finite ? limits::infinity() : T(1); break;
            case 6: x = non_finite ? limits::quiet_NaN() : T(-1); break;
            default: x = d(rng);
        }
    }
    return v;
}

}  // namespace qmr::test
