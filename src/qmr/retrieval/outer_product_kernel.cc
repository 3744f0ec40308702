/*
 * Adds the outer products of a batch of rows into a d×d matrix of moments. There are two forms: a
 * scalar loop and an AVX2 form that works in tiles, and the first call picks one of them for good.
 * The AVX2 form keeps 4×16 tiles of the matrix in registers while the whole batch passes over
 * them. Columns and rows left over at the edges go through add_span, the same routine the scalar
 * form uses, so each element still takes its row products in row order.
 */
#include "qmr/retrieval/outer_product_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr {

namespace {

// Elements [j0, j1) of matrix row i, the rows added one by one.
void add_span(float* __restrict out, const float* __restrict rows, std::size_t n_rows, std::size_t d,
              std::size_t i, std::size_t j0, std::size_t j1) {
    // The row loop is the outer one, so each element receives row 0's product before row 1's, and
    // so on, which is the order the AVX2 tiles also keep.
    for (std::size_t r = 0; r < n_rows; ++r) {
        // a is row r's element i; it scales row r's columns j0..j1 to form row i of that row's
        // outer product.
        const float a = rows[r * d + i];
        const float* src = rows + r * d;
        for (std::size_t j = j0; j < j1; ++j) out[j] = out[j] + a * src[j];
    }
}

}  // namespace

void add_outer_products_scalar(float* moments, const float* rows, std::size_t n_rows, std::size_t d) {
    // Each matrix row i is handled as a single span that covers every column.
    for (std::size_t i = 0; i < d; ++i) add_span(moments + i * d, rows, n_rows, d, i, 0, d);
}

// Tiles of 4 matrix rows by 16 columns are held in eight registers while
// the batch passes over them; the edges go through add_span.
__attribute__((target("avx2"))) void add_outer_products_avx2(float* moments, const float* rows, std::size_t n_rows,
                                                             std::size_t d) {
    // Example: with d = 37, i_bulk = 36 and j_bulk = 32. Rows 0..35 are tiled over columns 0..31,
    // columns 32..36 of those rows go through add_span at the end of each row group, and row 36 is
    // done whole afterwards. If d < 16, j_bulk is 0 and the tile loop is skipped entirely.
    const std::size_t i_bulk = d - d % 4, j_bulk = d - d % 16;
    for (std::size_t i = 0; i < i_bulk; i += 4) {
        float* out0 = moments + i * d;
        float* out1 = out0 + d;
        float* out2 = out1 + d;
        float* out3 = out2 + d;
        for (std::size_t j = 0; j < j_bulk; j += 16) {
            // The tile is loaded once. Register aK holds columns j..j+7 of matrix row i+K, and bK
            // holds columns j+8..j+15.
            __m256 a0 = _mm256_loadu_ps(out0 + j), b0 = _mm256_loadu_ps(out0 + j + 8);
            __m256 a1 = _mm256_loadu_ps(out1 + j), b1 = _mm256_loadu_ps(out1 + j + 8);
            __m256 a2 = _mm256_loadu_ps(out2 + j), b2 = _mm256_loadu_ps(out2 + j + 8);
            __m256 a3 = _mm256_loadu_ps(out3 + j), b3 = _mm256_loadu_ps(out3 + j + 8);
            // Each batch row is loaded once as lo and hi, and those values are shared by all four
            // matrix rows of the tile.
            for (std::size_t r = 0; r < n_rows; ++r) {
                const float* src = rows + r * d;
                const __m256 lo = _mm256_loadu_ps(src + j), hi = _mm256_loadu_ps(src + j + 8);
                __m256 s = _mm256_broadcast_ss(src + i);
                // The multiply and the add are separate operations, so each product is rounded and
                // then added, as the header requires for results bit-identical to the scalar form.
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(s, lo));
                b0 = _mm256_add_ps(b0, _mm256_mul_ps(s, hi));
                s = _mm256_broadcast_ss(src + i + 1);
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(s, lo));
                b1 = _mm256_add_ps(b1, _mm256_mul_ps(s, hi));
                s = _mm256_broadcast_ss(src + i + 2);
                a2 = _mm256_add_ps(a2, _mm256_mul_ps(s, lo));
                b2 = _mm256_add_ps(b2, _mm256_mul_ps(s, hi));
                s = _mm256_broadcast_ss(src + i + 3);
                a3 = _mm256_add_ps(a3, _mm256_mul_ps(s, lo));
                b3 = _mm256_add_ps(b3, _mm256_mul_ps(s, hi));
            }
            // The tile goes back to memory only after every batch row has been added into it.
            _mm256_storeu_ps(out0 + j, a0);
            _mm256_storeu_ps(out0 + j + 8, b0);
            _mm256_storeu_ps(out1 + j, a1);
            _mm256_storeu_ps(out1 + j + 8, b1);
            _mm256_storeu_ps(out2 + j, a2);
            _mm256_storeu_ps(out2 + j + 8, b2);
            _mm256_storeu_ps(out3 + j, a3);
            _mm256_storeu_ps(out3 + j + 8, b3);
        }
        // This covers the columns past j_bulk for the four rows just tiled; when d is a multiple
        // of 16 the range is empty.
        for (std::size_t k = 0; k < 4; ++k) add_span(moments + (i + k) * d, rows, n_rows, d, i + k, j_bulk, d);
    }
    // These are the d % 4 rows left over below the tiles. When d < 4, i_bulk is 0 and every row is
    // handled here.
    for (std::size_t i = i_bulk; i < d; ++i) add_span(moments + i * d, rows, n_rows, d, i, 0, d);
}

void add_outer_products(float* moments, const float* rows, std::size_t n_rows, std::size_t d) {
    using Fn = void (*)(float*, const float*, std::size_t, std::size_t);
    // A function-local static is initialised once in a thread-safe way, so the CPU check runs only
    // on the first call.
    static const Fn fn = cpu_has_avx2() ? &add_outer_products_avx2 : &add_outer_products_scalar;
    fn(moments, rows, n_rows, d);
}

}  // namespace qmr
