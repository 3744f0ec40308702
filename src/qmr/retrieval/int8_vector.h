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

// The forms behind quantize_int8_vector, bit-identical (the AVX2 one may be
// called only when cpu_has_avx2(), the AVX-512 one only when
// cpu_has_avx512()).
Int8Vector quantize_int8_vector_scalar(std::span<const float> values);
Int8Vector quantize_int8_vector_avx2(std::span<const float> values);
Int8Vector quantize_int8_vector_avx512(std::span<const float> values);

}  // namespace qmr
