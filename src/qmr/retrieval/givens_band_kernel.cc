/*
 * Applies chains of Givens rotations to a band packed as columns of 16 doubles. The scalar and
 * AVX2 forms give the same results, and a dispatcher picks one on its first call. Chains run in
 * order. Rotation j of a chain acts on columns first_col + j and first_col + j + 1 with the pair
 * at cs[2 * (cs_offset + j)].
 */
#include "qmr/retrieval/givens_band_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr {

namespace {
constexpr std::size_t B = GIVENS_BAND_ROWS;
}  // namespace

void rotate_band_scalar(double* band, const GivensChain* chains, std::size_t n_chains, const double* cs) {
    for (std::size_t ch = 0; ch < n_chains; ++ch) {
        const GivensChain& g = chains[ch];
        // Each pair is two doubles. For example, cs_offset 3 reads cs[6] and cs[7].
        const double* pair = cs + 2 * g.cs_offset;
        for (std::size_t j = 0; j < g.len; ++j) {
            const double c = pair[2 * j], s = pair[2 * j + 1];
            // Column k starts at k * B, so y is the next column.
            double* x = band + (g.first_col + j) * B;
            double* y = x + B;
            for (std::size_t r = 0; r < B; ++r) {
                // Both old values are read before either is written.
                const double x0 = x[r], y0 = y[r];
                x[r] = c * x0 - s * y0;
                y[r] = s * x0 + c * y0;
            }
        }
    }
}

__attribute__((target("avx2"))) void rotate_band_avx2(double* band, const GivensChain* chains, std::size_t n_chains,
                                                      const double* cs) {
    static_assert(B == 16, "four registers of four doubles a column");
    for (std::size_t ch = 0; ch < n_chains; ++ch) {
        const GivensChain& g = chains[ch];
        // An empty chain touches no column.
        if (g.len == 0) continue;
        const double* pair = cs + 2 * g.cs_offset;
        double* col = band + g.first_col * B;
        // x: the column the next rotation makes final, carried in registers.
        __m256d x0 = _mm256_loadu_pd(col), x1 = _mm256_loadu_pd(col + 4), x2 = _mm256_loadu_pd(col + 8),
                x3 = _mm256_loadu_pd(col + 12);
        // Each step stores the finished x column, and the new y becomes the next x. So a chain of
        // length L reads L + 1 columns and writes each of them once.
        for (std::size_t j = 0; j < g.len; ++j, col += B) {
            const __m256d c = _mm256_set1_pd(pair[2 * j]), s = _mm256_set1_pd(pair[2 * j + 1]);
            const __m256d y0 = _mm256_loadu_pd(col + B), y1 = _mm256_loadu_pd(col + B + 4),
                          y2 = _mm256_loadu_pd(col + B + 8), y3 = _mm256_loadu_pd(col + B + 12);
            _mm256_storeu_pd(col, _mm256_sub_pd(_mm256_mul_pd(c, x0), _mm256_mul_pd(s, y0)));
            _mm256_storeu_pd(col + 4, _mm256_sub_pd(_mm256_mul_pd(c, x1), _mm256_mul_pd(s, y1)));
            _mm256_storeu_pd(col + 8, _mm256_sub_pd(_mm256_mul_pd(c, x2), _mm256_mul_pd(s, y2)));
            _mm256_storeu_pd(col + 12, _mm256_sub_pd(_mm256_mul_pd(c, x3), _mm256_mul_pd(s, y3)));
            x0 = _mm256_add_pd(_mm256_mul_pd(s, x0), _mm256_mul_pd(c, y0));
            x1 = _mm256_add_pd(_mm256_mul_pd(s, x1), _mm256_mul_pd(c, y1));
            x2 = _mm256_add_pd(_mm256_mul_pd(s, x2), _mm256_mul_pd(c, y2));
            x3 = _mm256_add_pd(_mm256_mul_pd(s, x3), _mm256_mul_pd(c, y3));
        }
        // After the loop, col points at column first_col + len, the last one rotated.
        _mm256_storeu_pd(col, x0);
        _mm256_storeu_pd(col + 4, x1);
        _mm256_storeu_pd(col + 8, x2);
        _mm256_storeu_pd(col + 12, x3);
    }
}

void rotate_band(double* band, const GivensChain* chains, std::size_t n_chains, const double* cs) {
    using Fn = void (*)(double*, const GivensChain*, std::size_t, const double*);
    // The static local is set once, on the first call, and every later call reuses that choice.
    static const Fn fn = cpu_has_avx2() ? &rotate_band_avx2 : &rotate_band_scalar;
    fn(band, chains, n_chains, cs);
}

}  // namespace qmr
