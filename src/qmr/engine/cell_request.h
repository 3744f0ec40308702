// What a caller hands the engine to store one cell outside any pack.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct CellWriteRequest {
    OwnerId owner = 0;
    // Stored unchanged; KEY_CELL_LAYER is not refused.
    std::uint16_t layer = 0;
    // A plain key or an encoded per-token key.
    std::vector<float> key;
    std::vector<float> value;
    // Gives the write-time importance, as for packs.
    float salience = 0.0f;
    // The cell this one derives from: a CausedBy edge from the new cell to
    // it. Any id is accepted, also one that names no cell.
    std::optional<CellId> parent;

    bool operator==(const CellWriteRequest&) const = default;
};

}  // namespace qmr
