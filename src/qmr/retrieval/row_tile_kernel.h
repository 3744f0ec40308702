// The AVX2 register tile behind the row-against-blocks dot kernels: rows
// against query rows held in interleaved blocks of eight (value j of lane l
// of a block at block[j * 8 + l]). Only the placement of the rows differs
// between callers, so it is given by `at(r, j)`, the address of value j of
// row r.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "qmr/retrieval/simd_distance.h"

namespace qmr::row_tile {

// Rows r0 .. r0 + R - 1 against blocks b0 .. b0 + B - 1 of `len` values,
// into out[((r0 + r) * n_blocks + b0 + b) * 8 + l]: R x B independent add
// chains, each lane adding its products in index order. Multiply and add stay
// separate instructions, so each output equals the plain scalar loop.
template <std::size_t R, std::size_t B, class At>
__attribute__((target("avx2"), always_inline)) inline void tile(At at, const float* blocks, std::size_t len,
                                                               std::size_t n_blocks, std::size_t r0,
                                                               std::size_t b0, float* out) {
    // The small loops are unrolled so that every accumulator lives in a
    // register; left rolled at -O2 they are loaded and stored on every step.
    __m256 acc[R][B];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm256_setzero_ps();
    const std::size_t bstride = len * F32_LANES;
    const float* blk = blocks + b0 * bstride;
    for (std::size_t j = 0; j < len; ++j) {
        __m256 q[B];
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) q[b] = _mm256_loadu_ps(blk + b * bstride + j * F32_LANES);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) {
            // A loaded value broadcast, rather than _mm256_broadcast_ss of the
            // address, lets the compiler fold the addressing into the loop.
            const __m256 v = _mm256_set1_ps(*at(r0 + r, j));
#pragma GCC unroll 4
            for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm256_add_ps(acc[r][b], _mm256_mul_ps(v, q[b]));
        }
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b)
            _mm256_storeu_ps(out + ((r0 + r) * n_blocks + b0 + b) * F32_LANES, acc[r][b]);
}

// Rows r0 .. r0 + R - 1 against all n_blocks blocks, MaxB (2 or 3) blocks a
// tile, then the remainder in tiles of 2 and 1.
template <std::size_t R, std::size_t MaxB, class At>
__attribute__((target("avx2"), always_inline)) inline void row_tiles(At at, const float* blocks, std::size_t len,
                                                                    std::size_t n_blocks, std::size_t r0,
                                                                    float* out) {
    static_assert(MaxB == 2 || MaxB == 3);
    std::size_t b = 0;
    for (; b + MaxB <= n_blocks; b += MaxB) tile<R, MaxB>(at, blocks, len, n_blocks, r0, b, out);
    if constexpr (MaxB == 3) {
        if (b + 2 <= n_blocks) {
            tile<R, 2>(at, blocks, len, n_blocks, r0, b, out);
            b += 2;
        }
    }
    if (b < n_blocks) tile<R, 1>(at, blocks, len, n_blocks, r0, b, out);
}

}  // namespace qmr::row_tile
