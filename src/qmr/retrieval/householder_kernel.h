// The vector kernels of the Householder steps of the symmetric
// eigendecomposition: a dot product with a fixed summation order and two
// column updates.
//
// dot_fixed sums the products in eight partial sums, element i going to sum
// i mod 8 (the last n mod 8 elements excepted), combines them as
// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)) and then adds the
// remaining products one by one. Every product and sum is a separate
// operation, so the scalar and the AVX2 form give bit-identical results (a
// NaN's payload aside) and a column's result never depends on which thread
// computes it.
#pragma once

#include <cstddef>

namespace qmr {

// The sum of x[i] * y[i] in the order above.
double dot_fixed(const double* x, const double* y, std::size_t n);

// a[i] := a[i] - (v[i] * wj + w[i] * vj): one column of A - v w^T - w v^T.
void rank2_column_update(double* a, const double* v, const double* w, double vj, double wj, std::size_t n);

// x[i] := x[i] - s * v[i].
void sub_scaled(double* x, const double* v, double s, std::size_t n);

// The two forms behind each kernel (the AVX2 ones only when cpu_has_avx2()).
double dot_fixed_scalar(const double* x, const double* y, std::size_t n);
double dot_fixed_avx2(const double* x, const double* y, std::size_t n);
void rank2_column_update_scalar(double* a, const double* v, const double* w, double vj, double wj, std::size_t n);
void rank2_column_update_avx2(double* a, const double* v, const double* w, double vj, double wj, std::size_t n);
void sub_scaled_scalar(double* x, const double* v, double s, std::size_t n);
void sub_scaled_avx2(double* x, const double* v, double s, std::size_t n);

}  // namespace qmr
