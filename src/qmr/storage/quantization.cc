#include "qmr/storage/quantization.h"

#include <cmath>

#include "qmr/core/fatal.h"

namespace qmr {

std::int8_t q4_code(float value, float scale) {
    float x = value / scale;
    // Written out: converting a float outside the integer's range is
    // undefined, and a zero scale (absmax underflowing in the division by 7)
    // makes x infinite.
    if (std::isnan(x)) return 0;
    if (x <= -8.0f) return -8;
    if (x >= 7.0f) return 7;
    return static_cast<std::int8_t>(std::round(x));  // std::round: halves away from zero
}

Q4Vector quantize_q4(std::span<const float> values) {
    Q4Vector q;
    q.len = values.size();
    const std::size_t groups = q4_groups(values.size());
    q.scales.resize(groups);
    q.packed.assign(groups * Q4_GROUP_BYTES, 0x88);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t begin = g * Q4_GROUP_SIZE;
        const std::size_t n = std::min(Q4_GROUP_SIZE, values.size() - begin);
        const float* v = values.data() + begin;
        float absmax = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float a = std::fabs(v[i]);
            if (a > absmax) absmax = a;  // false for NaN: NaN values are ignored
        }
        const float scale = absmax == 0.0f ? 1.0f : absmax / 7.0f;
        q.scales[g] = scale;
        std::uint8_t* out = q.packed.data() + g * Q4_GROUP_BYTES;
        for (std::size_t i = 0; i < n; i += 2) {
            auto lo = static_cast<std::uint8_t>(q4_code(v[i], scale) + 8);
            auto hi = static_cast<std::uint8_t>(i + 1 < n ? q4_code(v[i + 1], scale) + 8 : 8);
            out[i / 2] = static_cast<std::uint8_t>(lo | (hi << 4));
        }
    }
    return q;
}

void dequantize_q4_into(const std::uint8_t* packed, const float* scales, std::size_t len, float* out) {
    for (std::size_t begin = 0, g = 0; begin < len; begin += Q4_GROUP_SIZE, ++g) {
        const std::size_t n = std::min(Q4_GROUP_SIZE, len - begin);
        const float scale = scales[g];
        const std::uint8_t* in = packed + g * Q4_GROUP_BYTES;
        float* o = out + begin;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = in[i / 2];
            int nibble = (i % 2 == 0) ? (b & 0x0F) : (b >> 4);
            o[i] = static_cast<float>(nibble - 8) * scale;
        }
    }
}

std::vector<float> dequantize_q4(const Q4Vector& q) {
    const std::size_t groups = q4_groups(q.len);
    fatal_check(q.scales.size() == groups && q.packed.size() == groups * Q4_GROUP_BYTES,
                "dequantize_q4: vector shape does not match its length");
    std::vector<float> out(q.len);
    dequantize_q4_into(q.packed.data(), q.scales.data(), q.len, out.data());
    return out;
}

std::vector<float> q4_round_trip(std::span<const float> values) { return dequantize_q4(quantize_q4(values)); }

}  // namespace qmr
