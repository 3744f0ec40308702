// The cell ids of a hit list, in order: what most search tests compare.
#pragma once

#include <vector>

#include "qmr/retrieval/search_hit.h"

namespace qmr::test {

inline std::vector<CellId> hit_ids(const std::vector<SearchHit>& hits) {
    std::vector<CellId> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(h.cell_id);
    return out;
}

}  // namespace qmr::test
