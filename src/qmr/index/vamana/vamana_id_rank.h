// The node of each cell id for a graph whose node ids ascend: a node's
// index is the number of node ids below its own, counted in a bitmap of the
// ids with the count before each word beside it. Some bytes per node, where
// a lookup in the id map would reach into an array as long as the largest
// id, out of cache for every neighbour read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr::vamana {

class AscendingRank {
public:
    // The rank of the n ids id_at(0), ..., id_at(n - 1), which must ascend;
    // nothing when they spread too far for a bitmap of a few words per id.
    template <class IdAt>
    static std::optional<AscendingRank> of(std::size_t n, IdAt id_at);

    // Writes the index in the ids given to of() of each of the n ids at
    // `in` to out, in order, leaving out ids not among them; gives how many
    // it wrote. out may be in: each result is written no later than its id.
    std::size_t nodes_of(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const;

    // The forms behind nodes_of, the same results all: counting bits in a
    // plain loop, with the popcnt instruction (only where cpu_has_popcnt()),
    // and eight ids at a time (only where cpu_has_avx512_popcount() and
    // cpu_has_popcnt()).
    std::size_t nodes_of_plain(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const;
    std::size_t nodes_of_popcnt(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const;
    std::size_t nodes_of_avx512(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const;

private:
    // Each word covers 32 ids: their bits in its low half, and the count of
    // ids in the words before it in its high half, so that one load gives
    // both.
    static constexpr unsigned kIdsPerWord = 32;

    // Counts the ids set in the bitmap into each word's high half.
    void count_before();
    template <bool kPopcnt>
    std::size_t nodes_of_scalar(const std::uint32_t* in, std::size_t n, std::uint32_t* out) const;

    std::vector<std::uint64_t> words_;
};

template <class IdAt>
std::optional<AscendingRank> AscendingRank::of(std::size_t n, IdAt id_at) {
    AscendingRank rank;
    if (n == 0) return rank;
    const CellId last = id_at(n - 1);
    if (last / 64 >= 4 * static_cast<CellId>(n)) return std::nullopt;
    rank.words_.resize(static_cast<std::size_t>(last / kIdsPerWord) + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const CellId id = id_at(i);
        rank.words_[id / kIdsPerWord] |= std::uint64_t{1} << (id % kIdsPerWord);
    }
    rank.count_before();
    return rank;
}

}  // namespace qmr::vamana
