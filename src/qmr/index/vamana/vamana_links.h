// The neighbour lists of every node of a graph in one table: node i's list
// is the first count(i) of the `stride` 32-bit node indices at i * stride.
// One allocation for the whole graph, where a vector per node would cost a
// heap block and a header each, with 8-byte entries. A list longer than the
// stride (only a loaded file can hold one) is kept on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "qmr/core/stock_allocator.h"
#include "qmr/core/vector_room.h"

namespace qmr::vamana {

// Node indices are 32-bit: a graph holds fewer nodes than this.
inline constexpr std::size_t MAX_NODES = std::numeric_limits<std::uint32_t>::max();

class NeighbourTable {
public:
    std::size_t stride() const { return stride_; }
    void reserve(std::size_t nodes) {
        links_.reserve(nodes * stride_);
        count_.reserve(nodes);
    }
    // Room for `nodes` more add_node calls, so that they move nothing.
    void make_room(std::size_t nodes) {
        touch_room(links_, nodes * stride_);
        touch_room(count_, nodes);
    }
    // A node with an empty list, at the end.
    void add_node() {
        links_.resize(links_.size() + stride_);
        count_.push_back(0);
    }
    // Every list emptied, with room for `stride` entries per node from now on.
    void relayout(std::size_t stride) {
        stride_ = stride;
        // The room reserved for more nodes stays room at the new stride.
        links_.reserve(count_.capacity() * stride_);
        links_.assign(count_.size() * stride_, 0);
        count_.assign(count_.size(), 0);
        long_.clear();
    }

    std::size_t count(std::size_t i) const { return count_[i]; }
    std::span<const std::uint32_t> of(std::size_t i) const {
        const std::size_t c = count_[i];
        if (c > stride_) return long_.at(i);
        return {links_.data() + i * stride_, c};
    }
    // Node i's row, for writing up to stride entries; set_count() then says
    // how many of them are its list.
    std::uint32_t* row(std::size_t i) { return links_.data() + i * stride_; }
    void set_count(std::size_t i, std::size_t count) {
        if (count_[i] > stride_) long_.erase(i);
        count_[i] = static_cast<std::uint32_t>(count);
    }
    // Appends to node i's list, which has room.
    void push(std::size_t i, std::size_t node) { row(i)[count_[i]++] = static_cast<std::uint32_t>(node); }
    // Sets node i's list, of any length, while it is empty.
    void assign(std::size_t i, std::span<const std::uint32_t> list) {
        if (list.size() > stride_) {
            count_[i] = static_cast<std::uint32_t>(list.size());
            long_[i].assign(list.begin(), list.end());
            return;
        }
        std::copy(list.begin(), list.end(), row(i));
        count_[i] = static_cast<std::uint32_t>(list.size());
    }

    bool any_linked() const {
        for (std::uint32_t c : count_) {
            if (c != 0) return true;
        }
        return false;
    }

private:
    std::size_t stride_ = 0;  // 0 until the first lists are laid out
    // Laid out at a load, while the open's PageStock holds pages to reuse.
    StockVector<std::uint32_t> links_;
    std::vector<std::uint32_t> count_;
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> long_;
};

}  // namespace qmr::vamana
