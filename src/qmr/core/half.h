// IEEE 754 binary16 conversion for adapter weights, which are kept in half
// precision to halve their size on disk.
#pragma once

#include <cstdint>

namespace qmr {

// Rounds to the nearest half, ties to even. Values beyond the half range
// become infinity, values below its smallest subnormal become (signed) zero,
// and a NaN stays a quiet NaN with its sign and top payload bits.
std::uint16_t float_to_half(float f);

// Exact: every half value is a float value.
float half_to_float(std::uint16_t h);

}  // namespace qmr
