// Governance over time: ageing, the eviction of weak Draft packs, the
// synchronous sweep, the firing of due scheduled actions, and compaction.
#include <unordered_set>
#include <vector>

#include "qmr/engine/engine.h"

namespace qmr {

void Engine::advance_days(float days) {
    for (auto&& [cell, entry] : governance_) advance_age(entry, days);
}

Result<std::size_t> Engine::evict_draft_packs(float threshold, std::optional<OwnerId> owner) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    std::vector<PackId> selected;
    for (const PackSummary& row : packs_to_remove(owner)) {
        // A NaN threshold or importance compares false: nothing is selected.
        if (row.tier == Tier::Draft && row.importance < threshold) selected.push_back(row.pack_id);
    }
    for (PackId pack : selected) {
        if (auto r = delete_pack(pack); !r) return fail(r.error());
    }
    return selected.size();
}

Result<std::size_t> Engine::sweep_now(float hours, float threshold) {
    if (hours > 0.0f) advance_days(hours / 24.0f);
    return evict_draft_packs(threshold, std::nullopt);
}

Result<std::size_t> Engine::fire_due_scheduled(WallInstant now) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = schedule_.catch_up(); !r) return fail(r.error());
    const std::vector<ScheduledEntry> due = schedule_.due(now);
    std::vector<std::uint64_t> ids;
    ids.reserve(due.size());
    for (const ScheduledEntry& entry : due) {
        // A failure keeps every due entry, those already run included: a
        // re-run of an eviction evicts again with the same owner and threshold.
        if (auto r = evict_draft_packs(entry.action.threshold, entry.action.owner); !r) return fail(r.error());
        ids.push_back(entry.id);
    }
    if (auto r = schedule_.remove_ids(ids); !r) return fail(r.error());
    return due.size();
}

Result<CompactionReport> Engine::compact() {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    // A cell is dead only once its pack is in the deletion log as it stands
    // on disk: the pack directory knows nothing of the packs other engines
    // on the directory wrote since the last refresh.
    auto deletions = DeletionLog::open(dir_);
    if (!deletions) return fail(EngineError::Io(deletions.error()));
    std::unordered_set<CellId> live;
    live.reserve(pack_directory_.pack_by_cell().size());
    for (const auto& [cell, pack] : pack_directory_.pack_by_cell()) live.insert(cell);
    // Cells outside any pack are never deleted, but the pack directory does
    // not list them: they are live by their stored pack id. A cell that
    // cannot be examined is kept too.
    CellReader reader(block_pool_);
    for (const auto& [cell, location] : block_pool_.index()) {
        if (live.contains(cell)) continue;
        auto head = reader.read_at(cell, location, RecordParts::head_only());
        if (!head || head->pack_id == 0 || !deletions->contains(head->pack_id)) live.insert(cell);
    }
    // The cell of the highest stored id is kept even when dead: an open
    // hands out ids past it, so no id a saved graph names, nor any other id
    // handed out before, is ever given to another key. Compacting a
    // segment can seal the one holding it, which a later compaction drops.
    if (CellId highest = 0; block_pool_.index().max_id(highest)) live.insert(highest);
    return block_pool_.compact_segments(live);
}

}  // namespace qmr
