#include "qmr/index/vamana/vamana_tile_kernel.h"

#include <immintrin.h>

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
                out[(r * n_blocks + b) * F32_LANES + l] = s;
            }
        }
    }
}

namespace {

// Rows r0 .. r0 + R - 1 against blocks b0 .. b0 + B - 1: R x B independent
// add chains, each lane adding its products in index order. Multiply and
// add stay separate instructions.
template <std::size_t R, std::size_t B>
__attribute__((target("avx2"), always_inline)) inline void tile(const float* rows, const float* blocks,
                                                               std::size_t dim, std::size_t n_blocks,
                                                               std::size_t r0, std::size_t b0, float* out) {
    // The small loops are unrolled so that every accumulator lives in a
    // register.
    __m256 acc[R][B];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm256_setzero_ps();
    const std::size_t stride = dim * F32_LANES;
    const float* blk = blocks + b0 * stride;
    for (std::size_t j = 0; j < dim; ++j) {
        __m256 col[B];
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) col[b] = _mm256_loadu_ps(blk + b * stride + j * F32_LANES);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 v = _mm256_broadcast_ss(rows + j * F32_LANES + r0 + r);
#pragma GCC unroll 4
            for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm256_add_ps(acc[r][b], _mm256_mul_ps(v, col[b]));
        }
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b)
            _mm256_storeu_ps(out + ((r0 + r) * n_blocks + b0 + b) * F32_LANES, acc[r][b]);
}

template <std::size_t R>
__attribute__((target("avx2"), always_inline)) inline void row_tiles(const float* rows, const float* blocks,
                                                                    std::size_t dim, std::size_t n_blocks,
                                                                    std::size_t r0, float* out) {
    std::size_t b = 0;
    for (; b + 3 <= n_blocks; b += 3) tile<R, 3>(rows, blocks, dim, n_blocks, r0, b, out);
    if (b + 2 <= n_blocks) {
        tile<R, 2>(rows, blocks, dim, n_blocks, r0, b, out);
        b += 2;
    }
    if (b < n_blocks) tile<R, 1>(rows, blocks, dim, n_blocks, r0, b, out);
}

}  // namespace

__attribute__((target("avx2"))) void dot_block_blocks_avx2(const float* rows, const float* blocks, std::size_t dim,
                                                           std::size_t n_blocks, float* out) {
    row_tiles<4>(rows, blocks, dim, n_blocks, 0, out);
    row_tiles<4>(rows, blocks, dim, n_blocks, 4, out);
}

void dot_block_blocks(const float* rows, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out) {
    using Fn = void (*)(const float*, const float*, std::size_t, std::size_t, float*);
    static const Fn fn = cpu_has_avx2() ? &dot_block_blocks_avx2 : &dot_block_blocks_scalar;
    fn(rows, blocks, dim, n_blocks, out);
}

void take_masks_scalar(const float* scores, std::size_t n_blocks, float row_floor, const float* col_floors,
                       std::uint8_t* masks) {
    for (std::size_t b = 0; b < n_blocks; ++b) {
        unsigned m = 0;
        for (std::size_t l = 0; l < F32_LANES; ++l) {
            const float s = scores[b * F32_LANES + l];
            if (!(s < row_floor) || !(s < col_floors[b * F32_LANES + l])) m |= 1u << l;
        }
        masks[b] = static_cast<std::uint8_t>(m);
    }
}

// "Not less than, unordered true" is set for a NaN on either side, like the
// negated scalar test.
__attribute__((target("avx2"))) void take_masks_avx2(const float* scores, std::size_t n_blocks, float row_floor,
                                                     const float* col_floors, std::uint8_t* masks) {
    const __m256 row = _mm256_set1_ps(row_floor);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        const __m256 s = _mm256_loadu_ps(scores + b * F32_LANES);
        const __m256 take = _mm256_or_ps(_mm256_cmp_ps(s, row, _CMP_NLT_UQ),
                                         _mm256_cmp_ps(s, _mm256_loadu_ps(col_floors + b * F32_LANES), _CMP_NLT_UQ));
        masks[b] = static_cast<std::uint8_t>(_mm256_movemask_ps(take));
    }
}

void take_masks(const float* scores, std::size_t n_blocks, float row_floor, const float* col_floors,
                std::uint8_t* masks) {
    using Fn = void (*)(const float*, std::size_t, float, const float*, std::uint8_t*);
    static const Fn fn = cpu_has_avx2() ? &take_masks_avx2 : &take_masks_scalar;
    fn(scores, n_blocks, row_floor, col_floors, masks);
}

}  // namespace qmr::vamana
