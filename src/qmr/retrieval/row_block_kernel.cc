/*
 * Computes dot products of many strided rows against query rows held in lane-interleaved blocks,
 * and builds such blocks with interleave_rows. A plain scalar form sets the summation order, and
 * an AVX2 form built on row tiles is chosen once, on the first call, when the CPU supports it.
 */
#include "qmr/retrieval/row_block_kernel.h"

#include "qmr/retrieval/row_tile_kernel.h"

namespace qmr {

void dot_rows_blocks_scalar(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks,
                            std::size_t len, std::size_t n_blocks, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float* row = rows + r * stride;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const float* blk = blocks + b * len * F32_LANES;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                // Each lane starts at 0 and adds in j order. The AVX2 form must reproduce these
                // sums bit for bit.
                float s = 0.0f;
                for (std::size_t j = 0; j < len; ++j) s += row[j] * blk[j * F32_LANES + l];
                out[(r * n_blocks + b) * F32_LANES + l] = s;
            }
        }
    }
}

__attribute__((target("avx2"))) void dot_rows_blocks_avx2(const float* rows, std::size_t n_rows, std::size_t stride,
                                                          const float* blocks, std::size_t len, std::size_t n_blocks,
                                                          float* out) {
    const auto at = [rows, stride](std::size_t r, std::size_t j) { return rows + r * stride + j; };
    std::size_t r = 0;
    // Rows are taken four per tile while at least four remain, then the rest one at a time.
    for (; r + 4 <= n_rows; r += 4) row_tile::row_tiles<4, 2>(at, blocks, len, n_blocks, r, out);
    for (; r < n_rows; ++r) row_tile::row_tiles<1, 2>(at, blocks, len, n_blocks, r, out);
}

void dot_rows_blocks(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks, std::size_t len,
                     std::size_t n_blocks, float* out) {
    using Fn = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t, std::size_t, float*);
    // The function-local static is set once, so the CPU check runs only on the first call, and C++
    // makes that setup thread-safe.
    static const Fn fn = cpu_has_avx2() ? &dot_rows_blocks_avx2 : &dot_rows_blocks_scalar;
    fn(rows, n_rows, stride, blocks, len, n_blocks, out);
}

std::vector<float> interleave_rows(const float* rows, std::size_t n_rows, std::size_t stride, std::size_t len) {
    const std::size_t n_blocks = (n_rows + F32_LANES - 1) / F32_LANES;
    // Zero fill leaves lanes past n_rows at 0. For example, 10 rows give 2 blocks, with rows 8 and
    // 9 in lanes 0 and 1 of block 1.
    std::vector<float> out(n_blocks * len * F32_LANES, 0.0f);
    for (std::size_t i = 0; i < n_rows; ++i) {
        float* base = out.data() + (i / F32_LANES) * len * F32_LANES + i % F32_LANES;
        const float* row = rows + i * stride;
        for (std::size_t j = 0; j < len; ++j) base[j * F32_LANES] = row[j];
    }
    return out;
}

}  // namespace qmr
