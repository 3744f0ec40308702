#include "qmr/storage/quantization.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "qmr/core/avx512_warnings.h"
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

QMR_AVX512_WARNINGS_OFF

namespace {

#define QMR_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512dq"
#define QMR_AVX512 __attribute__((target(QMR_AVX512_TARGET), always_inline)) inline

constexpr std::size_t kChunkGroups = 16;  // groups whose scales take one division
constexpr std::size_t kBlockGroups = 4;   // groups whose nibbles are packed together

// vrangeps selector: the larger magnitude, sign cleared. A quiet NaN in one
// operand gives the other operand's magnitude; a signalling NaN, or NaN in
// both, gives NaN.
constexpr int kAbsMax = 0x0B;

// The first `n` of sixteen lanes (all of them for n >= 16).
QMR_AVX512 __mmask16 first_lanes(std::size_t n) {
    return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
}

// Values at..at+15 of the n at v, those past n as zeros; a plain load when
// the chunk has no short end.
template <bool Short>
QMR_AVX512 __m512 load16(const float* v, std::size_t at, std::size_t n) {
    if constexpr (Short) return _mm512_maskz_loadu_ps(first_lanes(at < n ? n - at : 0), v + at);
    return _mm512_loadu_ps(v + at);
}

// Folds sixteen vectors into one whose lane j is the largest lane of m[j],
// comparing the bits as unsigned integers: for lanes with the sign cleared
// that is the order of magnitudes, with every NaN above infinity. The folds
// pair lanes within 128-bit chunks, then the chunks.
QMR_AVX512 __m512i fold_max16(const __m512i* m) {
    __m512i t[8], u[4];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m512 a = _mm512_castsi512_ps(m[2 * j]), b = _mm512_castsi512_ps(m[2 * j + 1]);
        t[j] = _mm512_max_epu32(_mm512_castps_si512(_mm512_unpacklo_ps(a, b)),
                                _mm512_castps_si512(_mm512_unpackhi_ps(a, b)));
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512 a = _mm512_castsi512_ps(t[2 * j]), b = _mm512_castsi512_ps(t[2 * j + 1]);
        u[j] = _mm512_max_epu32(_mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0))),
                                _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2))));
    }
    // u[k], chunk c, lane i: group 4k + i over the four values of chunk c.
    const __m512i v = _mm512_max_epu32(_mm512_shuffle_i32x4(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512i w = _mm512_max_epu32(_mm512_shuffle_i32x4(u[2], u[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(u[2], u[3], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm512_max_epu32(_mm512_shuffle_i32x4(v, w, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i32x4(v, w, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The 64 bytes of four groups from the codes of their values, c[2g] of
// group g's values 0-15 and c[2g + 1] of 16-31, each code -8..7 or the
// integer indefinite of a NaN value (whose low four bits are 0, code 0).
// The packs keep 128-bit lanes apart: lane l of the bytes holds codes
// 4l..4l+3 and 16+4l..16+4l+3 of each group, so every code pair (2i, 2i+1)
// stays adjacent and the multiply-add joins it into one byte; the last
// permutation puts the 2-byte runs in place.
QMR_AVX512 void pack_four_groups(const __m512i* c, std::uint8_t* out, __mmask64 keep) {
    const __m512i nibble = _mm512_set1_epi8(0x0F), eight = _mm512_set1_epi8(0x08);
    const __m512i joins = _mm512_set1_epi16(0x1001);  // even byte * 1 + odd byte * 16
    __m512i w[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m512i bytes = _mm512_packs_epi16(_mm512_packs_epi32(c[4 * h], c[4 * h + 1]),
                                                 _mm512_packs_epi32(c[4 * h + 2], c[4 * h + 3]));
        // (code ^ 8) & 15 is code + 8 for codes -8..7.
        const __m512i nibbles = _mm512_ternarylogic_epi32(bytes, eight, nibble, 0x28);
        w[h] = _mm512_maddubs_epi16(nibbles, joins);
    }
    // Word 8g + t of the result is, for t = 4 * hi + l, word 8l + 2g + hi of
    // the packed words (group g's bytes 2t, 2t + 1).
    static constexpr std::uint16_t kOrder[32] = {0, 8, 16, 24, 1, 9,  17, 25, 2, 10, 18, 26, 3, 11, 19, 27,
                                                  4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31};
    const __m512i order = _mm512_loadu_si512(kOrder);
    const __m512i bytes = _mm512_permutexvar_epi16(order, _mm512_packus_epi16(w[0], w[1]));
    _mm512_mask_storeu_epi8(out, keep, bytes);
}

// A run of up to sixteen groups (`n` values at v, the last group possibly
// short). Values past n count as zeros, which change neither a group's
// absmax nor its codes, and pad a short group with code 0 as the scalar form
// does.
struct Chunk {
    const float* v;
    std::size_t n;
    std::uint8_t* scales;
    std::uint8_t* packed;
};

// What the codes of a chunk need from its scales.
struct ChunkScales {
    alignas(64) float recip[kChunkGroups];  // the reciprocals of the scales, nearly
    unsigned ok;                            // bit j: group j's scale lies in [2^-125, 2^125]
};

// Writes the scales of a chunk. The absmax folds treat NaN as larger than
// every value when the vrangeps pairing does not drop it (see kAbsMax),
// which makes the scale NaN and leaves the group's block to the AVX2 form;
// when it drops one, the absmax is that of the other values, as the scalar
// form's, and the NaN value's product converts to code 0.
//
// The reciprocal is taken as 7 / absmax rather than 1 / scale, so that its
// division need not wait for the scale's. Where the scale lies in
// [2^-125, 2^125] both are normal and within 2^-24 of the exact 7 / absmax
// (relatively), so a product with it lies within 2^-22 of the quotient
// q4_code rounds (relatively; under 2^-19 for a group's own values), far
// inside the 2^-16 margin encode_chunk keeps from every half.
template <bool Short>
__attribute__((target(QMR_AVX512_TARGET))) void scale_chunk(const Chunk& ch, ChunkScales& out) {
    const std::size_t groups = q4_groups(ch.n);
    __m512i m[kChunkGroups];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kChunkGroups; ++j) {
        if (Short && j >= groups) {
            m[j] = _mm512_setzero_si512();
            continue;
        }
        const std::size_t at = j * Q4_GROUP_SIZE;
        m[j] = _mm512_castps_si512(
            _mm512_range_ps(load16<Short>(ch.v, at, ch.n), load16<Short>(ch.v, at + 16, ch.n), kAbsMax));
    }
    const __m512 absmax = _mm512_castsi512_ps(fold_max16(m));
    const __mmask16 zero = _mm512_cmp_ps_mask(absmax, _mm512_setzero_ps(), _CMP_EQ_OQ);
    const __m512 one = _mm512_set1_ps(1.0f), seven = _mm512_set1_ps(7.0f);
    _mm512_store_ps(out.recip, _mm512_mask_blend_ps(zero, _mm512_div_ps(seven, absmax), one));
    const __m512 scale = _mm512_mask_blend_ps(zero, _mm512_div_ps(absmax, seven), one);
    _mm512_mask_storeu_ps(ch.scales, first_lanes(groups), scale);  // little-endian
    out.ok = _mm512_cmp_ps_mask(scale, _mm512_set1_ps(0x1p-125f), _CMP_GE_OQ) &
             _mm512_cmp_ps_mask(scale, _mm512_set1_ps(0x1p125f), _CMP_LE_OQ);
}

// Writes the nibbles of a chunk whose scales scale_chunk has written. Each
// block of four groups takes its codes from products with the reciprocals
// (see codes8_by_reciprocal) when every scale lies in [2^-125, 2^125] and
// no product lies within 2^-16 of a half; otherwise the AVX2 form
// quantizes the block again, scales included.
template <bool Short>
__attribute__((target(QMR_AVX512_TARGET))) void encode_chunk(const Chunk& ch, const ChunkScales& sc) {
    const std::size_t groups = q4_groups(ch.n);
    const float* v = ch.v;
    const std::size_t n = ch.n;
    for (std::size_t b = 0; b < groups; b += kBlockGroups) {
        const std::size_t block_groups = std::min(kBlockGroups, groups - b);
        const std::size_t begin = b * Q4_GROUP_SIZE, end = std::min(n, begin + kBlockGroups * Q4_GROUP_SIZE);
        if (((sc.ok >> b) & 0xF) == 0xF) {  // lanes past the groups have scale 1
            __m512i c[2 * kBlockGroups];
            __m512 d[2 * kBlockGroups];
#pragma GCC unroll 8
            for (std::size_t i = 0; i < 2 * kBlockGroups; ++i) {
                const std::size_t at = begin + 16 * i;
                const __m512 x = _mm512_mul_ps(load16<Short>(v, at, n), _mm512_set1_ps(sc.recip[b + i / 2]));
                // Rounded to nearest, halves to even; the distance from it
                // is exact.
                c[i] = _mm512_cvt_roundps_epi32(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                d[i] = _mm512_reduce_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            }
            // The largest distance of each lane (a NaN product's dropped).
#pragma GCC unroll 3
            for (std::size_t step = 1; step < 2 * kBlockGroups; step *= 2) {
#pragma GCC unroll 4
                for (std::size_t i = 0; i < 2 * kBlockGroups; i += 2 * step)
                    d[i] = _mm512_range_ps(d[i], d[i + step], kAbsMax);
            }
            if (_mm512_cmp_ps_mask(d[0], _mm512_set1_ps(0.5f - 0x1p-16f), _CMP_GT_OQ) == 0) {
                const __mmask64 keep =
                    block_groups == kBlockGroups ? ~__mmask64{0} : (__mmask64{1} << (16 * block_groups)) - 1;
                pack_four_groups(c, ch.packed + b * Q4_GROUP_BYTES, keep);
                continue;
            }
        }
        // A scale the reciprocal does not serve, a NaN scale, or a product
        // near a half.
        quantize_q4_into_avx2(std::span<const float>(v + begin, end - begin), ch.scales + b * sizeof(float),
                              ch.packed + b * Q4_GROUP_BYTES);
    }
}

#undef QMR_AVX512

}  // namespace

// The scales of each chunk are worked out before the nibbles of the one
// before it, so that the chain from its loads through the folds and the
// divisions overlaps that work instead of stalling it.
__attribute__((target(QMR_AVX512_TARGET))) void quantize_q4_into_avx512(std::span<const float> values,
                                                                      std::uint8_t* scales, std::uint8_t* packed) {
    constexpr std::size_t kChunkValues = kChunkGroups * Q4_GROUP_SIZE;
    const std::size_t full = values.size() / kChunkValues;
    const auto chunk = [&](std::size_t k) {
        const std::size_t at = k * kChunkValues;
        return Chunk{values.data() + at, std::min(kChunkValues, values.size() - at),
                     scales + k * kChunkGroups * sizeof(float), packed + k * kChunkGroups * Q4_GROUP_BYTES};
    };
    const bool short_end = values.size() > full * kChunkValues;
    ChunkScales sc[2];
    if (full > 0) scale_chunk<false>(chunk(0), sc[0]);
    for (std::size_t k = 0; k < full; ++k) {
        if (k + 1 < full) {
            scale_chunk<false>(chunk(k + 1), sc[(k + 1) % 2]);
        } else if (short_end) {
            scale_chunk<true>(chunk(k + 1), sc[(k + 1) % 2]);
        }
        encode_chunk<false>(chunk(k), sc[k % 2]);
    }
    if (short_end) {
        if (full == 0) scale_chunk<true>(chunk(0), sc[0]);
        encode_chunk<true>(chunk(full), sc[full % 2]);
    }
}

#undef QMR_AVX512_TARGET

QMR_AVX512_WARNINGS_ON

void quantize_q4_into_scalar(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed) {
    for (std::size_t begin = 0, g = 0; begin < values.size(); begin += Q4_GROUP_SIZE, ++g) {
        quantize_group_scalar(values.data() + begin, std::min(Q4_GROUP_SIZE, values.size() - begin),
                              scales + g * sizeof(float), packed + g * Q4_GROUP_BYTES);
    }
}

void quantize_q4_into(std::span<const float> values, std::uint8_t* scales, std::uint8_t* packed) {
    using Fn = void (*)(std::span<const float>, std::uint8_t*, std::uint8_t*);
    static const Fn fn = cpu_has_avx512_dq() ? &quantize_q4_into_avx512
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

namespace {

// The values of a last group shorter than 32, by the scalar form.
void dequantize_short_group(const std::uint8_t* packed, const float* scales, std::size_t len, float* out) {
    const std::size_t whole = len / Q4_GROUP_SIZE;
    const std::size_t done = whole * Q4_GROUP_SIZE;
    if (done < len)
        dequantize_q4_into_scalar(packed + whole * Q4_GROUP_BYTES, scales + whole, len - done, out + done);
}

}  // namespace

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
    dequantize_short_group(packed, scales, len, out);
}

// The AVX2 form with a group's 32 values in two registers of 16.
QMR_AVX512_WARNINGS_OFF
__attribute__((target("avx512f"))) void dequantize_q4_into_avx512(const std::uint8_t* packed, const float* scales,
                                                                 std::size_t len, float* out) {
    const __m512i eight = _mm512_set1_epi32(8);
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    for (std::size_t g = 0; g < len / Q4_GROUP_SIZE; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + g * Q4_GROUP_BYTES));
        const __m128i halves[2] = {bytes, _mm_srli_epi16(bytes, 4)};
        const __m128i lo = _mm_and_si128(halves[0], low_nibbles), hi = _mm_and_si128(halves[1], low_nibbles);
        // Nibbles in value order, 16 to a register.
        const __m128i in_order[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
        const __m512 scale = _mm512_set1_ps(scales[g]);
        for (int h = 0; h < 2; ++h) {
            const __m512 codes = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(in_order[h]), eight));
            _mm512_storeu_ps(out + g * Q4_GROUP_SIZE + 16 * h, _mm512_mul_ps(codes, scale));
        }
    }
    dequantize_short_group(packed, scales, len, out);
}
QMR_AVX512_WARNINGS_ON

void dequantize_q4_into(const std::uint8_t* packed, const float* scales, std::size_t len, float* out) {
    using Fn = void (*)(const std::uint8_t*, const float*, std::size_t, float*);
    static const Fn fn = cpu_has_avx512() ? &dequantize_q4_into_avx512
                         : cpu_has_avx2() ? &dequantize_q4_into_avx2
                                          : &dequantize_q4_into_scalar;
    fn(packed, scales, len, out);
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
    // Groups quantize independently of one another, so a run of them goes
    // through each kernel in one call (four: one AVX-512 block).
    constexpr std::size_t kGroups = 4;
    for (std::size_t at = 0; at < values.size(); at += kGroups * Q4_GROUP_SIZE) {
        const std::size_t n = std::min(kGroups * Q4_GROUP_SIZE, values.size() - at);
        std::uint8_t scale_bytes[kGroups * sizeof(float)], packed[kGroups * Q4_GROUP_BYTES];
        quantize_q4_into(values.subspan(at, n), scale_bytes, packed);
        float scales[kGroups];
        for (std::size_t g = 0; g < q4_groups(n); ++g) scales[g] = io::get_f32(scale_bytes + g * sizeof(float));
        dequantize_q4_into(packed, scales, n, out + at);
    }
}

}  // namespace qmr
