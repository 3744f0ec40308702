#include "qmr/index/vamana/vamana_index.h"

#include <algorithm>
#include <functional>
#include <string>

#include "qmr/core/fatal.h"
#include "qmr/core/vector_room.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

void VamanaIndex::add_node(CellId cell_id) {
    // No engine path inserts a cell twice into one index.
    if (id_to_node_.contains(cell_id)) {
        throw FatalCheck("duplicate CellId " + std::to_string(cell_id) + " in VamanaIndex");
    }
    if (nodes_.size() >= vamana::MAX_NODES) throw FatalCheck("too many nodes in VamanaIndex");
    VamanaNode node;
    node.cell_id = cell_id;
    id_to_node_.try_emplace(cell_id, static_cast<std::uint32_t>(nodes_.size()));
    nodes_.push_back(node);
    links_.add_node();
}

void VamanaIndex::insert_vector(CellId cell_id, std::span<const float> vector) {
    if (vector.size() != dim_) return;
    add_node(cell_id);
    if (dim_ != 0 && keys_.slots() + 1 == nodes_.size()) {
        keys_.append(vector);
    } else {
        // Earlier nodes hold no slots (a loaded graph's nodes standing for
        // zeros): the vector is held apart rather than padding the blocks
        // with zeros of the file's dim. Empty vectors are never put in
        // blocks, whose slots of no values have no place.
        nodes_.back().apart = true;
        apart_.emplace(nodes_.size() - 1, std::vector<float>(vector.begin(), vector.end()));
    }
}

void VamanaIndex::settle_keys() {
    if (dim_ == 0 || keys_.slots() != 0 || apart_.size() != nodes_.size()) return;
    for (const auto& [node, v] : apart_) {
        if (v.size() != dim_) return;
    }
    keys_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        keys_.append(apart_.at(i));
        nodes_[i].apart = false;
    }
    apart_.clear();
}

void VamanaIndex::check_keys(const KeyBlocks& keys, std::size_t count) const {
    // Blocks of another shape would be read past their end.
    if (keys.len() != dim_ || keys.slots() != count) throw FatalCheck("key blocks of another shape in VamanaIndex");
}

void VamanaIndex::insert_keys(std::span<const CellId> cells, const KeyBlocks& keys) {
    if (!nodes_.empty()) throw FatalCheck("insert_keys into a VamanaIndex with nodes");
    check_keys(keys, cells.size());
    reserve_nodes(cells.size());
    // Cells come in ascending id order from an open: the id map is then sized once.
    if (std::adjacent_find(cells.begin(), cells.end(), std::greater_equal<>{}) == cells.end()) {
        reserve_ids(cells.size(), [&](std::size_t i) { return cells[i]; });
    }
    for (const CellId cell_id : cells) add_node(cell_id);
    keys_ = keys;
}

void VamanaIndex::reserve_nodes(std::size_t count) {
    nodes_.reserve(count);
    links_.reserve(count);
    keys_.reserve(count);
}

void VamanaIndex::insert(CellId cell_id, OwnerId, std::span<const float> key) {
    // A malformed key pools to an empty vector, kept only when dim is 0.
    insert_vector(cell_id, pool_key(key));
}

void VamanaIndex::insert_pooled(CellId cell_id, OwnerId, std::span<const float>, std::span<const float> pooled) {
    insert_vector(cell_id, pooled);
}

void VamanaIndex::make_room(std::size_t cells, std::size_t pooled_len) {
    // Vectors of another length are never inserted (see insert_vector).
    if (cells == 0 || pooled_len != dim_) return;
    touch_room(nodes_, cells);
    links_.make_room(cells);
    // New vectors join the blocks only while every node's vector is there.
    if (dim_ != 0 && keys_.slots() == nodes_.size()) keys_.make_room(cells);
}

bool VamanaIndex::prepare_inserts(std::span<const PendingKey> keys) {
    if (keys.empty() || dim_ == 0 || keys_.slots() != nodes_.size()) return false;
    for (const PendingKey& k : keys) {
        if (k.pooled.size() != dim_) return false;
    }
    make_room(keys.size(), dim_);
    if (keys.back().cell_id < UINT64_MAX) id_to_node_.make_room(static_cast<std::size_t>(keys.back().cell_id) + 1);
    for (std::size_t i = 0; i < keys.size(); ++i) keys_.write_ahead(i, keys[i].pooled);
    pending_ = keys;
    return true;
}

void VamanaIndex::commit_inserts() {
    for (const PendingKey& k : pending_) add_node(k.cell_id);
    keys_.take_ahead(pending_.size());
    pending_ = {};
}

void VamanaIndex::drop_inserts() {
    keys_.drop_ahead(pending_.size());
    pending_ = {};
}

VamanaValues VamanaIndex::values(std::size_t node) const {
    if (node < keys_.slots()) {
        if (dim_ == 0) return {};  // slots of no values have no address
        return {keys_.slot_data(node), dim_, F32_LANES};
    }
    const VamanaNode& n = nodes_[node];
    if (n.apart) {
        const std::vector<float>& v = apart_.at(node);
        return {v.data(), v.size(), 1};
    }
    return {nullptr, n.zeros, 1};
}

std::optional<std::size_t> VamanaIndex::node_of(CellId cell_id) const {
    if (const std::uint32_t* node = id_to_node_.find(cell_id)) return *node;
    return std::nullopt;
}

}  // namespace qmr
