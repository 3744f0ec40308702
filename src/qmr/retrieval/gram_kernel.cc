/*
 * Computes one 8-by-4 tile of the panel product. gram_tile picks the AVX2 or the scalar form on
 * its first call and reuses that choice on every later call. Both forms keep 32 running sums that
 * start at zero. They add one product per k in the same order and store the tile column by column,
 * so out[c * 8 + r] holds row r of tile column c.
 */
#include "qmr/retrieval/gram_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr {

namespace {
constexpr std::size_t P = GRAM_PANEL_ROWS;
}  // namespace

void gram_tile_scalar(const double* a, const double* b, std::size_t n, double* out) {
    // Since the sums start at zero, n = 0 gives a tile of zeros.
    double acc[4 * P] = {};
    for (std::size_t k = 0; k < n; ++k) {
        const double* ak = a + k * P;
        const double* bk = b + k * P;
        for (std::size_t c = 0; c < 4; ++c) {
            for (std::size_t r = 0; r < P; ++r) acc[c * P + r] = acc[c * P + r] + ak[r] * bk[c];
        }
    }
    for (std::size_t i = 0; i < 4 * P; ++i) out[i] = acc[i];
}

__attribute__((target("avx2"))) void gram_tile_avx2(const double* a, const double* b, std::size_t n, double* out) {
    static_assert(P == 8, "two registers of four doubles a tile column");
    // loN and hiN hold rows 0-3 and 4-7 of tile column N. One broadcast of bk[N] then serves both
    // halves.
    __m256d lo0 = _mm256_setzero_pd(), hi0 = lo0, lo1 = lo0, hi1 = lo0, lo2 = lo0, hi2 = lo0, lo3 = lo0, hi3 = lo0;
    for (std::size_t k = 0; k < n; ++k) {
        const double* ak = a + k * P;
        const double* bk = b + k * P;
        const __m256d x = _mm256_loadu_pd(ak), y = _mm256_loadu_pd(ak + 4);
        __m256d s = _mm256_broadcast_sd(bk);
        lo0 = _mm256_add_pd(lo0, _mm256_mul_pd(x, s));
        hi0 = _mm256_add_pd(hi0, _mm256_mul_pd(y, s));
        s = _mm256_broadcast_sd(bk + 1);
        lo1 = _mm256_add_pd(lo1, _mm256_mul_pd(x, s));
        hi1 = _mm256_add_pd(hi1, _mm256_mul_pd(y, s));
        s = _mm256_broadcast_sd(bk + 2);
        lo2 = _mm256_add_pd(lo2, _mm256_mul_pd(x, s));
        hi2 = _mm256_add_pd(hi2, _mm256_mul_pd(y, s));
        s = _mm256_broadcast_sd(bk + 3);
        lo3 = _mm256_add_pd(lo3, _mm256_mul_pd(x, s));
        hi3 = _mm256_add_pd(hi3, _mm256_mul_pd(y, s));
    }
    // The stores follow the out[c * 8 + r] layout: rows 0-3 of column c go at 8c, and rows 4-7 at
    // 8c + 4.
    _mm256_storeu_pd(out, lo0);
    _mm256_storeu_pd(out + 4, hi0);
    _mm256_storeu_pd(out + 8, lo1);
    _mm256_storeu_pd(out + 12, hi1);
    _mm256_storeu_pd(out + 16, lo2);
    _mm256_storeu_pd(out + 20, hi2);
    _mm256_storeu_pd(out + 24, lo3);
    _mm256_storeu_pd(out + 28, hi3);
}

void gram_tile(const double* a, const double* b, std::size_t n, double* out) {
    using Fn = void (*)(const double*, const double*, std::size_t, double*);
    // A function-local static is initialised once, so the CPU is queried only on the first call.
    static const Fn fn = cpu_has_avx2() ? &gram_tile_avx2 : &gram_tile_scalar;
    fn(a, b, n, out);
}

}  // namespace qmr
