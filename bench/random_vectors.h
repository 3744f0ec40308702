// Random inputs shared by the benchmarks.
#pragma once

#include <random>
#include <vector>

namespace qmr::bench {

// n floats drawn from the standard normal distribution.
inline std::vector<float> random_vec(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

}  // namespace qmr::bench
