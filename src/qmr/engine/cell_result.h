// What a cell read returns for each cell.
#pragma once

#include "qmr/core/cell.h"
#include "qmr/core/ids.h"

namespace qmr {

struct CellReadResult {
    // As storage returns it: vectors dequantized, write-time importance and
    // tier.
    Cell cell;
    float score = 0.0f;
    // The governance tier the cell was scored with, before the read's own
    // reinforcement; Draft for a cell without an entry.
    Tier tier = Tier::Draft;

    bool operator==(const CellReadResult&) const = default;
};

}  // namespace qmr
