// The unit of storage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct Cell {
    CellId cell_id = 0;
    OwnerId owner = 0;
    std::uint16_t layer = 0;
    std::vector<float> key;    // kept 4-bit quantized on disk
    std::vector<float> value;  // kept 4-bit quantized on disk
    std::vector<float> extra;  // kept unquantized on disk
    PackId pack_id = 0;        // 0: the cell belongs to no pack
    std::uint64_t aux = 0;     // all ones on view-key cells
    std::uint64_t created_at_ns = 0;
    std::uint64_t updated_at_ns = 0;
    float importance = 0.0f;
    std::uint32_t reserved = 0;
    Tier tier = Tier::Draft;

    bool operator==(const Cell&) const = default;
};

// A cell whose vectors are borrowed from their holder: what storing a cell
// needs, without copying its vectors into a Cell first.
struct CellView {
    CellId cell_id = 0;
    OwnerId owner = 0;
    std::uint16_t layer = 0;
    std::span<const float> key;
    std::span<const float> value;
    std::span<const float> extra;
    PackId pack_id = 0;
    std::uint64_t aux = 0;
    std::uint64_t created_at_ns = 0;
    std::uint64_t updated_at_ns = 0;
    float importance = 0.0f;
    std::uint32_t reserved = 0;
    Tier tier = Tier::Draft;

    static CellView of(const Cell& c) {
        return {c.cell_id, c.owner,         c.layer,         c.key,        c.value,    c.extra, c.pack_id,
                c.aux,     c.created_at_ns, c.updated_at_ns, c.importance, c.reserved, c.tier};
    }
};

// Views of every cell, in order.
inline std::vector<CellView> cell_views(std::span<const Cell> cells) {
    std::vector<CellView> out;
    out.reserve(cells.size());
    for (const Cell& c : cells) out.push_back(CellView::of(c));
    return out;
}

}  // namespace qmr
