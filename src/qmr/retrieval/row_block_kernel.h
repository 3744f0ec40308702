// Float32 dot products of many rows against query rows held in interleaved
// blocks of eight (the layout of dot_f32_blocks): the inner loop of the
// per-token fetcher search and of the rescoring strategies.
#pragma once

#include <cstddef>
#include <vector>

#include "qmr/retrieval/simd_distance.h"

namespace qmr {

// out[r * n_blocks * 8 + b * 8 + l] = sum over j < len of
// rows[r * stride + j] x blocks[b * len * 8 + j * 8 + l], started from 0 and
// added in index order with a separate multiply and add: each output equals
// the plain scalar loop bit for bit, whichever form runs.
void dot_rows_blocks(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks, std::size_t len,
                     std::size_t n_blocks, float* out);

// The two forms behind dot_rows_blocks (the AVX2 one only when
// cpu_has_avx2()).
void dot_rows_blocks_scalar(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks,
                            std::size_t len, std::size_t n_blocks, float* out);
void dot_rows_blocks_avx2(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks,
                          std::size_t len, std::size_t n_blocks, float* out);

// Interleaves the first `len` values of `n_rows` rows (row i at
// rows + i * stride) into ceil(n_rows / 8) blocks; lanes past the last row
// are 0.
std::vector<float> interleave_rows(const float* rows, std::size_t n_rows, std::size_t stride, std::size_t len);

}  // namespace qmr
