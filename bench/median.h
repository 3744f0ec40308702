// The median of a benchmark's samples (the mean of the middle two for an
// even count; 0 for none).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qmr::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace qmr::bench
