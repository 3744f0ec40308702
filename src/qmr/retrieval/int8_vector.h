// INT8 quantization of a whole vector with one scale, the scheme of the SLB
// and of the per-token stage's eager rows and queries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qmr {

struct Int8Vector {
    std::vector<std::int8_t> codes;  // one per value
    float scale = 1.0f;              // value ~= code x scale
};

// scale = (largest absolute value, NaN ignored) / 127, exactly 1 when that is
// 0; code = round(value x (1 / scale)) with the reciprocal computed once in
// f32, halves away from zero, limited to -127..127, NaN gives 0.
Int8Vector quantize_int8_vector(std::span<const float> values);

// quantize_int8_vector written to storage the caller holds: the
// values.size() codes to `codes`; returns the scale.
float quantize_int8_into(std::span<const float> values, std::int8_t* codes);

// The forms behind quantize_int8_into, bit-identical (the AVX2 one may be
// called only when cpu_has_avx2(), the AVX-512 one only when
// cpu_has_avx512()).
float quantize_int8_into_scalar(std::span<const float> values, std::int8_t* codes);
float quantize_int8_into_avx2(std::span<const float> values, std::int8_t* codes);
float quantize_int8_into_avx512(std::span<const float> values, std::int8_t* codes);

}  // namespace qmr
