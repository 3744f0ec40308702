// Float32 dot products of many rows against query rows held in interleaved
// blocks of eight (the layout of dot_f32_blocks): the inner loop of the
// per-token fetcher search and of the rescoring strategies.
#pragma once

#include <algorithm>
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

// Scores `count` vectors of `dim` values, held interleaved in blocks of
// eight as dot_f32_blocks reads them, against `q`, a bounded chunk of blocks
// per kernel call, and calls visit(i, dot) for i = 0 .. count - 1 in order.
template <class Visit>
void for_each_block_dot(const float* q, const float* blocks, std::size_t dim, std::size_t count, Visit&& visit) {
    constexpr std::size_t kChunkBlocks = 32;
    float dots[kChunkBlocks * F32_LANES];
    const std::size_t n_blocks = (count + F32_LANES - 1) / F32_LANES;
    for (std::size_t first = 0; first < n_blocks; first += kChunkBlocks) {
        const std::size_t chunk = std::min(kChunkBlocks, n_blocks - first);
        dot_f32_blocks(q, blocks + first * dim * F32_LANES, dim, chunk, dots);
        const std::size_t i0 = first * F32_LANES;
        const std::size_t end = std::min(count, i0 + chunk * F32_LANES);
        for (std::size_t i = i0; i < end; ++i) visit(i, dots[i - i0]);
    }
}

// Interleaves the first `len` values of `n_rows` rows (row i at
// rows + i * stride) into ceil(n_rows / 8) blocks; lanes past the last row
// are 0.
std::vector<float> interleave_rows(const float* rows, std::size_t n_rows, std::size_t stride, std::size_t len);

}  // namespace qmr
