/*
 * Provides three vector kernels for the Householder steps, each in a scalar and an AVX2 form. The
 * form is chosen on every call through a CPU check that is cached on first use. In dot_fixed's
 * AVX2 form, the lo and hi registers stand for the scalar form's partial sums 0-3 and 4-7, so both
 * forms add in the same order. rank2_column_update and sub_scaled work element by element: their
 * AVX2 forms take four values at a time and finish the remaining values one by one with the same
 * expression.
 */
#include "qmr/retrieval/householder_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"

namespace qmr {

double dot_fixed_scalar(const double* x, const double* y, std::size_t n) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // bulk is n rounded down to a multiple of 8. For example, n = 19 gives bulk 16, and the last 3
    // products are added after the eight sums are combined.
    const std::size_t bulk = n - n % 8;
    for (std::size_t i = 0; i < bulk; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) s[k] = s[k] + x[i + k] * y[i + k];
    }
    // Pairing s[k] with s[k + 4] matches the AVX2 form, which adds lo and hi lane by lane.
    double acc = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (std::size_t i = bulk; i < n; ++i) acc = acc + x[i] * y[i];
    return acc;
}

__attribute__((target("avx2"))) double dot_fixed_avx2(const double* x, const double* y, std::size_t n) {
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    const std::size_t bulk = n - n % 8;
    for (std::size_t i = 0; i < bulk; i += 8) {
        lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
        hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4)));
    }
    alignas(32) double c[4];
    _mm256_store_pd(c, _mm256_add_pd(lo, hi));  // c[k] = s[k] + s[k + 4]
    // (c0 + c1) + (c2 + c3) expands to the scalar form's ((s0 + s4) + (s1 + s5)) + ((s2 + s6) +
    // (s3 + s7)).
    double acc = (c[0] + c[1]) + (c[2] + c[3]);
    for (std::size_t i = bulk; i < n; ++i) acc = acc + x[i] * y[i];
    return acc;
}

void rank2_column_update_scalar(double* a, const double* v, const double* w, double vj, double wj, std::size_t n) {
    // The two products are summed before the subtraction, in the same order as the AVX2 form.
    for (std::size_t i = 0; i < n; ++i) a[i] = a[i] - (v[i] * wj + w[i] * vj);
}

__attribute__((target("avx2"))) void rank2_column_update_avx2(double* a, const double* v, const double* w, double vj,
                                                              double wj, std::size_t n) {
    const __m256d pv = _mm256_set1_pd(vj), pw = _mm256_set1_pd(wj);
    std::size_t i = 0;
    // Testing i + 4 <= n cannot wrap when n < 4. For example, n = 6 does one vector step and then
    // two scalar ones.
    for (; i + 4 <= n; i += 4) {
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i), pw), _mm256_mul_pd(_mm256_loadu_pd(w + i), pv));
        _mm256_storeu_pd(a + i, _mm256_sub_pd(_mm256_loadu_pd(a + i), t));
    }
    for (; i < n; ++i) a[i] = a[i] - (v[i] * wj + w[i] * vj);
}

void sub_scaled_scalar(double* x, const double* v, double s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] - s * v[i];
}

__attribute__((target("avx2"))) void sub_scaled_avx2(double* x, const double* v, double s, std::size_t n) {
    const __m256d ps = _mm256_set1_pd(s);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm256_storeu_pd(x + i, _mm256_sub_pd(_mm256_loadu_pd(x + i), _mm256_mul_pd(ps, _mm256_loadu_pd(v + i))));
    }
    for (; i < n; ++i) x[i] = x[i] - s * v[i];
}

namespace {

bool use_avx2() {
    // The static caches the check once, and all three dispatchers below share it.
    static const bool avx2 = cpu_has_avx2();
    return avx2;
}

}  // namespace

double dot_fixed(const double* x, const double* y, std::size_t n) {
    return use_avx2() ? dot_fixed_avx2(x, y, n) : dot_fixed_scalar(x, y, n);
}

void rank2_column_update(double* a, const double* v, const double* w, double vj, double wj, std::size_t n) {
    if (use_avx2()) {
        rank2_column_update_avx2(a, v, w, vj, wj, n);
    } else {
        rank2_column_update_scalar(a, v, w, vj, wj, n);
    }
}

void sub_scaled(double* x, const double* v, double s, std::size_t n) {
    if (use_avx2()) {
        sub_scaled_avx2(x, v, s, n);
    } else {
        sub_scaled_scalar(x, v, s, n);
    }
}

}  // namespace qmr
