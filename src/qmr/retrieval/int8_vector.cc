/*
 * Quantizes a whole vector to INT8 with a single scale, in scalar, AVX2 and AVX-512 forms;
 * quantize_int8_into picks one on its first call by CPU features. Each form first finds the
 * largest absolute value, ignoring NaN. It turns that value into the scale and computes one f32
 * reciprocal. It then codes every value as value times reciprocal, rounded with halves away from
 * zero, limited to -127..127, with NaN giving 0. The vector forms apply round_to_i8_code's clamp,
 * truncation and fraction test lane by lane.
 */
#include "qmr/retrieval/int8_vector.h"

#include <immintrin.h>

#include "qmr/core/avx512_warnings.h"
#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/int8_round.h"

namespace qmr {

namespace {

// An all-zero or empty vector gets a scale of exactly 1, so the reciprocal stays finite and every
// code is 0.
float scale_of(float absmax) { return absmax == 0.0f ? 1.0f : absmax / 127.0f; }

}  // namespace

float quantize_int8_into_scalar(std::span<const float> values, std::int8_t* codes) {
    const float scale = scale_of(abs_max(values.data(), values.size(), 0.0f));
    // All three forms multiply by the reciprocal rather than divide by the scale. For example,
    // absmax 254 gives scale 2 and recip 0.5, so the value 3 becomes 1.5 and then code 2.
    const float recip = 1.0f / scale;
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = round_to_i8_code(values[i] * recip);
    return scale;
}

namespace {

// round_to_i8_code of eight values: the same clamp, the same truncation and
// the same exact fraction test, NaN lanes zeroed.
__attribute__((target("avx2"), always_inline)) inline __m256i i8_codes8(__m256 v) {
    // Comparing v with itself is all ones except in NaN lanes. The final AND with this mask turns
    // those lanes into 0 whatever the clamp gave them.
    const __m256 ordered = _mm256_cmp_ps(v, v, _CMP_ORD_Q);  // false for NaN
    // Clamping first turns a value such as 200 into 127 with fraction 0, so no rounding step can
    // push it past 127.
    const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
    const __m256 t = _mm256_round_ps(c, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_sub_ps(c, t);
    // ANDing the compare mask with 1.0 yields 1.0 or 0.0. For example, 2.5 gives t = 2 and frac
    // 0.5, so up is 1 and the result is 3; -2.5 gives t = -2 and frac -0.5, so down is 1 and the
    // result is -3.
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
    const __m256 down = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(-0.5f), _CMP_LE_OQ), _mm256_set1_ps(1.0f));
    const __m256 r = _mm256_and_ps(_mm256_sub_ps(_mm256_add_ps(t, up), down), ordered);
    // r holds whole numbers within ±127, so the truncating conversion is exact.
    return _mm256_cvttps_epi32(r);
}

}  // namespace

__attribute__((target("avx2"))) float quantize_int8_into_avx2(std::span<const float> values, std::int8_t* codes) {
    const std::size_t n = values.size();
    const float* v = values.data();
    // full is n rounded down to a multiple of 8. The remaining values are handled by abs_max,
    // seeded with the vector maximum.
    const std::size_t full = n / 8 * 8;
    // The maximum is exact in any order; NaN lanes leave it as it is.
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 m = _mm256_setzero_ps();
    // The AND clears the sign bit, giving the absolute value. m is the second operand because max
    // returns its second operand when a NaN is involved, and that is what leaves NaN lanes without
    // effect.
    for (std::size_t i = 0; i < full; i += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + i), abs_mask), m);
    // The eight lanes are reduced to four, then two, then one.
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    // Seeding abs_max with the vector maximum makes the result the maximum over both the vector
    // part and the tail.
    const float scale = scale_of(abs_max(v + full, n - full, _mm_cvtss_f32(h)));
    const float recip = 1.0f / scale;
    const __m256 r = _mm256_set1_ps(recip);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // packs_epi32 and then packs_epi16 saturate 32-bit values to 16 bits and then to 8 bits.
        // Values within ±127 pass unchanged, so each step turns 32 floats into 32 codes.
        const __m256i p01 = _mm256_packs_epi32(i8_codes8(_mm256_mul_ps(_mm256_loadu_ps(v + i), r)),
                                               i8_codes8(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8), r)));
        const __m256i p23 = _mm256_packs_epi32(i8_codes8(_mm256_mul_ps(_mm256_loadu_ps(v + i + 16), r)),
                                               i8_codes8(_mm256_mul_ps(_mm256_loadu_ps(v + i + 24), r)));
        // The packs interleave the 128-bit lanes; the permutation puts the
        // 32 codes back in order.
        const __m256i c =
            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i), c);
    }
    // Values past the last whole group of 32 go one by one through the scalar rounding.
    for (; i < n; ++i) codes[i] = round_to_i8_code(v[i] * recip);
    return scale;
}

QMR_AVX512_WARNINGS_OFF

namespace {

#define QMR_INT8_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

// i8_codes8 over sixteen values, the NaN lanes zeroed by their mask.
QMR_INT8_AVX512 __m512i i8_codes16(__m512 v) {
    // NaN lanes have a clear mask bit, so the masked conversion below gives them 0.
    const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    const __m512 c = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    const __m512 t = _mm512_roundscale_ps(c, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512 frac = _mm512_sub_ps(c, t);
    const __m512 one = _mm512_set1_ps(1.0f);
    // Adds 1 only in lanes whose fraction is at least 0.5; the other lanes keep t. The next line
    // subtracts 1 where the fraction is at most -0.5.
    __m512 r = _mm512_mask_add_ps(t, _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ), t, one);
    r = _mm512_mask_sub_ps(r, _mm512_cmp_ps_mask(frac, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), r, one);
    return _mm512_maskz_cvttps_epi32(ordered, r);
}

QMR_INT8_AVX512 __mmask16 first_lanes(std::size_t n) {
    // Gives the mask of the lowest n lanes, for example 0x1F for n = 5. The n >= 16 test keeps the
    // shift below 16.
    return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) float quantize_int8_into_avx512(std::span<const float> values,
                                                                                       std::int8_t* codes) {
    const std::size_t n = values.size();
    const float* v = values.data();
    // The maximum is exact in any order; NaN lanes leave it as it is, and
    // the lanes past the end load as zero.
    __m512 m = _mm512_setzero_ps();
    // The last, partial step loads only the lanes that exist and reads the others as zero, so no
    // scalar tail is needed.
    for (std::size_t i = 0; i < n; i += 16) {
        const __m512 x = _mm512_maskz_loadu_ps(first_lanes(n - i), v + i);
        m = _mm512_max_ps(_mm512_abs_ps(x), m);
    }
    // For n = 0 the loop never runs, the maximum is 0 and the scale is 1.
    const float scale = scale_of(_mm512_reduce_max_ps(m));
    const float recip = 1.0f / scale;
    const __m512 r = _mm512_set1_ps(recip);
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 k = first_lanes(n - i);
        // The store writes only the lanes in k, so nothing past codes[n - 1] is touched. Narrowing
        // to 8 bits is exact because every value lies within ±127.
        _mm512_mask_cvtepi32_storeu_epi8(codes + i, k, i8_codes16(_mm512_mul_ps(_mm512_maskz_loadu_ps(k, v + i), r)));
    }
    return scale;
}

QMR_AVX512_WARNINGS_ON

float quantize_int8_into(std::span<const float> values, std::int8_t* codes) {
    using Fn = float (*)(std::span<const float>, std::int8_t*);
    // The choice is made once, on the first call: AVX-512 first, then AVX2, else scalar.
    static const Fn fn = cpu_has_avx512()  ? &quantize_int8_into_avx512
                         : cpu_has_avx2() ? &quantize_int8_into_avx2
                                          : &quantize_int8_into_scalar;
    return fn(values, codes);
}

Int8Vector quantize_int8_vector(std::span<const float> values) {
    Int8Vector out;
    out.codes.resize(values.size());
    // codes is sized first because quantize_int8_into writes values.size() codes.
    out.scale = quantize_int8_into(values, out.codes.data());
    return out;
}

}  // namespace qmr
