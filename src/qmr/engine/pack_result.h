// What pack reads return, and the candidate record between ranking and
// loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct PackLayer {
    std::vector<float> data;  // the layer cell's value, as storage returns it
    std::uint16_t layer_idx = 0;

    bool operator==(const PackLayer&) const = default;
};

struct PackReadResult {
    PackId pack_id = 0;
    OwnerId owner = 0;
    float score = 0.0f;
    Tier tier = Tier::Draft;
    std::vector<PackLayer> layers;  // ascending by layer_idx
    std::optional<std::string> text;

    bool operator==(const PackReadResult&) const = default;
};

// One candidate pack: its best hit and its cells.
struct RankedPack {
    std::vector<CellId> cells;  // ascending; the first is the key cell
    PackId pack_id = 0;
    CellId cell_id = 0;         // the cell of the best hit
    OwnerId owner = 0;          // the pack's owner in the pack directory
    float score = 0.0f;         // the best hit's raw score

    bool operator==(const RankedPack&) const = default;
};

}  // namespace qmr
