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

    // Rows of `stride` entries from now on, every list kept: those longer
    // than a row on their own, the rest in their rows (read past their
    // count as they were, zeros where a row grows or a list left it).
    void restride(std::size_t stride) {
        if (stride == stride_) return;
        const std::size_t old = stride_;
        const std::size_t n = count_.size();
        if (stride < old) {
            std::uint32_t* const rows = links_.data();
            // Each row moves down, over rows already moved.
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t* from = rows + i * old;
                std::uint32_t* to = rows + i * stride;
                const std::size_t c = count_[i];
                if (c > old) {
                    std::fill(to, to + stride, 0u);
                } else if (c > stride) {
                    long_[i].assign(from, from + c);
                    std::fill(to, to + stride, 0u);
                } else if (i != 0) {
                    std::copy(from, from + stride, to);
                }
            }
            links_.resize(n * stride);
        } else {
            links_.reserve(count_.capacity() * stride);
            links_.resize(n * stride);
            std::uint32_t* const grown = links_.data();
            // Each row moves up, from the last, over rows already moved.
            for (std::size_t i = n; i-- > 0;) {
                std::uint32_t* to = grown + i * stride;
                const std::size_t c = count_[i];
                if (c > old) {
                    const bool fits = c <= stride;
                    if (fits) std::copy_n(long_.at(i).data(), c, to);
                    std::fill(to + (fits ? c : 0), to + stride, 0u);
                    if (fits) long_.erase(i);
                } else {
                    if (i != 0) std::copy_backward(grown + i * old, grown + i * old + old, to + old);
                    std::fill(to + old, to + stride, 0u);
                }
            }
        }
        stride_ = stride;
    }

    std::size_t count(std::size_t i) const { return count_[i]; }
    std::span<const std::uint32_t> of(std::size_t i) const {
        const std::size_t c = count_[i];
        if (c > stride_) return long_.at(i);
        return {links_.data() + i * stride_, c};
    }
    // Node i's list, for rewriting in place.
    std::span<std::uint32_t> entries(std::size_t i) {
        const std::size_t c = count_[i];
        if (c > stride_) return long_.at(i);
        return {row(i), c};
    }
    // Keeps the first `count` entries of node i's list, no more than it
    // holds. A list kept on its own that now fits a row moves there; the
    // row reads zero past the list.
    void truncate(std::size_t i, std::size_t count) {
        const std::size_t c = count_[i];
        if (c > stride_) {
            if (count > stride_) {
                long_.at(i).resize(count);
                count_[i] = static_cast<std::uint32_t>(count);
                return;
            }
            std::copy_n(long_.at(i).data(), count, row(i));
            long_.erase(i);
        }
        std::fill(row(i) + count, row(i) + std::min(c, stride_), 0u);
        count_[i] = static_cast<std::uint32_t>(count);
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
