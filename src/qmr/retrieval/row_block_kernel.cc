#include "qmr/retrieval/row_block_kernel.h"

#include <immintrin.h>

namespace qmr {

void dot_rows_blocks_scalar(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks,
                            std::size_t len, std::size_t n_blocks, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float* row = rows + r * stride;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const float* blk = blocks + b * len * F32_LANES;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                float s = 0.0f;
                for (std::size_t j = 0; j < len; ++j) s += row[j] * blk[j * F32_LANES + l];
                out[(r * n_blocks + b) * F32_LANES + l] = s;
            }
        }
    }
}

namespace {

// R rows against B blocks: R x B independent add chains, each lane adding
// its products in index order. Multiply and add stay separate instructions.
template <std::size_t R, std::size_t B>
__attribute__((target("avx2"), always_inline)) inline void tile(const float* rows, std::size_t stride,
                                                               const float* blocks, std::size_t len,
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
            const __m256 v = _mm256_set1_ps(rows[(r0 + r) * stride + j]);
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

template <std::size_t R>
__attribute__((target("avx2"), always_inline)) inline void row_tiles(const float* rows, std::size_t stride,
                                                                    const float* blocks, std::size_t len,
                                                                    std::size_t n_blocks, std::size_t r0,
                                                                    float* out) {
    std::size_t b = 0;
    for (; b + 2 <= n_blocks; b += 2) tile<R, 2>(rows, stride, blocks, len, n_blocks, r0, b, out);
    if (b < n_blocks) tile<R, 1>(rows, stride, blocks, len, n_blocks, r0, b, out);
}

}  // namespace

__attribute__((target("avx2"))) void dot_rows_blocks_avx2(const float* rows, std::size_t n_rows, std::size_t stride,
                                                          const float* blocks, std::size_t len, std::size_t n_blocks,
                                                          float* out) {
    std::size_t r = 0;
    for (; r + 4 <= n_rows; r += 4) row_tiles<4>(rows, stride, blocks, len, n_blocks, r, out);
    for (; r < n_rows; ++r) row_tiles<1>(rows, stride, blocks, len, n_blocks, r, out);
}

void dot_rows_blocks(const float* rows, std::size_t n_rows, std::size_t stride, const float* blocks, std::size_t len,
                     std::size_t n_blocks, float* out) {
    using Fn = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t, std::size_t, float*);
    static const Fn fn = cpu_has_avx2() ? &dot_rows_blocks_avx2 : &dot_rows_blocks_scalar;
    fn(rows, n_rows, stride, blocks, len, n_blocks, out);
}

std::vector<float> interleave_rows(const float* rows, std::size_t n_rows, std::size_t stride, std::size_t len) {
    const std::size_t n_blocks = (n_rows + F32_LANES - 1) / F32_LANES;
    std::vector<float> out(n_blocks * len * F32_LANES, 0.0f);
    for (std::size_t i = 0; i < n_rows; ++i) {
        float* base = out.data() + (i / F32_LANES) * len * F32_LANES + i % F32_LANES;
        const float* row = rows + i * stride;
        for (std::size_t j = 0; j < len; ++j) base[j * F32_LANES] = row[j];
    }
    return out;
}

}  // namespace qmr
