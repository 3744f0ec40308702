/*
 * Maps ascending cell ids to node indices by rank, using a bitmap whose 64-bit words each hold 32
 * id bits in the low half and, in the high half, the count of ids in all earlier words. A node's
 * index is that stored count plus the set bits below its own bit in the word. of() sets the bits
 * and then calls count_before, which every lookup depends on. nodes_of picks the plain, popcnt or
 * AVX-512 form once per process; the vector form hands its last partial group of ids to the scalar
 * loop.
 */
#include "qmr/index/vamana/vamana_id_rank.h"

#include <immintrin.h>

#include "qmr/core/avx512_warnings.h"
#include "qmr/core/bit_count.h"
#include "qmr/core/cpu_features.h"

namespace qmr::vamana {

void AscendingRank::count_before() {
    std::uint64_t count = 0;
    for (std::uint64_t& w : words_) {
        // The low half is counted before the OR fills the high half, so the earlier count is not
        // counted again; words with 3 and 2 ids get the counts 0 and 3.
        const std::uint64_t ones = ones_plain(w);
        w |= count << 32;
        count += ones;
    }
}

template <bool kPopcnt>
[[gnu::always_inline]] inline std::size_t AscendingRank::nodes_of_scalar(const std::uint32_t* in, std::size_t n,
                                                                         std::uint32_t* out) const {
    std::size_t written = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint32_t id = in[p];
        // An id beyond the last word is skipped, so the bitmap is never read past its end.
        if (id / kIdsPerWord >= words_.size()) continue;
        const std::uint64_t w = words_[id / kIdsPerWord];
        const std::uint64_t bit = std::uint64_t{1} << (id % kIdsPerWord);
        if ((w & bit) == 0) continue;
        // For example, id 37 is bit 5 of word 1; if that word's count is 3 and bits 1 and 3 are
        // set, the rank is 3 + 2 = 5.
        const std::uint64_t below = w & (bit - 1);
        out[written++] = static_cast<std::uint32_t>((w >> 32) + (kPopcnt ? ones_popcnt(below) : ones_plain(below)));
    }
    return written;
}

std::size_t AscendingRank::nodes_of_plain(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const {
    return nodes_of_scalar<false>(in, n, out);
}

__attribute__((target("popcnt"))) std::size_t AscendingRank::nodes_of_popcnt(const std::uint32_t* in, std::size_t n,
                                                                             std::uint32_t* out) const {
    return nodes_of_scalar<true>(in, n, out);
}

QMR_AVX512_WARNINGS_OFF

// Eight ids at a time: each id's word gathered, the bits below the id
// counted in the vector and added to the count before the word, and the
// ranks of the ids found packed into out. The ids past the last eight as
// nodes_of_popcnt.
__attribute__((target("avx512f,avx512vl,avx512vpopcntdq,popcnt"))) std::size_t AscendingRank::nodes_of_avx512(
    const std::uint32_t* in, std::size_t n, std::uint32_t* out) const {
    const auto* base = reinterpret_cast<const long long*>(words_.data());
    const __m512i words = _mm512_set1_epi64(static_cast<long long>(words_.size()));
    const __m512i one = _mm512_set1_epi64(1);
    std::size_t written = 0;
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const __m512i id = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + p)));
        // Shifting right by 5 divides by kIdsPerWord (32), giving the word index.
        const __m512i word = _mm512_srli_epi64(id, 5);
        // Only lanes within the bitmap are read.
        const __mmask8 within = _mm512_cmplt_epu64_mask(word, words);
        const __m512i w = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), within, word, base, 8);
        const __m512i bit = _mm512_sllv_epi64(one, _mm512_and_si512(id, _mm512_set1_epi64(kIdsPerWord - 1)));
        const __mmask8 found = _mm512_mask_test_epi64_mask(within, w, bit);
        const __m512i below = _mm512_popcnt_epi64(_mm512_and_si512(w, _mm512_sub_epi64(bit, one)));
        const __m512i rank = _mm512_add_epi64(_mm512_srli_epi64(w, 32), below);
        // Only the found lanes are stored, packed together, so `written` never passes p and out
        // may be the same buffer as in.
        _mm256_mask_compressstoreu_epi32(out + written, found, _mm512_cvtepi64_epi32(rank));
        written += static_cast<std::size_t>(__builtin_popcount(found));
    }
    return written + nodes_of_scalar<true>(in + p, n - p, out + written);
}

QMR_AVX512_WARNINGS_ON

std::size_t AscendingRank::nodes_of(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const {
    using Form = std::size_t (AscendingRank::*)(const std::uint32_t*, std::size_t, std::uint32_t*) const;
    // The widest form the processor runs, chosen once.
    static const Form pick = [] {
        // Popcnt is also required because this form finishes the remaining ids with
        // nodes_of_scalar<true> and uses __builtin_popcount.
        if (cpu_has_avx512_popcount() && cpu_has_popcnt()) return &AscendingRank::nodes_of_avx512;
        return cpu_has_popcnt() ? &AscendingRank::nodes_of_popcnt : &AscendingRank::nodes_of_plain;
    }();
    return (this->*pick)(in, n, out);
}

}  // namespace qmr::vamana
