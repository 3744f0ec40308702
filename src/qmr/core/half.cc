#include "qmr/core/half.h"

#include <immintrin.h>

#include <bit>

#include "qmr/core/fatal.h"

namespace qmr {

std::uint16_t float_to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t exp = (x >> 23) & 0xFFu;
    const std::uint32_t man = x & 0x7FFFFFu;

    if (exp == 0xFFu) {
        if (man == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
        // Keep the NaN quiet so that dropping low payload bits cannot turn
        // it into an infinity.
        return static_cast<std::uint16_t>(sign | 0x7E00u | (man >> 13));
    }

    // Unbiased exponent, re-biased for half precision.
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00u);

    if (e <= 0) {
        // Subnormal half (or zero). Below half of the smallest subnormal the
        // value rounds to zero.
        if (e < -10) return static_cast<std::uint16_t>(sign);
        const std::uint32_t full = man | 0x800000u;  // implicit leading bit
        const int shift = 14 - e;                    // 14..24
        std::uint32_t half_man = full >> shift;
        const std::uint32_t round_bit = 1u << (shift - 1);
        const std::uint32_t rest = full & ((round_bit << 1) - 1);
        if (rest > round_bit || (rest == round_bit && (half_man & 1u))) ++half_man;
        // A carry out of the mantissa lands exactly on the smallest normal.
        return static_cast<std::uint16_t>(sign | half_man);
    }

    std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (man >> 13);
    const std::uint32_t rest = man & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent, up to infinity
    return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t man = h & 0x3FFu;

    if (exp == 0x1Fu) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
    if (exp != 0) return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (man << 13));
    if (man == 0) return std::bit_cast<float>(sign);
    // Subnormal half: normalise it into a float.
    int e = 127 - 15 + 1;
    while ((man & 0x400u) == 0) {
        man <<= 1;
        --e;
    }
    man &= 0x3FFu;
    return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(e) << 23) | (man << 13));
}

bool cpu_has_f16c() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("f16c") != 0 && __builtin_cpu_supports("avx") != 0;
    }();
    return has;
}

void floats_to_halves_scalar(const float* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float_to_half(in[i]);
}

__attribute__((target("avx,f16c"))) void floats_to_halves_f16c(const float* in, std::uint16_t* out,
                                                               std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    floats_to_halves_scalar(in + i, out + i, n - i);
}

void floats_to_halves(std::span<const float> in, std::span<std::uint16_t> out) {
    fatal_check(in.size() == out.size(), "floats_to_halves: output length differs from input length");
    if (cpu_has_f16c()) {
        floats_to_halves_f16c(in.data(), out.data(), in.size());
    } else {
        floats_to_halves_scalar(in.data(), out.data(), in.size());
    }
}

}  // namespace qmr
