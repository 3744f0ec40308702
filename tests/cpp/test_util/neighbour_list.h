// A graph node's neighbour list as a plain vector, to compare with expected lists.
#pragma once

#include <cstddef>
#include <vector>

#include "qmr/index/vamana/vamana_index.h"

namespace qmr::test {

inline std::vector<std::size_t> neighbour_list(const VamanaIndex& index, std::size_t node) {
    const auto list = index.neighbours(node);
    return {list.begin(), list.end()};
}

}  // namespace qmr::test
