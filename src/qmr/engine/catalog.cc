// The pack catalog: listing packs and owners, view keys, texts and
// deletion.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "qmr/core/clock.h"
#include "qmr/engine/engine.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/file.h"

namespace qmr {

std::vector<PackSummary> Engine::list_packs(std::optional<OwnerId> owner) const {
    std::vector<PackSummary> rows;
    for (const auto& [pack, cells] : pack_directory_.cells_by_pack()) {
        const std::optional<OwnerId> pack_owner = pack_directory_.owner_of(pack);
        if (!pack_owner || (owner && *pack_owner != *owner) || cells.empty()) continue;
        PackSummary row{pack, *pack_owner, Tier::Draft, 0.0f};
        if (const GovernanceEntry* entry = governance_.find(cells.front())) {
            row.tier = entry->tier;
            row.importance = entry->importance;
        }
        rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PackSummary& a, const PackSummary& b) { return a.importance > b.importance; });
    return rows;
}

std::vector<OwnerId> Engine::list_owners() const {
    std::set<OwnerId> owners;
    CellReader reader(block_pool_);
    for (const auto& [pack, cells] : pack_directory_.cells_by_pack()) {
        if (cells.empty()) continue;
        // The owner as stored: a pack whose key cell cannot be read is not
        // counted.
        if (auto head = reader.read(cells.front(), RecordParts::head_only())) owners.insert(head->owner);
    }
    return {owners.begin(), owners.end()};
}

Result<std::size_t> Engine::view_count(PackId pack_id) const {
    const PackDirectory::CellList* cells = pack_directory_.cells_of(pack_id);
    if (!cells) {
        // Another engine's pack, as the catch-ups met it.
        const auto other = unregistered_packs_.find(pack_id);
        if (other == unregistered_packs_.end()) return fail(EngineError::PackNotFound(pack_id));
        return other->second.key_cells == 0 ? 0 : other->second.key_cells - 1;
    }
    std::size_t key_cells = 0;
    CellReader reader(block_pool_);
    for (CellId id : *cells) {
        auto head = reader.read(id, RecordParts::head_only());
        if (head && head->layer == KEY_CELL_LAYER) ++key_cells;
    }
    return key_cells == 0 ? 0 : key_cells - 1;
}

Result<std::size_t> Engine::add_view_keys(PackId pack_id, std::span<const std::vector<float>> keys) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = store_if_waiting({pack_id}); !r) return fail(r.error());
    const std::optional<CellId> key_cell = stored_key_cell(pack_id);
    if (!key_cell) return fail(EngineError::PackNotFound(pack_id));
    auto first = CellReader(block_pool_).read(*key_cell, RecordParts::head_only());
    if (!first) return fail(first.error());
    const OwnerId owner = first->owner;
    // A pack another engine stored since the last refresh is not in memory
    // yet: its view keys are stored and, with the rest of the pack, made
    // searchable by the refresh.
    const auto other = unregistered_packs_.find(pack_id);
    if (auto r = check_cell_ids_left(keys.size()); !r) return fail(r.error());
    const std::uint64_t now = now_unix_nanos();
    for (const std::vector<float>& key : keys) {
        Cell c;
        c.cell_id = next_cell_id_++;
        c.owner = owner;
        c.layer = KEY_CELL_LAYER;
        c.key = key;
        c.pack_id = pack_id;
        c.aux = ~std::uint64_t{0};  // marks a view key
        c.created_at_ns = now;
        c.updated_at_ns = now;
        c.importance = 0.0f;
        c.tier = Tier::Draft;
        if (auto r = block_pool_.append_cell(c); !r) return fail(r.error());
        if (other != unregistered_packs_.end()) {
            ++other->second.key_cells;
            continue;
        }
        const std::vector<float> pooled = pool_key(key);
        insert_searchable(c.cell_id, owner, key, pooled);
        pack_directory_.add_cell(pack_id, c.cell_id);
    }
    return keys.size();
}

Result<void> Engine::set_pack_texts(std::span<const std::pair<PackId, std::string>> entries) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    std::vector<TextEntry> texts;
    texts.reserve(entries.size());
    bool waiting = false;
    for (const auto& [pack, text] : entries) {
        const bool pending = write_buffer_ && write_buffer_->is_pending(pack);
        if (!pending && !pack_directory_.cells_of(pack) && !unregistered_packs_.contains(pack))
            return fail(EngineError::CellNotFound(pack));
        waiting = waiting || pending;
        texts.push_back(TextEntry{pack, text});
    }
    if (texts.empty()) return {};
    // Stored first, so that the text a waiting pack was written with does
    // not replace this one when the buffer is stored.
    if (waiting) {
        if (auto r = flush_buffer(); !r) return fail(r.error());
    }
    if (auto r = text_store_.append_batch(texts); !r) return fail(EngineError::Io(r.error()));
    return {};
}

Result<void> Engine::store_if_waiting(std::initializer_list<PackId> packs) {
    if (!write_buffer_) return {};
    for (PackId pack : packs) {
        if (write_buffer_->is_pending(pack)) return flush_buffer();
    }
    return {};
}

std::optional<CellId> Engine::stored_key_cell(PackId pack_id) const {
    if (const PackDirectory::CellList* cells = pack_directory_.cells_of(pack_id)) {
        if (cells->empty()) return std::nullopt;
        return cells->front();
    }
    const auto other = unregistered_packs_.find(pack_id);
    if (other == unregistered_packs_.end()) return std::nullopt;
    return other->second.first_cell;
}

std::vector<PackSummary> Engine::packs_to_remove(std::optional<OwnerId> owner) const {
    std::vector<PackSummary> rows = list_packs(owner);
    for (const auto& [pack, unregistered] : unregistered_packs_) {
        if (!owner || unregistered.row.owner == *owner) rows.push_back(unregistered.row);
    }
    return rows;
}

Result<void> Engine::delete_pack(PackId pack_id) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    // A pack waiting in the write buffer is stored first, then deleted: the
    // next flush must not bring it back.
    if (write_buffer_ && write_buffer_->is_pending(pack_id)) {
        if (auto r = flush_buffer(); !r) return fail(r.error());
    }
    // Another engine's pack has no cells in this engine's memory.
    if (!pack_directory_.cells_of(pack_id) && !unregistered_packs_.contains(pack_id))
        return fail(EngineError::CellNotFound(pack_id));
    // Durable first: a failed append leaves the pack fully present.
    if (auto r = deletion_log_.append(pack_id); !r) return fail(EngineError::Io(r.error()));
    // Under the lock the log held nothing unseen before this append, so the
    // next catch-up need not read this engine's own id back.
    if (auto size = io::file_size(deletion_log_.path())) deletions_seen_ = *size;
    forget_pack(pack_id);
    return {};
}

void Engine::forget_pack(PackId pack_id) {
    if (const PackDirectory::CellList* listed = pack_directory_.cells_of(pack_id)) {
        const std::vector<CellId> cells = *listed;
        for (CellId id : cells) {
            pipeline_.remove(id);
            slb_.remove(id);
            governance_.erase(id);
        }
    }
    pack_directory_.remove_pack(pack_id);
    unregistered_packs_.erase(pack_id);
    text_store_.remove(pack_id);
}

Result<std::size_t> Engine::delete_owner(OwnerId owner) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    // The owner's packs waiting in the write buffer are listed once stored.
    if (auto r = flush_buffer(); !r) return fail(r.error());
    const std::vector<PackSummary> rows = packs_to_remove(owner);
    for (const PackSummary& row : rows) {
        if (auto r = delete_pack(row.pack_id); !r) return fail(r.error());
    }
    return rows.size();
}

}  // namespace qmr
