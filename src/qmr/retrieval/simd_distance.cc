#include "qmr/retrieval/simd_distance.h"

#include <immintrin.h>

#include <algorithm>

namespace qmr {

std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    // Unsigned accumulation: the wrap of a long sum is defined, not UB.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
    }
    return static_cast<std::int32_t>(sum);
}

namespace {
// 16 codes sign-extended to 16-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i widen(const std::int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
}  // namespace

// Codes are sign-extended to 16 bits and multiplied with the 16-bit
// multiply-add, which sums adjacent products into 32-bit lanes: a product
// fits 16 bits and a pair sum (at most 2 x 128 x 128) fits 32 bits, so
// nothing saturates. (The unsigned-by-signed byte multiply-add would
// saturate on -128 x -128 pairs.) Lane sums wrap like the scalar sum.
__attribute__((target("avx2"))) std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b,
                                                          std::size_t n) {
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    // 64 codes per step keep more loads in flight when rows stream from
    // memory; then at most one more 32-code block.
    for (; i + 64 <= n; i += 64) {
        const __m256i p0 = _mm256_madd_epi16(widen(a + i), widen(b + i));
        const __m256i p1 = _mm256_madd_epi16(widen(a + i + 16), widen(b + i + 16));
        const __m256i p2 = _mm256_madd_epi16(widen(a + i + 32), widen(b + i + 32));
        const __m256i p3 = _mm256_madd_epi16(widen(a + i + 48), widen(b + i + 48));
        acc0 = _mm256_add_epi32(acc0, _mm256_add_epi32(p0, p2));
        acc1 = _mm256_add_epi32(acc1, _mm256_add_epi32(p1, p3));
    }
    if (i + 32 <= n) {
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(widen(a + i), widen(b + i)));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(widen(a + i + 16), widen(b + i + 16)));
        i += 32;
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i s2 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
    const __m128i s1 = _mm_add_epi32(s2, _mm_shuffle_epi32(s2, 0xB1));
    std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s1));
    sum += static_cast<std::uint32_t>(dot_i8_scalar(a + i, b + i, n - i));
    return static_cast<std::int32_t>(sum);
}

namespace {
using DotI8Fn = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);
using DotF32Fn = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

DotI8Fn pick_dot_i8() { return cpu_has_avx2() ? &dot_i8_avx2 : &dot_i8_scalar; }
DotF32Fn pick_dot_f32() { return cpu_has_avx2() ? &dot_f32_blocks_avx2 : &dot_f32_blocks_scalar; }
}  // namespace

std::int32_t dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b) {
    static const DotI8Fn fn = pick_dot_i8();
    return fn(a.data(), b.data(), std::min(a.size(), b.size()));
}

void dot_f32_blocks_scalar(const float* q, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out) {
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
        const float* base = blocks + blk * dim * F32_LANES;
        for (std::size_t l = 0; l < F32_LANES; ++l) {
            float s = 0.0f;
            for (std::size_t j = 0; j < dim; ++j) s += q[j] * base[j * F32_LANES + l];
            out[blk * F32_LANES + l] = s;
        }
    }
}

// Two blocks at a time keep two independent add chains in flight. Multiply
// and add stay separate instructions (no fused multiply-add) so each lane
// rounds exactly like the scalar loop.
__attribute__((target("avx2"))) void dot_f32_blocks_avx2(const float* q, const float* blocks, std::size_t dim,
                                                         std::size_t n_blocks, float* out) {
    const std::size_t stride = dim * F32_LANES;
    std::size_t blk = 0;
    for (; blk + 2 <= n_blocks; blk += 2) {
        const float* b0 = blocks + blk * stride;
        const float* b1 = b0 + stride;
        __m256 acc0 = _mm256_setzero_ps();
        __m256 acc1 = _mm256_setzero_ps();
        for (std::size_t j = 0; j < dim; ++j) {
            const __m256 qj = _mm256_set1_ps(q[j]);
            acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(qj, _mm256_loadu_ps(b0 + j * F32_LANES)));
            acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(qj, _mm256_loadu_ps(b1 + j * F32_LANES)));
        }
        _mm256_storeu_ps(out + blk * F32_LANES, acc0);
        _mm256_storeu_ps(out + (blk + 1) * F32_LANES, acc1);
    }
    for (; blk < n_blocks; ++blk) {
        const float* b0 = blocks + blk * stride;
        __m256 acc0 = _mm256_setzero_ps();
        for (std::size_t j = 0; j < dim; ++j) {
            acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_set1_ps(q[j]), _mm256_loadu_ps(b0 + j * F32_LANES)));
        }
        _mm256_storeu_ps(out + blk * F32_LANES, acc0);
    }
}

void dot_f32_blocks(const float* q, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out) {
    static const DotF32Fn fn = pick_dot_f32();
    fn(q, blocks, dim, n_blocks, out);
}

}  // namespace qmr
