// Engine::snapshot and Engine::restore_from: the engine's side of snapshot
// archives (the archive itself is snapshot_archive.cc's).
#include "qmr/engine/engine.h"
#include "qmr/archive/snapshot_archive.h"

namespace qmr {

Result<SnapshotManifest> Engine::snapshot(const std::string& out_path) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = flush_buffer(); !r) return fail(r.error());
    if (auto r = trace_wal_.sync(); !r) return fail(EngineError::Io(r.error()));
    return write_snapshot(dir_, out_path, pack_directory_.pack_count(), list_owners().size());
}

Result<Engine> Engine::restore_from(const std::string& in_path, const std::string& target_dir) {
    if (auto r = restore_snapshot(in_path, target_dir); !r) return fail(r.error());
    return Engine::open(target_dir, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
}

}  // namespace qmr
