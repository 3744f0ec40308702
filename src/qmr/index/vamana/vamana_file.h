// The layout of "vamana.idx", the saved graph (little-endian, no padding):
//
//   u32 magic "VAMG" | u32 version 1 | u32 dim | u32 max_degree
//   | u64 entry cell id (all ones: unset) | u64 node count N
//   | N x (u64 cell id | u32 degree d | d x u64 neighbour cell id)
//
// Sizes are stored as their low 32 bits. The file holds no vectors and no
// checksum; a reader treats every count in it as untrusted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr {

inline constexpr const char* VAMANA_FILE_NAME = "vamana.idx";
// A save writes here first and renames the result over VAMANA_FILE_NAME.
inline constexpr const char* VAMANA_TEMP_FILE_NAME = "vamana.idx.tmp";
inline constexpr std::uint32_t VAMANA_MAGIC = 0x474D4156;  // the bytes "VAMG"
inline constexpr std::uint32_t VAMANA_VERSION = 1;
inline constexpr std::uint64_t VAMANA_NO_ENTRY = ~std::uint64_t{0};
inline constexpr std::size_t VAMANA_HEADER_SIZE = 32;
// A node record without its neighbours: cell id and degree.
inline constexpr std::size_t VAMANA_RECORD_HEAD = 12;

}  // namespace qmr
