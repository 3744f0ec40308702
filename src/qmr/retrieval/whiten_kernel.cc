/*
 * Computes out_r = W in_r for a batch of rows, in a scalar form and an AVX2 form that
 * multiply_rows picks between. The AVX2 form handles whole tiles of 16 outputs by 4 rows.
 * multiply_span finishes whatever outputs and rows those tiles leave over. In every path, each
 * output starts at zero and adds one product per j in increasing order.
 */
#include "qmr/retrieval/whiten_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr {

namespace {

// Outputs [i0, i1) of one row.
void multiply_span(const float* __restrict wt, std::size_t d, const float* __restrict in, float* __restrict out,
                   std::size_t i0, std::size_t i1) {
    // The sum reads out[i], so whatever out held before is cleared first.
    for (std::size_t i = i0; i < i1; ++i) out[i] = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
        const float x = in[j];
        const float* col = wt + j * d;
        // With j outermost, each column of W^T is read contiguously, and out[i] still gains its
        // products in order of j.
        for (std::size_t i = i0; i < i1; ++i) out[i] = out[i] + col[i] * x;
    }
}

}  // namespace

void multiply_rows_scalar(const float* wt, std::size_t d, const float* in, std::size_t n_rows, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) multiply_span(wt, d, in + r * d, out + r * d, 0, d);
}

// Tiles of 16 outputs by 4 rows in eight registers; the leftover outputs
// and rows go through multiply_span.
__attribute__((target("avx2"))) void multiply_rows_avx2(const float* wt, std::size_t d, const float* in,
                                                        std::size_t n_rows, float* out) {
    // For example, d = 37 and n_rows = 10 give i_bulk = 32 and r_bulk = 8. The tiles then cover
    // outputs 0..31 of rows 0..7, and the spans below do the rest. With d < 16 no tile runs.
    const std::size_t i_bulk = d - d % 16, r_bulk = n_rows - n_rows % 4;
    // A strip of 16 columns of W^T stays in cache while every tile of rows
    // passes over it.
    for (std::size_t i = 0; i < i_bulk; i += 16) {
        for (std::size_t r = 0; r < r_bulk; r += 4) {
            const float* in0 = in + r * d;
            const float* in1 = in0 + d;
            const float* in2 = in1 + d;
            const float* in3 = in2 + d;
            // a holds outputs i..i+7 and b holds outputs i+8..i+15, one pair for each of the four
            // rows.
            __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
            for (std::size_t j = 0; j < d; ++j) {
                const float* col = wt + j * d + i;
                const __m256 lo = _mm256_loadu_ps(col), hi = _mm256_loadu_ps(col + 8);
                __m256 x = _mm256_broadcast_ss(in0 + j);
                // Multiply and add stay separate operations, so each lane adds its products in the
                // same j order as the span loop.
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(lo, x));
                b0 = _mm256_add_ps(b0, _mm256_mul_ps(hi, x));
                x = _mm256_broadcast_ss(in1 + j);
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(lo, x));
                b1 = _mm256_add_ps(b1, _mm256_mul_ps(hi, x));
                x = _mm256_broadcast_ss(in2 + j);
                a2 = _mm256_add_ps(a2, _mm256_mul_ps(lo, x));
                b2 = _mm256_add_ps(b2, _mm256_mul_ps(hi, x));
                x = _mm256_broadcast_ss(in3 + j);
                a3 = _mm256_add_ps(a3, _mm256_mul_ps(lo, x));
                b3 = _mm256_add_ps(b3, _mm256_mul_ps(hi, x));
            }
            float* o = out + r * d + i;
            _mm256_storeu_ps(o, a0);
            _mm256_storeu_ps(o + 8, b0);
            _mm256_storeu_ps(o + d, a1);
            _mm256_storeu_ps(o + d + 8, b1);
            _mm256_storeu_ps(o + 2 * d, a2);
            _mm256_storeu_ps(o + 2 * d + 8, b2);
            _mm256_storeu_ps(o + 3 * d, a3);
            _mm256_storeu_ps(o + 3 * d + 8, b3);
        }
    }
    // These are outputs i_bulk..d-1 of the tiled rows.
    for (std::size_t r = 0; r < r_bulk; ++r) multiply_span(wt, d, in + r * d, out + r * d, i_bulk, d);
    // These are the last n_rows % 4 rows, done whole.
    for (std::size_t r = r_bulk; r < n_rows; ++r) multiply_span(wt, d, in + r * d, out + r * d, 0, d);
}

void multiply_rows(const float* wt, std::size_t d, const float* in, std::size_t n_rows, float* out) {
    using Fn = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
    // The choice is made once, on the first call, and every later call reuses it.
    static const Fn fn = cpu_has_avx2() ? &multiply_rows_avx2 : &multiply_rows_scalar;
    fn(wt, d, in, n_rows, out);
}

}  // namespace qmr
