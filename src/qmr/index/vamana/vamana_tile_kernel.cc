#include "qmr/index/vamana/vamana_tile_kernel.h"

#include <immintrin.h>

#include "qmr/index/vamana/vamana_transpose.h"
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
    row_tile::row_tiles<4, 3>(at, blocks, dim, n_blocks, 4, out);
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
            for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(blk + (j + k) * F32_LANES);
            // Lane l's values j .. j + 7.
            transpose8(r);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(out + l * dim + j, r[l]);
        }
        for (; j < dim; ++j) {
            for (std::size_t l = 0; l < F32_LANES; ++l) out[l * dim + j] = blk[j * F32_LANES + l];
        }
    }
}

void blocks_to_rows(const float* blocks, std::size_t n_blocks, std::size_t dim, float* rows) {
    using Fn = void (*)(const float*, std::size_t, std::size_t, float*);
    static const Fn fn = cpu_has_avx2() ? &blocks_to_rows_avx2 : &blocks_to_rows_scalar;
    fn(blocks, n_blocks, dim, rows);
}

}  // namespace qmr::vamana
