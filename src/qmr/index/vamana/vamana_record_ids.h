// The neighbour ids of a saved node record, written from a list of node
// indices: each entry's cell id looked up and stored as the file holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr::vamana {

// For p < n: the 8 bytes at out + 8 * p := ids[list[p]], little-endian.
// Every list entry must index ids.
void put_record_ids(const std::uint64_t* ids, const std::uint32_t* list, std::size_t n, std::uint8_t* out);

// The two forms behind put_record_ids (the AVX-512 one only when
// cpu_has_avx512()), the same bytes both.
void put_record_ids_scalar(const std::uint64_t* ids, const std::uint32_t* list, std::size_t n, std::uint8_t* out);
void put_record_ids_avx512(const std::uint64_t* ids, const std::uint32_t* list, std::size_t n, std::uint8_t* out);

}  // namespace qmr::vamana
