// The checkpoint repository: snapshot archives of engines kept under
// labels below one root directory, numbered per label.
//
// Layout: root/<label>/<seq>.tar, seq in decimal padded with zeros to at
// least four digits (0001.tar, ..., 10000.tar). The directory tree is the
// whole state: sequence numbers follow the archives present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/engine/engine.h"
#include "qmr/archive/snapshot_manifest.h"

namespace qmr {

struct CheckpointEntry {
    std::string label;
    std::uint32_t seq = 0;  // the first is 1
    std::string path;
    SnapshotManifest manifest;
};

class CheckpointRepository {
public:
    // Touches no file.
    explicit CheckpointRepository(std::string root) : root_(std::move(root)) {}

    // Snapshots the engine (whose mutex the caller holds) as the label's
    // next checkpoint. A label must be one directory name: not empty, not
    // "." or "..", without "/" or a zero byte (InvalidArgument otherwise).
    Result<CheckpointEntry> save(Engine& engine, const std::string& label) const;
    // The checkpoints of every label, or of one, by label then number, each
    // with the manifest read back from its archive. A missing root lists
    // nothing.
    Result<std::vector<CheckpointEntry>> list(const std::optional<std::string>& label) const;
    // The label's checkpoint with the highest number, if any.
    Result<std::optional<CheckpointEntry>> latest(const std::string& label) const;
    // Restores the label's latest checkpoint into target_dir and opens an
    // engine there; a label without checkpoints writes nothing.
    Result<Engine> restore_latest(const std::string& label, const std::string& target_dir) const;

    // The archives of a label directory: (number, path) for every entry
    // named <u32>.tar, by number ascending.
    static Result<std::vector<std::pair<std::uint32_t, std::string>>> label_entries(const std::string& dir);
    // "0001.tar" for 1, "10000.tar" for 10000.
    static std::string archive_name(std::uint32_t seq);

    const std::string& root() const { return root_; }

private:
    // The number a save in the label directory takes: the largest present
    // plus 1, or 1; CapacityExceeded when the largest is the last u32.
    static Result<std::uint32_t> next_seq(const std::string& label_dir, const std::string& label);

    std::string root_;
};

}  // namespace qmr
