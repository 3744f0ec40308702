#include "qmr/index/vamana/vamana_record_ids.h"

#include <immintrin.h>

#include <bit>

#include "qmr/core/avx512_warnings.h"
#include "qmr/core/cpu_features.h"
#include "qmr/storage/endian.h"

namespace qmr::vamana {

void put_record_ids_scalar(const std::uint64_t* ids, const std::uint32_t* list, std::size_t n, std::uint8_t* out) {
    for (std::size_t p = 0; p < n; ++p) io::store_le(out + 8 * p, ids[list[p]]);
}

QMR_AVX512_WARNINGS_OFF

// Eight entries at a time: the indices widened to 64 bits (so that indices
// from 2^31 up stay positive), their ids gathered and stored as they are,
// the host being little-endian; the last few under a mask.
__attribute__((target("avx512f,avx512vl"))) void put_record_ids_avx512(const std::uint64_t* ids,
                                                                        const std::uint32_t* list, std::size_t n,
                                                                        std::uint8_t* out) {
    static_assert(std::endian::native == std::endian::little, "ids are stored as they are held");
    const auto* base = reinterpret_cast<const long long*>(ids);
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const __m512i at = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(list + p)));
        _mm512_storeu_si512(out + 8 * p, _mm512_i64gather_epi64(at, base, 8));
    }
    if (p == n) return;
    const auto tail = static_cast<__mmask8>((1u << (n - p)) - 1);
    const __m512i at = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(tail, list + p));
    const __m512i got = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), tail, at, base, 8);
    _mm512_mask_storeu_epi64(out + 8 * p, tail, got);
}

QMR_AVX512_WARNINGS_ON

void put_record_ids(const std::uint64_t* ids, const std::uint32_t* list, std::size_t n, std::uint8_t* out) {
    static const auto pick = cpu_has_avx512() ? &put_record_ids_avx512 : &put_record_ids_scalar;
    pick(ids, list, n, out);
}

}  // namespace qmr::vamana
