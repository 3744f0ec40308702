// The unit of storage.
#pragma once

#include <cstdint>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct Cell {
    CellId cell_id = 0;
    OwnerId owner = 0;
    std::uint16_t layer = 0;
    std::vector<float> key;    // kept 4-bit quantized on disk
    std::vector<float> value;  // kept 4-bit quantized on disk
    std::vector<float> extra;  // kept unquantized on disk
    PackId pack_id = 0;        // 0: the cell belongs to no pack
    std::uint64_t aux = 0;     // all ones on view-key cells
    std::uint64_t created_at_ns = 0;
    std::uint64_t updated_at_ns = 0;
    float importance = 0.0f;
    std::uint32_t reserved = 0;
    Tier tier = Tier::Draft;

    bool operator==(const Cell&) const = default;
};

}  // namespace qmr
