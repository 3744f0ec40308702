// A typed, directed edge between two cells (a pack link joins the packs' key
// cells; a parent edge joins a cell and its parent cell).
#pragma once

#include <cstdint>

#include "qmr/core/ids.h"

namespace qmr {

struct TraceEdge {
    CellId from = 0;
    CellId to = 0;
    std::uint64_t created_at_unix_nanos = 0;
    // An edge replayed from the log carries its kind byte unchecked, so this
    // may hold a code of 4 or more; the engine drops such edges.
    EdgeType kind = EdgeType::CausedBy;

    bool operator==(const TraceEdge&) const = default;
};

}  // namespace qmr
