// 4-bit group quantization of key and value vectors.
//
// Values are cut into groups of 32. Each group stores one f32 scale (its
// largest magnitude / 7) and one nibble per value (the value / scale rounded,
// plus 8), two nibbles a byte, the earlier value in the low nibble. Every
// group takes exactly 16 bytes; unused nibbles hold 8 (zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qmr {

inline constexpr std::size_t Q4_GROUP_SIZE = 32;
inline constexpr std::size_t Q4_GROUP_BYTES = 16;

struct Q4Vector {
    std::vector<std::uint8_t> packed;  // Q4_GROUP_BYTES per group
    std::vector<float> scales;         // one per group
    std::size_t len = 0;               // number of values quantized

    bool operator==(const Q4Vector&) const = default;
};

// Number of groups for n values: ceil(n / 32).
constexpr std::size_t q4_groups(std::size_t n) { return (n + Q4_GROUP_SIZE - 1) / Q4_GROUP_SIZE; }

// The nibble code (-8..7) of value / scale: halves rounded away from zero,
// saturating at the range, NaN giving 0.
std::int8_t q4_code(float value, float scale);

Q4Vector quantize_q4(std::span<const float> values);

// quantize_q4 written straight into a record's layout: the q4_groups(n)
// scales as little-endian f32 at `scales`, the 16 bytes a group at `packed`.
void quantize_q4_into(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed);

// The forms behind quantize_q4_into, bit-identical (the AVX2 one may be
// called only when cpu_has_avx2(), the AVX-512 one only when
// cpu_has_avx512_dq()). The AVX2 form does the full groups of 32 in vector
// registers and leaves a shorter last group to the scalar form; the AVX-512
// form does every group, a shorter last one included, and hands a block of
// four groups to the AVX2 form where a scale is NaN or too large or small for
// its shortcut, or a value lands too near a rounding boundary.
void quantize_q4_into_scalar(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed);
void quantize_q4_into_avx2(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed);
void quantize_q4_into_avx512(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed);

// Expects a vector shaped as quantize_q4 makes it (q4_groups(len) scales and
// 16 bytes a group); a vector of another shape is a FatalCheck.
std::vector<float> dequantize_q4(const Q4Vector& q);

// The values as storage gives them back, dequantize_q4(quantize_q4(values)),
// written to out (values.size() floats) a group at a time without
// allocating.
void q4_round_trip(std::span<const float> values, float* out);

// The same over raw parts, writing len values to out. `packed` and `scales`
// must hold at least what len needs (checked by the caller).
void dequantize_q4_into(const std::uint8_t* packed, const float* scales, std::size_t len, float* out);
// The forms behind dequantize_q4_into, bit-identical (the AVX2 one may be
// called only when cpu_has_avx2(), the AVX-512 one only when
// cpu_has_avx512()).
void dequantize_q4_into_scalar(const std::uint8_t* packed, const float* scales, std::size_t len, float* out);
void dequantize_q4_into_avx2(const std::uint8_t* packed, const float* scales, std::size_t len, float* out);
void dequantize_q4_into_avx512(const std::uint8_t* packed, const float* scales, std::size_t len, float* out);

}  // namespace qmr
