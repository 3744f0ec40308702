// One row of the pack listing: a pack, its owner, and the tier and
// importance of its key cell's governance entry.
#pragma once

#include <cstdint>

#include "qmr/core/ids.h"

namespace qmr {

struct PackSummary {
    PackId pack_id = 0;
    OwnerId owner = 0;
    Tier tier = Tier::Draft;  // Draft when the key cell has no entry
    float importance = 0.0f;  // 0 when the key cell has no entry

    bool operator==(const PackSummary&) const = default;
};

}  // namespace qmr
