// Engine::snapshot and Engine::restore_from: the engine's side of snapshot
// archives (the archive itself is snapshot_archive.cc's).
#include <set>

#include "qmr/engine/engine.h"
#include "qmr/engine/snapshot_archive.h"

namespace qmr {

namespace {

// The owners of the packs of the directory, each pack's owner read from its
// first cell; packs whose first cell cannot be read are left out.
std::uint64_t count_owners(const Engine& e) {
    std::set<OwnerId> owners;
    for (const auto& [pack, cells] : e.pack_directory().cells_by_pack()) {
        if (cells.empty()) continue;
        auto cell = e.block_pool().get_cell(cells.front());
        if (cell) owners.insert(cell->owner);
    }
    return owners.size();
}

}  // namespace

Result<SnapshotManifest> Engine::snapshot(const std::string& out_path) {
    if (auto r = flush_buffer(); !r) return fail(r.error());
    if (auto r = trace_wal_.sync(); !r) return fail(EngineError::Io(r.error()));
    return write_snapshot(dir_, out_path, pack_directory_.pack_count(), count_owners(*this));
}

Result<Engine> Engine::restore_from(const std::string& in_path, const std::string& target_dir) {
    if (auto r = restore_snapshot(in_path, target_dir); !r) return fail(r.error());
    return Engine::open(target_dir, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
}

}  // namespace qmr
