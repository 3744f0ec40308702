// Engines sharing one directory: the directory lock every writing operation
// holds, and the catch-up that runs first under it.
//
// Ids are handed out from counters in memory, and appends go to the end of
// the file as this engine last saw it. With another engine writing to the
// same directory both go stale: the lock keeps two writers from
// interleaving, and the catch-up brings the counters and the file ends up to
// date before any id is taken. It costs a listing of the directory and a
// look at the active segment's length when nothing changed; records another
// engine appended are read once (their heads only).
#include <algorithm>
#include <limits>
#include <utility>

#include "qmr/engine/engine.h"

namespace qmr {

namespace {

// The counter value after `id`; an id at the top of the range leaves the
// counter there, so the next take fails as "no ids left" instead of wrapping.
std::uint64_t after(std::uint64_t id) { return id == std::numeric_limits<std::uint64_t>::max() ? id : id + 1; }

}  // namespace

Result<DirectoryLock::Hold> Engine::lock_directory() {
    auto hold = dir_lock_.acquire();
    if (!hold) return fail(EngineError::Io(hold.error()));
    if (hold->outermost()) {
        if (auto r = catch_up(); !r) return fail(r.error());
    }
    return std::move(*hold);
}

Result<void> Engine::catch_up() {
    auto added = block_pool_.catch_up();
    if (!added) return fail(added.error());
    if (added->empty()) return {};
    // The cells stay unregistered (the next refresh registers them); only
    // the ids they took are noted.
    CellReader reader(block_pool_);
    for (const auto& [cell_id, location] : *added) {
        next_cell_id_ = std::max(next_cell_id_, after(cell_id));
        auto head = reader.read_at(cell_id, location, RecordParts::head_only());
        if (!head) return fail(head.error());
        if (head->pack_id != 0) next_pack_id_ = std::max(next_pack_id_, after(head->pack_id));
    }
    return {};
}

Result<void> Engine::store_adapter(const SynapsisEntry& entry) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = synaptic_store_.append(entry); !r) return fail(EngineError::Io(r.error()));
    return {};
}

}  // namespace qmr
