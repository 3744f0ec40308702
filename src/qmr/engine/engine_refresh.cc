// Refresh: bring memory in line with the engine directory.
//
// Every stored cell is read once, through one read window per segment, and
// only its fixed fields and (for searchable cells) its key are decoded. All
// new state (pipeline, SLB, directory, trace edges, texts, deletions,
// governance additions, id counters) is built aside and swapped in only once
// every fallible step has succeeded.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmr/core/saturating.h"
#include "qmr/engine/engine.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

float clamp_importance(float v) {
    // A NaN importance stays NaN: the governance rules handle it.
    if (v < 0.0f) return 0.0f;
    if (v > 100.0f) return 100.0f;
    return v;
}

// A searchable cell waiting to enter the rebuilt stages and the SLB.
struct SearchableCell {
    CellId cell_id;
    OwnerId owner;
    std::vector<float> key;
};

}  // namespace

Result<void> Engine::refresh() {
    // Under the directory lock, so no other engine appends or compacts
    // while the files are read; a refresh is a full catch-up of its own.
    auto hold = dir_lock_.acquire();
    if (!hold) return fail(EngineError::Io(hold.error()));
    if (auto r = block_pool_.refresh(); !r) return r;

    // Deleted packs are known before any cell is registered, so their cells
    // never enter the stages or the SLB.
    auto deletions = DeletionLog::open(dir_);
    if (!deletions) return fail(EngineError::Io(deletions.error()));
    const std::unordered_set<PackId>& deleted = deletions->deleted();

    SLB slb = slb_;
    std::optional<std::size_t> slb_dim = slb_dim_;
    bool slb_sized = false;
    RetrievalPipeline pipeline = build_pipeline(pipeline_config_);
    PackDirectory directory;
    std::vector<std::pair<CellId, GovernanceEntry>> new_entries;
    std::vector<SearchableCell> known_searchable;
    std::vector<CellId> deleted_cells;
    CellId next_cell_id = next_cell_id_;
    // The graph stage's load below needs every live searchable cell's pooled
    // key: kept from this pass rather than read again.
    const bool graph_due = block_pool_.cell_count() >= vamana_threshold_;
    RefreshedCells graph_cells;
    // Pooled keys of the searchable cells in insertion order, back to back:
    // the SLB takes them in one run once the pass is over.
    std::vector<float> pooled_keys;
    struct PooledAt {
        CellId cell_id;
        OwnerId owner;
        std::size_t offset, len;
    };
    std::vector<PooledAt> pooled_at;
    const auto keep_pooled = [&](CellId cell_id, OwnerId owner, std::vector<float> pooled) {
        pooled_at.push_back({cell_id, owner, pooled_keys.size(), pooled.size()});
        pooled_keys.insert(pooled_keys.end(), pooled.begin(), pooled.end());
        if (graph_due) graph_cells.cells.emplace_back(cell_id, std::move(pooled));
    };
    governance_.reserve(block_pool_.cell_count());

    CellReader reader(block_pool_);
    for (const auto& [cell_id, location] : block_pool_.index()) {
        const bool known = governance_.contains(cell_id);
        auto head = reader.read_at(cell_id, location, RecordParts::head_only());
        if (!head) {
            // A new cell that cannot be read cannot be registered, which
            // fails the refresh. A cell memory already knows is skipped, but
            // keeps its place in the pack directory: compaction keeps only
            // listed cells, so a read failing for a moment must not turn a
            // live pack's cell into a dead one (nor make a layer cell its
            // key cell).
            if (!known) return fail(head.error());
            ++graph_cells.unreadable;
            if (const std::optional<PackId> pack = pack_directory_.pack_of(cell_id)) {
                directory.add_cell(*pack, cell_id);
                if (const std::optional<OwnerId> owner = pack_directory_.owner_of(*pack))
                    directory.set_owner(*pack, *owner);
            }
            continue;
        }
        const bool in_deleted_pack = head->pack_id != 0 && deleted.contains(head->pack_id);
        if (in_deleted_pack) deleted_cells.push_back(cell_id);
        // Pack id 0 marks a cell outside any pack: it is no pack, so the
        // directory never lists it (cell reads still find the cell).
        if (head->pack_id != 0) {
            directory.add_cell(head->pack_id, cell_id);
            directory.set_owner(head->pack_id, head->owner);
        }
        if (!known) {
            new_entries.emplace_back(cell_id,
                                     GovernanceEntry{clamp_importance(head->importance), 0.0f, head->tier});
            next_cell_id = std::max(next_cell_id, saturating_add(cell_id, 1));
        }
        if (!is_searchable(head->layer, head->pack_id) || in_deleted_pack) continue;

        auto keyed = reader.read_at(cell_id, location, RecordParts::key_only());
        if (!keyed) {
            if (known) {
                ++graph_cells.unreadable;
                continue;
            }
            return fail(keyed.error());
        }
        if (known) {
            known_searchable.push_back({cell_id, head->owner, std::move(keyed->key)});
            continue;
        }
        // New searchable cells enter in ascending id order; the first one
        // fixes the SLB's dimension.
        std::vector<float> pooled = pool_key(keyed->key);
        if (!slb_sized) {
            slb_sized = true;
            if (pooled.size() != slb.dim()) {
                slb = SLB(slb.capacity(), pooled.size());
                slb_dim = pooled.size();
            }
        }
        if (!slb_dim) slb_dim = pooled.size();
        pipeline.insert(cell_id, head->owner, keyed->key);
        keep_pooled(cell_id, head->owner, std::move(pooled));
    }
    // Cells memory knew already go in after the new ones.
    const std::size_t new_graph_cells = graph_cells.cells.size();
    for (const SearchableCell& c : known_searchable) {
        pipeline.insert(c.cell_id, c.owner, c.key);
        keep_pooled(c.cell_id, c.owner, pool_key(c.key));
    }
    // Both runs ascend: one ascending list, as the graph stage takes it.
    std::inplace_merge(graph_cells.cells.begin(),
                       graph_cells.cells.begin() + static_cast<std::ptrdiff_t>(new_graph_cells),
                       graph_cells.cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    {
        std::vector<SLB::Entry> run;
        run.reserve(pooled_at.size());
        for (const PooledAt& p : pooled_at)
            run.push_back({p.cell_id, p.owner, std::span<const float>(pooled_keys).subspan(p.offset, p.len)});
        slb.insert_run(run);
    }
    // The SLB kept from before may still hold keys of packs deleted since.
    for (CellId cell : deleted_cells) slb.remove(cell);
    directory.normalize();

    auto replayed = trace_wal_.replay();
    if (!replayed) return fail(EngineError::WalRecovery(replayed.error().to_string()));
    TraceStore traces;
    for (const TraceEdge& e : *replayed) {
        // The first end of every logged edge is a cell this store handed out
        // (the child of a parent edge; each direction of a pack link), so its
        // id is never handed out again, even once compacted away. The other
        // end of a parent edge is the caller's value and moves nothing.
        next_cell_id = std::max(next_cell_id, saturating_add(e.from, 1));
        if (static_cast<std::uint8_t>(e.kind) >= EDGE_TYPE_ANY) continue;
        traces.add_edge(e.from, e.to, e.kind, e.created_at_unix_nanos);
    }

    auto texts = TextStore::open(dir_);
    if (!texts) return fail(EngineError::Io(texts.error()));

    // Nothing below can fail until the swap is complete.
    // Counters stop at the top of the range (where writes are refused)
    // rather than wrap round onto ids already given out.
    PackId next_pack_id = std::max<PackId>(next_pack_id_, saturating_add(directory.max_pack_id().value_or(0), 1));
    for (PackId pack : deleted) {
        directory.remove_pack(pack);
        texts->remove(pack);
        // A deleted pack's id is never handed out again, even when
        // compaction removed its cells.
        next_pack_id = std::max(next_pack_id, saturating_add(pack, 1));
    }

    pipeline_ = std::move(pipeline);
    vamana_.reset();
    vamana_save_pending_ = false;  // the stage it was for is gone
    slb_ = std::move(slb);
    slb_dim_ = slb_dim;
    pack_directory_ = std::move(directory);
    trace_store_ = std::move(traces);
    text_store_ = std::move(*texts);
    deletion_log_ = std::move(*deletions);
    for (auto& [cell_id, entry] : new_entries) governance_.try_emplace(cell_id, entry);
    next_cell_id_ = next_cell_id;
    next_pack_id_ = next_pack_id;

    if (auto r = run_vamana_activation_test(VamanaTrigger::Refresh, graph_due ? &graph_cells : nullptr); !r)
        return r;
    if (!replayed->empty()) {
        if (auto r = trace_wal_.sync(); !r) return fail(EngineError::WalRecovery(r.error().to_string()));
    }
    return {};
}

}  // namespace qmr
