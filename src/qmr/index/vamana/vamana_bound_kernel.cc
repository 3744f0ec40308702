#include "qmr/index/vamana/vamana_bound_kernel.h"

#include <immintrin.h>

#include "qmr/retrieval/row_tile_kernel.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {

void dot_i16_rows_blocks_scalar(const std::int16_t* rows, std::size_t n_rows, std::size_t pairs,
                                const std::int16_t* blocks, std::size_t n_blocks, std::int32_t* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int16_t* row = rows + r * 2 * pairs;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::int16_t* blk = blocks + b * pairs * 2 * F32_LANES;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                std::int32_t s = 0;
                for (std::size_t p = 0; p < pairs; ++p) {
                    const std::int16_t* v = blk + p * 2 * F32_LANES + 2 * l;
                    s += std::int32_t{row[2 * p]} * v[0] + std::int32_t{row[2 * p + 1]} * v[1];
                }
                out[(r * n_blocks + b) * F32_LANES + l] = s;
            }
        }
    }
}

__attribute__((target("avx2"))) void dot_i16_rows_blocks_avx2(const std::int16_t* rows, std::size_t n_rows,
                                                              std::size_t pairs, const std::int16_t* blocks,
                                                              std::size_t n_blocks, std::int32_t* out) {
    // Step p of row r is its value pair 2p, 2p + 1.
    const auto at = [rows, pairs](std::size_t r, std::size_t p) { return rows + r * 2 * pairs + 2 * p; };
    using row_tile::I16PairOps;
    std::size_t r = 0;
    for (; r + 4 <= n_rows; r += 4) row_tile::row_tiles<4, 3, I16PairOps>(at, blocks, pairs, n_blocks, r, out);
    for (; r < n_rows; ++r) row_tile::row_tiles<1, 3, I16PairOps>(at, blocks, pairs, n_blocks, r, out);
}

void dot_i16_rows_blocks(const std::int16_t* rows, std::size_t n_rows, std::size_t pairs,
                         const std::int16_t* blocks, std::size_t n_blocks, std::int32_t* out) {
    using Fn = void (*)(const std::int16_t*, std::size_t, std::size_t, const std::int16_t*, std::size_t,
                        std::int32_t*);
    static const Fn fn = cpu_has_avx2() ? &dot_i16_rows_blocks_avx2 : &dot_i16_rows_blocks_scalar;
    fn(rows, n_rows, pairs, blocks, n_blocks, out);
}

void bound_masks_scalar(const std::int32_t* dots, std::size_t n_blocks, const BoundTerms& row, float row_factor,
                        const BoundColumns& cols, float row_floor, const float* col_floors, float* bounds,
                        std::uint8_t* masks) {
    for (std::size_t b = 0; b < n_blocks; ++b) {
        unsigned m = 0;
        for (std::size_t l = 0; l < F32_LANES; ++l) {
            const std::size_t i = b * F32_LANES + l;
            const BoundTerms col{cols.scale[i], 0.0f, cols.col_term[i], cols.norm[i]};
            const float u = upper_bound(row, row_factor, col, dots[i]);
            bounds[i] = u;
            if (!(u < row_floor) || !(u < col_floors[i])) m |= 1u << l;
        }
        masks[b] = static_cast<std::uint8_t>(m);
    }
}

// The operations of upper_bound, eight lanes at a time, each a separate f32
// multiply or add as in the scalar form.
__attribute__((target("avx2"))) void bound_masks_avx2(const std::int32_t* dots, std::size_t n_blocks,
                                                      const BoundTerms& row, float row_factor,
                                                      const BoundColumns& cols, float row_floor,
                                                      const float* col_floors, float* bounds,
                                                      std::uint8_t* masks) {
    const __m256 a_scale = _mm256_set1_ps(row.scale);
    const __m256 a_term = _mm256_set1_ps(row.row_term);
    const __m256 a_factor = _mm256_set1_ps(row_factor);
    const __m256 tiny = _mm256_set1_ps(1e-30f);
    const __m256 rfloor = _mm256_set1_ps(row_floor);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        const std::size_t i = b * F32_LANES;
        const __m256 x_scale = _mm256_loadu_ps(cols.scale + i);
        __m256 u = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + i)));
        u = _mm256_mul_ps(u, x_scale);
        u = _mm256_mul_ps(u, a_scale);
        u = _mm256_add_ps(u, _mm256_mul_ps(x_scale, a_term));
        u = _mm256_add_ps(u, _mm256_mul_ps(a_scale, _mm256_loadu_ps(cols.col_term + i)));
        u = _mm256_add_ps(u, _mm256_mul_ps(a_factor, _mm256_loadu_ps(cols.norm + i)));
        u = _mm256_add_ps(u, tiny);
        _mm256_storeu_ps(bounds + i, u);
        const __m256 take = _mm256_or_ps(_mm256_cmp_ps(u, rfloor, _CMP_NLT_UQ),
                                         _mm256_cmp_ps(u, _mm256_loadu_ps(col_floors + i), _CMP_NLT_UQ));
        masks[b] = static_cast<std::uint8_t>(_mm256_movemask_ps(take));
    }
}

void bound_masks(const std::int32_t* dots, std::size_t n_blocks, const BoundTerms& row, float row_factor,
                 const BoundColumns& cols, float row_floor, const float* col_floors, float* bounds,
                 std::uint8_t* masks) {
    using Fn = void (*)(const std::int32_t*, std::size_t, const BoundTerms&, float, const BoundColumns&, float,
                        const float*, float*, std::uint8_t*);
    static const Fn fn = cpu_has_avx2() ? &bound_masks_avx2 : &bound_masks_scalar;
    fn(dots, n_blocks, row, row_factor, cols, row_floor, col_floors, bounds, masks);
}

}  // namespace qmr::vamana
