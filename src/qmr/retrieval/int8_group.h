// INT8 group quantization: one token row as signed 8-bit codes with one scale
// per group of 32 values, a quarter of the float32 row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qmr {

inline constexpr std::size_t INT8_GROUP_SIZE = 32;

// One quantized row. With len = n there are ceil(n / 32) groups, 32 codes per
// group (the last group padded with zero codes) and one scale per group. An
// empty row has no codes and no scales.
struct Int8GroupRow {
    std::vector<std::int8_t> codes;
    std::vector<float> scales;
    std::size_t len = 0;

    bool operator==(const Int8GroupRow&) const = default;
};

// Quantizes `row`; `dim` is the row length the caller expects. A row of
// another length, or an empty one, gives the empty row.
Int8GroupRow quantize_int8_groups(std::size_t dim, std::span<const float> row);

// The row's values (code x group scale), padding dropped. A row whose len is
// not `dim`, or whose codes and scales do not cover len, gives an empty list.
std::vector<float> dequantize_int8_groups(std::size_t dim, const Int8GroupRow& quantized);

// The same values written to out[0, dim); false (nothing written) where
// dequantize_int8_groups gives an empty list.
bool dequantize_int8_groups_into(std::size_t dim, const Int8GroupRow& quantized, float* out);

}  // namespace qmr
