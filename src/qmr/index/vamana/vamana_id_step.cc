#include "qmr/index/vamana/vamana_id_step.h"

#include <immintrin.h>

#include <bit>

#include "qmr/core/avx512_warnings.h"
#include "qmr/core/cpu_features.h"
#include "qmr/storage/endian.h"

namespace qmr::vamana {

namespace {

// Ids from here up are never taken (a node's id is then below 2^32, and
// a distance times the inverse well within a double's exact integers).
constexpr CellId kIdsBelow = 0xFFFFFFFF;

}  // namespace

bool IdStep::nodes_of_scalar(const std::uint8_t* in, std::size_t n, std::uint32_t* out) const {
    for (std::size_t p = 0; p < n; ++p) {
        const CellId id = io::get_le<CellId>(in + p * sizeof(CellId));
        if (id >= kIdsBelow || id < first_) return false;
        const std::uint64_t d = id - first_;
        // Adding a half and truncating rounds to nearest: d and the product
        // are not negative.
        const auto q = static_cast<std::uint64_t>(static_cast<double>(d) * inverse_ + 0.5);
        if (q * step_ != d || q >= count_) return false;
        out[p] = static_cast<std::uint32_t>(q);
    }
    return true;
}

QMR_AVX512_WARNINGS_OFF

// Eight ids at a time, the last few under a mask: each distance from the
// first converted to double, times the inverse, rounded to nearest, and
// checked as nodes_of_scalar checks it (the quotient below 2^32 wherever the
// id passes the other checks, so its low half times the step is exact).
__attribute__((target("avx512f,avx512vl,avx512dq"))) bool IdStep::nodes_of_avx512(const std::uint8_t* in,
                                                                                  std::size_t n,
                                                                                  std::uint32_t* out) const {
    static_assert(std::endian::native == std::endian::little, "ids are read as the file holds them");
    const __m512i first = _mm512_set1_epi64(static_cast<long long>(first_));
    const __m512i below = _mm512_set1_epi64(static_cast<long long>(kIdsBelow));
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(step_));
    const __m512i count = _mm512_set1_epi64(static_cast<long long>(count_));
    const __m512d inverse = _mm512_set1_pd(inverse_);
    for (std::size_t p = 0; p < n; p += 8) {
        const auto lanes = static_cast<__mmask8>(n - p >= 8 ? 0xFF : (1u << (n - p)) - 1);
        const __m512i id = _mm512_maskz_loadu_epi64(lanes, in + p * sizeof(CellId));
        const __m512i d = _mm512_sub_epi64(id, first);
        const __m512i q = _mm512_cvt_roundpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(d), inverse),
                                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __mmask8 ok = _mm512_mask_cmplt_epu64_mask(lanes, id, below);
        ok = _mm512_mask_cmpge_epu64_mask(ok, id, first);
        ok = _mm512_mask_cmplt_epu64_mask(ok, q, count);
        ok = _mm512_mask_cmpeq_epi64_mask(ok, _mm512_mul_epu32(q, step), d);
        if (ok != lanes) return false;
        _mm256_mask_storeu_epi32(out + p, lanes, _mm512_cvtepi64_epi32(q));
    }
    return true;
}

QMR_AVX512_WARNINGS_ON

bool IdStep::nodes_of(const std::uint8_t* in, std::size_t n, std::uint32_t* out) const {
    using Form = bool (IdStep::*)(const std::uint8_t*, std::size_t, std::uint32_t*) const;
    // The widest form the processor runs, chosen once.
    static const Form pick = cpu_has_avx512_dq() ? &IdStep::nodes_of_avx512 : &IdStep::nodes_of_scalar;
    return (this->*pick)(in, n, out);
}

}  // namespace qmr::vamana
