// The tile kernel of V V^T for the whitening matrix.
//
// V's rows are packed in panels of GRAM_PANEL_ROWS: panel p holds, for each
// column k of V in order, the values V(8p + r, k) for r = 0 .. 7. A tile is
// 8 rows of the product (one panel) by 4 columns (four rows of V, taken
// from within a panel). Each element is the sum over k in order of one
// product each, rounded after every multiply and add, starting from zero;
// so the scalar and the AVX2 form give bit-identical results (a NaN's
// payload aside).
#pragma once

#include <cstddef>

namespace qmr {

inline constexpr std::size_t GRAM_PANEL_ROWS = 8;

// out[c * 8 + r] := sum over k < n of a[k * 8 + r] * b[k * 8 + c], for
// r < 8 and c < 4: a is a panel, b points at the first of four rows within
// a panel (its stride stays 8).
void gram_tile(const double* a, const double* b, std::size_t n, double* out);

// The two forms behind gram_tile (the AVX2 one only when cpu_has_avx2()).
void gram_tile_scalar(const double* a, const double* b, std::size_t n, double* out);
void gram_tile_avx2(const double* a, const double* b, std::size_t n, double* out);

}  // namespace qmr
