#include "qmr/index/vamana/vamana_index.h"

#include <string>

#include "qmr/core/fatal.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

void VamanaIndex::insert_vector(CellId cell_id, std::span<const float> vector) {
    if (vector.size() != dim_) return;
    insert_vector(cell_id, std::vector<float>(vector.begin(), vector.end()));
}

void VamanaIndex::insert_vector(CellId cell_id, std::vector<float>&& vector) {
    if (vector.size() != dim_) return;
    // No engine path inserts a cell twice into one index.
    if (id_to_node_.contains(cell_id)) {
        throw FatalCheck("duplicate CellId " + std::to_string(cell_id) + " in VamanaIndex");
    }
    if (nodes_.size() >= vamana::MAX_NODES) throw FatalCheck("too many nodes in VamanaIndex");
    VamanaNode node;
    node.vector = std::move(vector);
    node.cell_id = cell_id;
    id_to_node_.try_emplace(cell_id, static_cast<std::uint32_t>(nodes_.size()));
    nodes_.push_back(std::move(node));
    links_.add_node();
}

void VamanaIndex::reserve_nodes(std::size_t count) {
    nodes_.reserve(count);
    links_.reserve(count);
}

void VamanaIndex::insert(CellId cell_id, OwnerId, std::span<const float> key) {
    // A malformed key pools to an empty vector, kept only when dim is 0.
    insert_vector(cell_id, pool_key(key));
}

void VamanaIndex::insert_pooled(CellId cell_id, OwnerId, std::span<const float>, std::span<const float> pooled) {
    insert_vector(cell_id, pooled);
}

std::optional<std::size_t> VamanaIndex::node_of(CellId cell_id) const {
    if (const std::uint32_t* node = id_to_node_.find(cell_id)) return *node;
    return std::nullopt;
}

}  // namespace qmr
