// What the auto-linking pack write returns.
#pragma once

#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

// The score the most similar existing pack must reach to be linked when the
// caller names no threshold.
inline constexpr float DEFAULT_AUTO_LINK_THRESHOLD = 250.0f;

struct AutoLinkResult {
    PackId pack_id = 0;
    // The packs the new pack was linked to (Follows, both ways); at most one.
    std::vector<PackId> linked_pack_ids;

    bool operator==(const AutoLinkResult&) const = default;
};

}  // namespace qmr
