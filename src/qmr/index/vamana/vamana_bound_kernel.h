// The inner loops of the bounded update of a saved graph: integer dot
// products of quantized rows against quantized blocks of eight vectors, and
// the test that picks the pairs whose bound reaches a list's floor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmr/index/vamana/vamana_bound.h"

namespace qmr::vamana {

// Blocks hold eight quantized vectors of `pairs` value pairs, interleaved by
// pair: values 2p and 2p + 1 of lane l at block[p * 16 + 2 * l] and
// [p * 16 + 2 * l + 1]. Rows are quantized vectors of 2 * pairs values, row
// r at rows + r * 2 * pairs. out[(r * n_blocks + b) * 8 + l] := the dot
// product of row r and lane l of block b, exact in i32.
void dot_i16_rows_blocks(const std::int16_t* rows, std::size_t n_rows, std::size_t pairs,
                         const std::int16_t* blocks, std::size_t n_blocks, std::int32_t* out);

// The two forms behind dot_i16_rows_blocks (the AVX2 one only when
// cpu_has_avx2()).
void dot_i16_rows_blocks_scalar(const std::int16_t* rows, std::size_t n_rows, std::size_t pairs,
                                const std::int16_t* blocks, std::size_t n_blocks, std::int32_t* out);
void dot_i16_rows_blocks_avx2(const std::int16_t* rows, std::size_t n_rows, std::size_t pairs,
                              const std::int16_t* blocks, std::size_t n_blocks, std::int32_t* out);

// The column terms of a run of blocks, lane by lane (index b * 8 + l).
struct BoundColumns {
    const float* scale;
    const float* col_term;
    const float* norm;
};

// bounds[i] := upper_bound(row, row_factor, column i, dots[i]) for the lanes
// i of blocks b < n_blocks, and bit l of masks[b] is set when bounds[b * 8 + l]
// is not below row_floor or not below its column floor (a NaN on either side
// sets it). The scalar and AVX2 forms compute the bound with the same f32
// operations in the same order.
void bound_masks(const std::int32_t* dots, std::size_t n_blocks, const BoundTerms& row, float row_factor,
                 const BoundColumns& cols, float row_floor, const float* col_floors, float* bounds,
                 std::uint8_t* masks);

void bound_masks_scalar(const std::int32_t* dots, std::size_t n_blocks, const BoundTerms& row, float row_factor,
                        const BoundColumns& cols, float row_floor, const float* col_floors, float* bounds,
                 std::uint8_t* masks);
void bound_masks_avx2(const std::int32_t* dots, std::size_t n_blocks, const BoundTerms& row, float row_factor,
                      const BoundColumns& cols, float row_floor, const float* col_floors, float* bounds,
                 std::uint8_t* masks);

}  // namespace qmr::vamana
