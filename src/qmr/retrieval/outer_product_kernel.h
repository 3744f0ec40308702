// Adds a batch of rows' outer products to a square matrix of second
// moments, as the per-token statistics keep them.
//
// Each element receives its products one row after another, each product
// rounded and then added, exactly as adding the rows one at a time would;
// only the order of the elements differs (tiles of the matrix stay in
// registers while the batch passes). The scalar and the AVX2 form give
// bit-identical results.
#pragma once

#include <cstddef>

namespace qmr {

// moments[i * d + j] += rows[r * d + i] * rows[r * d + j] for every i and j
// below d, for r = 0 .. n_rows - 1 in order.
void add_outer_products(float* moments, const float* rows, std::size_t n_rows, std::size_t d);

// The two forms behind add_outer_products (the AVX2 one only when
// cpu_has_avx2()).
void add_outer_products_scalar(float* moments, const float* rows, std::size_t n_rows, std::size_t d);
void add_outer_products_avx2(float* moments, const float* rows, std::size_t n_rows, std::size_t d);

}  // namespace qmr
