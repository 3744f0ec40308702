// Helpers shared by the segment and block pool tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qmr/core/cell.h"
#include "qmr/storage/quantization.h"
#include "test_util/file_bytes.h"

namespace qmr::test {

// A cell with every field set from its id, and keys/values of the given
// lengths whose values depend on the id.
inline Cell make_cell(CellId id, std::size_t key_len = 8, std::size_t value_len = 16, std::size_t extra_len = 0) {
    Cell c;
    c.cell_id = id;
    c.owner = 1000 + id;
    c.layer = static_cast<std::uint16_t>(id % 7);
    for (std::size_t i = 0; i < key_len; ++i) c.key.push_back(static_cast<float>(i % 13) - 6.0f + 0.01f * id);
    for (std::size_t i = 0; i < value_len; ++i) c.value.push_back(static_cast<float>(i % 5) * 0.5f - 1.0f);
    for (std::size_t i = 0; i < extra_len; ++i) c.extra.push_back(0.1f * static_cast<float>(i) + id);
    c.pack_id = id / 3;
    c.aux = id % 2 ? ~std::uint64_t{0} : 0;
    c.created_at_ns = 1'700'000'000'000'000'000ull + id;
    c.updated_at_ns = c.created_at_ns;
    c.importance = 5.0f + static_cast<float>(id % 90);
    c.tier = static_cast<Tier>(id % 3);
    return c;
}

// The cell as it reads back: keys and values through the 4-bit quantizer.
inline Cell stored(Cell c) {
    c.key = dequantize_q4(quantize_q4(c.key));
    c.value = dequantize_q4(quantize_q4(c.value));
    return c;
}

inline void cut_file(const std::string& path, std::uint64_t length) { std::filesystem::resize_file(path, length); }

inline std::uint64_t length_of(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace qmr::test
