// Cell writes: single key/value cells outside any pack, each searchable at
// once and governed, optionally joined to a parent cell by a CausedBy edge.
#include <limits>
#include <utility>
#include <vector>

#include "qmr/core/clock.h"
#include "qmr/engine/engine.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

Cell cell_from(CellId cell_id, CellWriteRequest& r, std::uint64_t now) {
    Cell c;
    c.cell_id = cell_id;
    c.owner = r.owner;
    c.layer = r.layer;
    c.key = std::move(r.key);
    c.value = std::move(r.value);
    c.pack_id = 0;
    c.created_at_ns = now;
    c.updated_at_ns = now;
    c.importance = initial_importance(r.salience);
    c.tier = initial_tier(c.importance);
    return c;
}

}  // namespace

Result<CellId> Engine::mem_write(OwnerId owner, std::uint16_t layer, std::vector<float> key, std::vector<float> value,
                                 float salience, std::optional<CellId> parent_cell_id) {
    std::vector<CellWriteRequest> one;
    one.push_back(CellWriteRequest{owner, layer, std::move(key), std::move(value), salience, parent_cell_id});
    auto ids = mem_write_batch(std::move(one));
    if (!ids) return fail(ids.error());
    return ids->front();
}

Result<std::vector<CellId>> Engine::mem_write_batch(std::vector<CellWriteRequest> requests) {
    std::vector<CellId> ids;
    if (requests.empty()) return ids;
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = check_cell_ids_left(requests.size()); !r) return fail(r.error());
    std::vector<std::vector<float>> pooled;
    pooled.reserve(requests.size());
    for (const CellWriteRequest& r : requests) pooled.push_back(pool_key(r.key));

    const std::uint64_t now = now_unix_nanos();
    std::vector<Cell> cells;
    cells.reserve(requests.size());
    ids.reserve(requests.size());
    for (CellWriteRequest& r : requests) {
        ids.push_back(next_cell_id_);
        cells.push_back(cell_from(next_cell_id_++, r, now));
    }
    if (auto r = block_pool_.append_cells(cells); !r) return fail(r.error());
    // Only a key that is stored sizes the SLB.
    (void)size_slb_on_first_key(pooled.front().size());

    // The cells are durable from here on: memory knows every one of them
    // before any parent edge is logged, so a failing trace log leaves no
    // stored cell unsearchable or ungoverned.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        insert_searchable(c.cell_id, c.owner, c.key, pooled[i]);
        governance_.insert_or_assign(c.cell_id, GovernanceEntry{c.importance, 0.0f, c.tier});
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!requests[i].parent) continue;
        const TraceEdge edge{cells[i].cell_id, *requests[i].parent, now, EdgeType::CausedBy};
        if (auto r = log_edge(edge); !r) return fail(r.error());
    }
    if (auto r = run_vamana_activation_test(VamanaTrigger::Write); !r) return fail(r.error());
    return ids;
}

}  // namespace qmr
