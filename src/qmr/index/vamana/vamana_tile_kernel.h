// The inner loops of the exact graph build: every lane of one interleaved
// block of eight vectors scored against a run of such blocks (value j of
// lane l of a block at block[j * 8 + l], the layout of dot_f32_blocks), and
// the cheap test that picks the scores worth offering to a node's list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr::vamana {

// out[(r * n_blocks + b) * 8 + l] = sum over j < dim of
// rows[j * 8 + r] x blocks[b * dim * 8 + j * 8 + l], for r and l below 8:
// started from 0 and added in index order with a separate multiply and add,
// so each output equals the plain scalar loop bit for bit whichever form
// runs. As products commute exactly, the score of lane r against lane l
// equals the score of lane l against lane r.
void dot_block_blocks(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out);

// The two forms behind dot_block_blocks (the AVX2 one only when
// cpu_has_avx2()).
void dot_block_blocks_scalar(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks,
                             float* out);
void dot_block_blocks_avx2(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks,
                           float* out);

// The pairs of one row of scores worth offering to a neighbour selector:
// bit l of masks[b] is set when scores[b * 8 + l] is not below row_floor or
// not below col_floors[b * 8 + l] (a NaN on either side sets it), for
// b < n_blocks. A selector whose floor is the worst score it keeps never
// takes a score below it, so pairs with a clear bit are skipped unseen.
void take_masks(const float* scores, std::size_t n_blocks, float row_floor, const float* col_floors,
                std::uint8_t* masks);

// The two forms behind take_masks (the AVX2 one only when cpu_has_avx2()).
void take_masks_scalar(const float* scores, std::size_t n_blocks, float row_floor, const float* col_floors,
                       std::uint8_t* masks);
void take_masks_avx2(const float* scores, std::size_t n_blocks, float row_floor, const float* col_floors,
                     std::uint8_t* masks);

// rows[(b * 8 + l) * dim + j] := blocks[b * dim * 8 + j * 8 + l] for every
// lane l < 8 of blocks b < n_blocks and j < dim: the vectors of interleaved
// blocks, each in its own run of dim values, for the code that reads single
// vectors.
void blocks_to_rows(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows);

// The two forms behind blocks_to_rows (the AVX2 one only when
// cpu_has_avx2()), plain copies both.
void blocks_to_rows_scalar(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows);
void blocks_to_rows_avx2(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows);

}  // namespace qmr::vamana
