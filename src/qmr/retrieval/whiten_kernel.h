// Multiplies rows by the whitening matrix: out_r = W x in_r for a batch of
// rows, each output the float sum over j in index order of W[i][j] x in[j],
// starting from zero, as the whitened rescoring defines it.
//
// The kernel reads W by columns, given as the rows of W^T, so that a run of
// outputs is one vector load per j; the whitening matrix is symmetric, so
// its rows serve. Tiles of 16 outputs of 4 rows stay in registers while j
// runs, and a strip of W stays in cache while all the rows pass, so W is
// read from memory once per batch rather than once per row. Each output
// still adds its products one by one in order of j, so the scalar and the
// AVX2 form give bit-identical results (a NaN's payload aside).
#pragma once

#include <cstddef>

namespace qmr {

// out[r * d + i] := sum over j < d, in order, of wt[j * d + i] * in[r * d + j],
// for r < n_rows and i < d. `out` must not overlap `in` or `wt`.
void multiply_rows(const float* wt, std::size_t d, const float* in, std::size_t n_rows, float* out);

// The two forms behind multiply_rows (the AVX2 one only when
// cpu_has_avx2()).
void multiply_rows_scalar(const float* wt, std::size_t d, const float* in, std::size_t n_rows, float* out);
void multiply_rows_avx2(const float* wt, std::size_t d, const float* in, std::size_t n_rows, float* out);

}  // namespace qmr
