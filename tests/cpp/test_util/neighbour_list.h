// A graph node's neighbour list and values as plain vectors, to compare with
// expected ones.
#pragma once

#include <cstddef>
#include <vector>

#include "qmr/index/vamana/vamana_index.h"

namespace qmr::test {

inline std::vector<std::size_t> neighbour_list(const VamanaIndex& index, std::size_t node) {
    const auto list = index.neighbours(node);
    return {list.begin(), list.end()};
}

// The values the node holds (none for a node standing for zeros).
inline std::vector<float> node_values(const VamanaIndex& index, std::size_t node) {
    const VamanaValues v = index.values(node);
    std::vector<float> out(v.data != nullptr ? v.size : 0);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = v.at(j);
    return out;
}

}  // namespace qmr::test
