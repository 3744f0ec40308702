/*
 * Holds two kernels over interleaved blocks of eight vectors: one scores every lane of a rows
 * block against each block of a run, and the other copies blocks back out so that each vector sits
 * in its own run of dim values. Each public entry picks its AVX2 or scalar form on its first call,
 * by cpu_has_avx2(), and keeps that pick in a function-local static.
 */
#include "qmr/index/vamana/vamana_tile_kernel.h"

#include <immintrin.h>

#include "qmr/core/transpose8.h"
#include "qmr/retrieval/row_tile_kernel.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {

void dot_block_blocks_scalar(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks,
                             float* out) {
    for (std::size_t r = 0; r < F32_LANES; ++r) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const float* blk = blocks + b * dim * F32_LANES;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                float s = 0.0f;
                for (std::size_t j = 0; j < dim; ++j) s += rows[j * F32_LANES + r] * blk[j * F32_LANES + l];
                // Output index for a worked case: with n_blocks = 3, row r = 1 against block b =
                // 2, lane l = 5 lands at (1 * 3 + 2) * 8 + 5 = 45.
                out[(r * n_blocks + b) * F32_LANES + l] = s;
            }
        }
    }
}

__attribute__((target("avx2"))) void dot_block_blocks_avx2(const float* rows, const float* blocks, std::size_t dim,
                                                           std::size_t n_blocks, float* out) {
    // Row r is lane r of the interleaved block.
    const auto at = [rows](std::size_t r, std::size_t j) { return rows + j * F32_LANES + r; };
    row_tile::row_tiles<4, 3>(at, blocks, dim, n_blocks, 0, out);
    // This call differs from the one above only in passing 4, which starts the rows at 4, so the
    // two calls together cover all eight lanes of rows.
    row_tile::row_tiles<4, 3>(at, blocks, dim, n_blocks, 4, out);
}

void dot_block_blocks(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out) {
    using Fn = void (*)(const float*, const float*, std::size_t, std::size_t, float*);
    // The static is initialised once, on first use, so the CPU check runs once per process, and
    // every later call goes straight through the pointer.
    static const Fn fn = cpu_has_avx2() ? &dot_block_blocks_avx2 : &dot_block_blocks_scalar;
    fn(rows, blocks, dim, n_blocks, out);
}

void blocks_to_rows_scalar(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows) {
    for (std::size_t b = 0; b < n_blocks; ++b) {
        const float* blk = blocks + b * dim * F32_LANES;
        for (std::size_t l = 0; l < F32_LANES; ++l) {
            float* row = rows + (b * F32_LANES + l) * dim;
            for (std::size_t j = 0; j < dim; ++j) row[j] = blk[j * F32_LANES + l];
        }
    }
}

// Eight values of all eight lanes at a time, transposed in registers.
__attribute__((target("avx2"))) void blocks_to_rows_avx2(const float* blocks, std::size_t n_blocks, std::size_t dim,
                                                         float* rows) {
    for (std::size_t b = 0; b < n_blocks; ++b) {
        const float* blk = blocks + b * dim * F32_LANES;
        float* out = rows + b * F32_LANES * dim;
        std::size_t j = 0;
        for (; j + 8 <= dim; j += 8) {
            __m256 r[8];
#pragma GCC unroll 8
            // Register k holds value j + k of all eight lanes, one stride-8 run of the block.
            for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(blk + (j + k) * F32_LANES);
            // Lane l's values j .. j + 7.
            transpose8(r);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(out + l * dim + j, r[l]);
        }
        // This loop handles a dim that is not a multiple of 8, one value at a time. For example,
        // with dim = 20 the vector loop covers j = 0 to 15, and this loop copies j = 16 to 19.
        for (; j < dim; ++j) {
            for (std::size_t l = 0; l < F32_LANES; ++l) out[l * dim + j] = blk[j * F32_LANES + l];
        }
    }
}

void blocks_to_rows(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows) {
    using Fn = void (*)(const float*, std::size_t, std::size_t, float*);
    // The choice is made on the first call, as in dot_block_blocks.
    static const Fn fn = cpu_has_avx2() ? &blocks_to_rows_avx2 : &blocks_to_rows_scalar;
    fn(blocks, n_blocks, dim, rows);
}

}  // namespace qmr::vamana
