#include "qmr/storage/quantization.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "qmr/core/cpu_features.h"
#include "qmr/core/fatal.h"
#include "qmr/storage/endian.h"

namespace qmr {

std::int8_t q4_code(float value, float scale) {
    float x = value / scale;
    // Written out: converting a float outside the integer's range is
    // undefined, and a zero scale (absmax underflowing in the division by 7)
    // makes x infinite.
    if (std::isnan(x)) return 0;
    if (x <= -8.0f) return -8;
    if (x >= 7.0f) return 7;
    return static_cast<std::int8_t>(std::round(x));  // std::round: halves away from zero
}

namespace {

// Scale and nibbles of one group of n <= 32 values.
void quantize_group_scalar(const float* v, std::size_t n, std::uint8_t* scale_out, std::uint8_t* out) {
    float absmax = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float a = std::fabs(v[i]);
        if (a > absmax) absmax = a;  // false for NaN: NaN values are ignored
    }
    const float scale = absmax == 0.0f ? 1.0f : absmax / 7.0f;
    io::store_le(scale_out, scale);
    for (std::size_t i = 0; i < n; i += 2) {
        auto lo = static_cast<std::uint8_t>(q4_code(v[i], scale) + 8);
        auto hi = static_cast<std::uint8_t>(i + 1 < n ? q4_code(v[i + 1], scale) + 8 : 8);
        out[i / 2] = static_cast<std::uint8_t>(lo | (hi << 4));
    }
    std::fill(out + (n + 1) / 2, out + Q4_GROUP_BYTES, std::uint8_t{0x88});
}

// The nibble codes (-8..7) of eight values against one scale, as q4_code
// gives them. Rounding half away from zero is done exactly: for |x| < 8 the
// fraction x - trunc(x) is representable, so comparing it with 0.5 decides
// the step away from zero without a rounding error.
__attribute__((target("avx2"), always_inline)) inline __m256i codes8(__m256 v, __m256 scale) {
    const __m256 x = _mm256_div_ps(v, scale);
    const __m256 ordered = _mm256_cmp_ps(x, x, _CMP_ORD_Q);  // false for NaN
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-8.0f)), _mm256_set1_ps(7.0f));
    const __m256 t = _mm256_round_ps(clamped, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 sign = _mm256_and_ps(clamped, _mm256_set1_ps(-0.0f));
    const __m256 frac = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(clamped, t));
    const __m256 away = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                      _mm256_or_ps(_mm256_set1_ps(1.0f), sign));
    const __m256 r = _mm256_and_ps(_mm256_add_ps(t, away), ordered);  // NaN -> 0
    return _mm256_cvttps_epi32(r);
}

// codes8 with the division replaced by a product with the scale's
// reciprocal, for a group whose scale lies in [2^-125, 2^125] and whose
// values are at most 7 scales in magnitude (NaN aside), as a group's own
// values are. The product then differs from the quotient by at most 2^-23
// of it (under 1e-6), and the correctly rounded quotient that codes8 rounds
// lies within 2^-21 of the exact one. So when the product is more than 2^-16
// from every half k + 0.5, all three round to the same nearest integer, and
// rounding to nearest even gives the code q4_code gives; the product's
// distance from its rounding is folded into *dist for the caller to check.
// A NaN value yields the integer indefinite 0x80000000, which the signed
// packing saturates to -128 and pack_group turns into nibble 8 (code 0),
// as q4_code's 0 for NaN; its NaN distance is ignored by the max.
__attribute__((target("avx2"), always_inline)) inline __m256i codes8_by_reciprocal(__m256 v, __m256 recip,
                                                                                   __m256& dist) {
    const __m256 x = _mm256_mul_ps(v, recip);
    const __m256 n = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 d = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x, n));
    dist = _mm256_max_ps(d, dist);  // gives dist when d is NaN
    return _mm256_cvttps_epi32(n);
}

// The 16 bytes of a group from the codes of its values 0-7, 8-15, 16-23 and
// 24-31 (each -8..7, or a value that saturates to -128 for code 0).
__attribute__((target("avx2"), always_inline)) inline void pack_group(__m256i c0, __m256i c1, __m256i c2, __m256i c3,
                                                                      std::uint8_t* out) {
    // The packs interleave the 128-bit lanes; the permutation puts the 32
    // bytes back in order.
    const __m256i p01 = _mm256_packs_epi32(c0, c1);
    const __m256i p23 = _mm256_packs_epi32(c2, c3);
    const __m256i codes =
        _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    // The low four bits of code ^ 8 are code + 8 for codes -8..7, and 8 for
    // -128.
    const __m256i bytes = _mm256_xor_si256(codes, _mm256_set1_epi8(0x08));
    // Byte pairs (even, odd) as 16-bit words: even | odd << 4.
    const __m256i nib = _mm256_or_si256(_mm256_and_si256(bytes, _mm256_set1_epi16(0x000F)),
                                        _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi16(0x00F0)));
    const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(nib), _mm256_extracti128_si256(nib, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

// The largest magnitude of a group's 32 values in every lane (NaN values
// ignored: max(a, m) gives m when a is NaN).
__attribute__((target("avx2"), always_inline)) inline __m256 group_abs_max(const float* v) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + 8 * i), abs_mask), m);
    return m;
}

// A group's scale as quantize_group_scalar sets it, from its absmax.
__attribute__((target("avx2"), always_inline)) inline __m256 scales_of(__m256 absmax) {
    const __m256 zero = _mm256_cmp_ps(absmax, _mm256_setzero_ps(), _CMP_EQ_OQ);
    return _mm256_blendv_ps(_mm256_div_ps(absmax, _mm256_set1_ps(7.0f)), _mm256_set1_ps(1.0f), zero);
}

// The nibbles of the group at v against `scale`, through the reciprocal
// `recip` when the scale lies where that is exact (see
// codes8_by_reciprocal), else through the division.
__attribute__((target("avx2"), always_inline)) inline void pack_codes(const float* v, __m256 scale, __m256 recip,
                                                                      bool reciprocal_ok, std::uint8_t* out) {
    __m256 x[4];
    for (int i = 0; i < 4; ++i) x[i] = _mm256_loadu_ps(v + 8 * i);
    if (reciprocal_ok) {
        __m256 dist = _mm256_setzero_ps();
        const __m256i c0 = codes8_by_reciprocal(x[0], recip, dist);
        const __m256i c1 = codes8_by_reciprocal(x[1], recip, dist);
        const __m256i c2 = codes8_by_reciprocal(x[2], recip, dist);
        const __m256i c3 = codes8_by_reciprocal(x[3], recip, dist);
        if (_mm256_movemask_ps(_mm256_cmp_ps(dist, _mm256_set1_ps(0.5f - 0x1p-16f), _CMP_GT_OQ)) == 0) {
            pack_group(c0, c1, c2, c3, out);
            return;
        }
    }
    pack_group(codes8(x[0], scale), codes8(x[1], scale), codes8(x[2], scale), codes8(x[3], scale), out);
}

// Lanes whose scale lies in [2^-125, 2^125], as bits.
__attribute__((target("avx2"), always_inline)) inline int reciprocal_ok_bits(__m256 scale) {
    return _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(scale, _mm256_set1_ps(0x1p-125f), _CMP_GE_OQ),
                                            _mm256_cmp_ps(scale, _mm256_set1_ps(0x1p125f), _CMP_LE_OQ)));
}

}  // namespace

__attribute__((target("avx2"))) void quantize_q4_into_avx2(std::span<const float> values, std::uint8_t* scales,
                                                           std::uint8_t* packed) {
    const std::size_t full = values.size() / Q4_GROUP_SIZE;
    std::size_t g = 0;
    // Eight groups at a time: their maxima are folded into one vector (lane
    // j the absmax of group j), so the scales and reciprocals take one
    // division each for all eight. The maxima are exact whatever the order,
    // and the vector divisions round as the scalar ones do.
    for (; g + 8 <= full; g += 8) {
        const float* v = values.data() + g * Q4_GROUP_SIZE;
        __m256 m[8];
        for (int j = 0; j < 8; ++j) m[j] = group_abs_max(v + j * Q4_GROUP_SIZE);
        __m256 t[4];
        for (int j = 0; j < 4; ++j)
            t[j] = _mm256_max_ps(_mm256_unpacklo_ps(m[2 * j], m[2 * j + 1]), _mm256_unpackhi_ps(m[2 * j], m[2 * j + 1]));
        const __m256 u0 = _mm256_max_ps(_mm256_shuffle_ps(t[0], t[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                        _mm256_shuffle_ps(t[0], t[1], _MM_SHUFFLE(3, 2, 3, 2)));
        const __m256 u1 = _mm256_max_ps(_mm256_shuffle_ps(t[2], t[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                        _mm256_shuffle_ps(t[2], t[3], _MM_SHUFFLE(3, 2, 3, 2)));
        const __m256 absmax =
            _mm256_max_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
        const __m256 scale = scales_of(absmax);
        _mm256_storeu_ps(reinterpret_cast<float*>(scales + g * sizeof(float)), scale);  // little-endian
        alignas(32) float scale_of[8], recip_of[8];
        _mm256_store_ps(scale_of, scale);
        _mm256_store_ps(recip_of, _mm256_div_ps(_mm256_set1_ps(1.0f), scale));
        const int ok = reciprocal_ok_bits(scale);
        for (int j = 0; j < 8; ++j) {
            pack_codes(v + j * Q4_GROUP_SIZE, _mm256_broadcast_ss(&scale_of[j]), _mm256_broadcast_ss(&recip_of[j]),
                       (ok >> j) & 1, packed + (g + j) * Q4_GROUP_BYTES);
        }
    }
    for (; g < full; ++g) {
        const float* v = values.data() + g * Q4_GROUP_SIZE;
        const __m256 m = group_abs_max(v);
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
        const float absmax = _mm_cvtss_f32(h);
        const float scale = absmax == 0.0f ? 1.0f : absmax / 7.0f;
        io::store_le(scales + g * sizeof(float), scale);
        const bool ok = scale >= 0x1p-125f && scale <= 0x1p125f;
        pack_codes(v, _mm256_set1_ps(scale), _mm256_set1_ps(ok ? 1.0f / scale : 0.0f), ok,
                   packed + g * Q4_GROUP_BYTES);
    }
    if (values.size() > full * Q4_GROUP_SIZE) {
        quantize_group_scalar(values.data() + full * Q4_GROUP_SIZE, values.size() - full * Q4_GROUP_SIZE,
                              scales + full * sizeof(float), packed + full * Q4_GROUP_BYTES);
    }
}

// g++ 12 takes the undefined vectors its AVX-512 intrinsics start from for
// uninitialised reads (fixed in later releases).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#define QMR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

// The largest magnitudes of sixteen groups' values folded into one vector,
// lane j that of group j. m[j] holds group j's values folded to sixteen
// lanes; the folds pair lanes within 128-bit chunks, then the chunks (max
// is exact in any order, and no lane is NaN).
QMR_AVX512 __m512 group_abs_max16(const __m512* m) {
    __m512 t[8], u[4];
    for (int j = 0; j < 8; ++j)
        t[j] = _mm512_max_ps(_mm512_unpacklo_ps(m[2 * j], m[2 * j + 1]), _mm512_unpackhi_ps(m[2 * j], m[2 * j + 1]));
    for (int j = 0; j < 4; ++j)
        u[j] = _mm512_max_ps(_mm512_shuffle_ps(t[2 * j], t[2 * j + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_ps(t[2 * j], t[2 * j + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    // u[k], chunk c, lane i: group 4k + i over the four values of chunk c.
    const __m512 v = _mm512_max_ps(_mm512_shuffle_f32x4(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 w = _mm512_max_ps(_mm512_shuffle_f32x4(u[2], u[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(u[2], u[3], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm512_max_ps(_mm512_shuffle_f32x4(v, w, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(v, w, _MM_SHUFFLE(3, 1, 3, 1)));
}

// codes8_by_reciprocal over sixteen values: the same products and the same
// rounding, so the same codes and the same distance check.
QMR_AVX512 __m512i codes16_by_reciprocal(__m512 v, __m512 recip, __m512& dist) {
    const __m512 x = _mm512_mul_ps(v, recip);
    const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 d = _mm512_abs_ps(_mm512_sub_ps(x, n));
    dist = _mm512_max_ps(d, dist);  // gives dist when d is NaN
    return _mm512_cvttps_epi32(n);
}

// The codes of a group's 32 values through its scale's reciprocal (c0 of
// values 0-15, c1 of 16-31); false when a product lies near a half, where
// only the division gives the right code (see codes8_by_reciprocal).
QMR_AVX512 bool group_codes16(const float* group, float recip, __m512i& c0, __m512i& c1) {
    const __m512 r = _mm512_set1_ps(recip);
    __m512 dist = _mm512_setzero_ps();
    c0 = codes16_by_reciprocal(_mm512_loadu_ps(group), r, dist);
    c1 = codes16_by_reciprocal(_mm512_loadu_ps(group + 16), r, dist);
    return _mm512_cmp_ps_mask(dist, _mm512_set1_ps(0.5f - 0x1p-16f), _CMP_GT_OQ) == 0;
}

// The 16 bytes of a group from the codes of its values 0-15 and 16-31, as
// pack_group makes them: the signed saturation takes NaN's 0x80000000 to
// -128, whose low four bits after ^ 8 are 8 (code 0).
QMR_AVX512 void pack_group16(__m512i c0, __m512i c1, std::uint8_t* out) {
    const __m256i codes = _mm256_set_m128i(_mm512_cvtsepi32_epi8(c1), _mm512_cvtsepi32_epi8(c0));
    const __m256i bytes = _mm256_xor_si256(codes, _mm256_set1_epi8(0x08));
    // Byte pairs (even, odd) as 16-bit words: even | odd << 4.
    const __m256i nib = _mm256_or_si256(_mm256_and_si256(bytes, _mm256_set1_epi16(0x000F)),
                                        _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi16(0x00F0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvtepi16_epi8(nib));
}

// The 32 bytes of two groups from the codes of their values 0-15 and 16-31
// (c0, c1 the first group's, c2, c3 the second's), as two pack_group16 give
// them: the same signed saturation, in fewer shuffles. The packs interleave
// the 128-bit lanes (lane l of the result holds four codes of each input's
// lane l); the permutation puts the 4-byte runs back in order.
QMR_AVX512 void pack_two_groups16(__m512i c0, __m512i c1, __m512i c2, __m512i c3, std::uint8_t* out) {
    const __m512i words01 = _mm512_packs_epi32(c0, c1);
    const __m512i words23 = _mm512_packs_epi32(c2, c3);
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i codes = _mm512_permutexvar_epi32(order, _mm512_packs_epi16(words01, words23));
    const __m512i bytes = _mm512_xor_si512(codes, _mm512_set1_epi8(0x08));
    // Byte pairs (even, odd) as 16-bit words: the even byte's low four bits,
    // then the odd byte's shifted down to bits 4-7.
    const __m512i nib =
        _mm512_ternarylogic_epi32(_mm512_set1_epi16(0x000F), bytes, _mm512_srli_epi16(bytes, 4), 0xCA);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi16_epi8(nib));
}

#undef QMR_AVX512

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_q4_into_avx512(std::span<const float> values,
                                                                                 std::uint8_t* scales,
                                                                                 std::uint8_t* packed) {
    const std::size_t full = values.size() / Q4_GROUP_SIZE;
    std::size_t g = 0;
    // Sixteen groups at a time, their scales and reciprocals one division
    // each for all sixteen, as the AVX2 form does for eight.
    for (; g + 16 <= full; g += 16) {
        const float* v = values.data() + g * Q4_GROUP_SIZE;
        const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
        __m512 m[16];
        for (int j = 0; j < 16; ++j) {
            const __m512 a = _mm512_castsi512_ps(_mm512_and_si512(
                _mm512_castps_si512(_mm512_loadu_ps(v + j * Q4_GROUP_SIZE)), abs_mask));
            const __m512 b = _mm512_castsi512_ps(_mm512_and_si512(
                _mm512_castps_si512(_mm512_loadu_ps(v + j * Q4_GROUP_SIZE + 16)), abs_mask));
            // NaN values are ignored: max(a, m) gives m when a is NaN.
            m[j] = _mm512_max_ps(b, _mm512_max_ps(a, _mm512_setzero_ps()));
        }
        const __m512 absmax = group_abs_max16(m);
        const __mmask16 zero = _mm512_cmp_ps_mask(absmax, _mm512_setzero_ps(), _CMP_EQ_OQ);
        const __m512 scale =
            _mm512_mask_blend_ps(zero, _mm512_div_ps(absmax, _mm512_set1_ps(7.0f)), _mm512_set1_ps(1.0f));
        _mm512_storeu_ps(reinterpret_cast<float*>(scales + g * sizeof(float)), scale);  // little-endian
        alignas(64) float scale_of[16], recip_of[16];
        _mm512_store_ps(scale_of, scale);
        _mm512_store_ps(recip_of, _mm512_div_ps(_mm512_set1_ps(1.0f), scale));
        const unsigned ok = _mm512_cmp_ps_mask(scale, _mm512_set1_ps(0x1p-125f), _CMP_GE_OQ) &
                            _mm512_cmp_ps_mask(scale, _mm512_set1_ps(0x1p125f), _CMP_LE_OQ);
        // Two groups at a time: when both take the reciprocal, their bytes
        // are packed together.
        for (int j = 0; j < 16; j += 2) {
            if (((ok >> j) & 3) == 3) {
                __m512i c[4];
                const bool fast0 = group_codes16(v + j * Q4_GROUP_SIZE, recip_of[j], c[0], c[1]);
                const bool fast1 = group_codes16(v + (j + 1) * Q4_GROUP_SIZE, recip_of[j + 1], c[2], c[3]);
                if (fast0 && fast1) {
                    pack_two_groups16(c[0], c[1], c[2], c[3], packed + (g + j) * Q4_GROUP_BYTES);
                    continue;
                }
            }
            for (int i = j; i < j + 2; ++i) {
                const float* group = v + i * Q4_GROUP_SIZE;
                std::uint8_t* out = packed + (g + i) * Q4_GROUP_BYTES;
                __m512i c0, c1;
                if (((ok >> i) & 1) && group_codes16(group, recip_of[i], c0, c1)) {
                    pack_group16(c0, c1, out);
                    continue;
                }
                // Near a half, or a scale the reciprocal does not serve: the
                // division, as the AVX2 form does it.
                pack_codes(group, _mm256_set1_ps(scale_of[i]), _mm256_setzero_ps(), false, out);
            }
        }
    }
    // The groups left over (fewer than sixteen) and a shorter last group.
    quantize_q4_into_avx2(values.subspan(g * Q4_GROUP_SIZE), scales + g * sizeof(float),
                          packed + g * Q4_GROUP_BYTES);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void quantize_q4_into_scalar(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed) {
    for (std::size_t begin = 0, g = 0; begin < values.size(); begin += Q4_GROUP_SIZE, ++g) {
        quantize_group_scalar(values.data() + begin, std::min(Q4_GROUP_SIZE, values.size() - begin),
                              scales + g * sizeof(float), packed + g * Q4_GROUP_BYTES);
    }
}

void quantize_q4_into(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed) {
    using Fn = void (*)(std::span<const float>, std::uint8_t*, std::uint8_t*);
    static const Fn fn = cpu_has_avx512() ? &quantize_q4_into_avx512
                         : cpu_has_avx2() ? &quantize_q4_into_avx2
                                          : &quantize_q4_into_scalar;
    fn(values, scales, packed);
}

Q4Vector quantize_q4(std::span<const float> values) {
    Q4Vector q;
    q.len = values.size();
    const std::size_t groups = q4_groups(values.size());
    std::vector<std::uint8_t> scale_bytes(groups * sizeof(float));
    q.packed.resize(groups * Q4_GROUP_BYTES);
    quantize_q4_into(values, scale_bytes.data(), q.packed.data());
    q.scales.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) q.scales[g] = io::get_f32(scale_bytes.data() + g * sizeof(float));
    return q;
}

void dequantize_q4_into_scalar(const std::uint8_t* packed, const float* scales, std::size_t len, float* out) {
    for (std::size_t begin = 0, g = 0; begin < len; begin += Q4_GROUP_SIZE, ++g) {
        const std::size_t n = std::min(Q4_GROUP_SIZE, len - begin);
        const float scale = scales[g];
        const std::uint8_t* in = packed + g * Q4_GROUP_BYTES;
        float* o = out + begin;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = in[i / 2];
            int nibble = (i % 2 == 0) ? (b & 0x0F) : (b >> 4);
            o[i] = static_cast<float>(nibble - 8) * scale;
        }
    }
}

// Each value is one exact conversion and one product, as in the scalar
// form, so the results are the same bits.
__attribute__((target("avx2"))) void dequantize_q4_into_avx2(const std::uint8_t* packed, const float* scales,
                                                             std::size_t len, float* out) {
    const std::size_t whole = len / Q4_GROUP_SIZE;
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    const __m256i eight = _mm256_set1_epi32(8);
    for (std::size_t g = 0; g < whole; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + g * Q4_GROUP_BYTES));
        const __m128i lo = _mm_and_si128(bytes, low_nibbles);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
        // Nibbles in value order: the low half of each byte first.
        const __m128i first = _mm_unpacklo_epi8(lo, hi);
        const __m128i second = _mm_unpackhi_epi8(lo, hi);
        const __m256 scale = _mm256_set1_ps(scales[g]);
        float* o = out + g * Q4_GROUP_SIZE;
        const __m128i parts[4] = {first, _mm_srli_si128(first, 8), second, _mm_srli_si128(second, 8)};
        for (int p = 0; p < 4; ++p) {
            const __m256i codes = _mm256_sub_epi32(_mm256_cvtepu8_epi32(parts[p]), eight);
            _mm256_storeu_ps(o + 8 * p, _mm256_mul_ps(_mm256_cvtepi32_ps(codes), scale));
        }
    }
    const std::size_t done = whole * Q4_GROUP_SIZE;
    if (done < len)
        dequantize_q4_into_scalar(packed + whole * Q4_GROUP_BYTES, scales + whole, len - done, out + done);
}

void dequantize_q4_into(const std::uint8_t* packed, const float* scales, std::size_t len, float* out) {
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        dequantize_q4_into_avx2(packed, scales, len, out);
    } else {
        dequantize_q4_into_scalar(packed, scales, len, out);
    }
}

std::vector<float> dequantize_q4(const Q4Vector& q) {
    const std::size_t groups = q4_groups(q.len);
    fatal_check(q.scales.size() == groups && q.packed.size() == groups * Q4_GROUP_BYTES,
                "dequantize_q4: vector shape does not match its length");
    std::vector<float> out(q.len);
    dequantize_q4_into(q.packed.data(), q.scales.data(), q.len, out.data());
    return out;
}

void q4_round_trip(std::span<const float> values, float* out) {
    // Groups quantize independently of one another.
    for (std::size_t at = 0; at < values.size(); at += Q4_GROUP_SIZE) {
        const std::size_t n = std::min(Q4_GROUP_SIZE, values.size() - at);
        std::uint8_t scale_bytes[sizeof(float)], packed[Q4_GROUP_BYTES];
        quantize_q4_into(values.subspan(at, n), scale_bytes, packed);
        const float scale = io::get_f32(scale_bytes);
        dequantize_q4_into(packed, &scale, n, out + at);
    }
}

}  // namespace qmr
