// Float to INT8 code conversion shared by the INT8 quantizers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qmr {

// round(v) with halves away from zero, limited to -127..127; NaN gives 0.
// -128 is never produced, so a code's negation is a code too. Written out
// without a call to round: inside the limits v's fraction v - trunc(v) is
// exact, so comparing it with a half decides the step away from zero.
inline std::int8_t round_to_i8_code(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 127.0f) return 127;
    if (v <= -127.0f) return -127;
    const int t = static_cast<int>(v);  // truncates: |v| < 127
    const float frac = v - static_cast<float>(t);
    return static_cast<std::int8_t>(t + (frac >= 0.5f ? 1 : 0) - (frac <= -0.5f ? 1 : 0));
}

// The largest absolute value of `values`, NaN values ignored, never below
// `floor`.
inline float abs_max(const float* values, std::size_t n, float floor) {
    float m = floor;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(values[i]);
        if (a > m) m = a;  // false for NaN
    }
    return m;
}

}  // namespace qmr
