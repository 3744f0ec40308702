// Random float values for property tests: NaN, infinities, subnormals and a
// value many keys share (ties), among ordinary values.
#pragma once

#include <limits>
#include <random>

namespace qmr::test {

inline float odd_value(std::mt19937_64& rng) {
    switch (rng() % 12) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return (rng() % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
        case 2: return std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 5);
        case 3: return 0.5f;  // ties between keys
        default: return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    }
}

}  // namespace qmr::test
