// IEEE 754 binary16 conversion for adapter weights, which are kept in half
// precision to halve their size on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmr {

// Rounds to the nearest half, ties to even. Values beyond the half range
// become infinity, values below its smallest subnormal become (signed) zero,
// and a NaN stays a quiet NaN with its sign and top payload bits.
std::uint16_t float_to_half(float f);

// Exact: every half value is a float value.
float half_to_float(std::uint16_t h);

// float_to_half over a whole list (out holds as many values as in), with
// the processor's half-conversion instruction (F16C) when it has one; both
// forms give the same bits.
void floats_to_halves(std::span<const float> in, std::span<std::uint16_t> out);

// Whether the processor has F16C; tested once and cached.
bool cpu_has_f16c();
// The two forms behind floats_to_halves, for tests (the F16C form only when
// cpu_has_f16c()).
void floats_to_halves_scalar(const float* in, std::uint16_t* out, std::size_t n);
void floats_to_halves_f16c(const float* in, std::uint16_t* out, std::size_t n);

}  // namespace qmr
