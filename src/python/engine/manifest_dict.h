// The Python form of a snapshot manifest, shared by Engine.snapshot and the
// checkpoint dicts of CheckpointRepository.
#pragma once

#include <string_view>

#include "frame/ref.h"
#include "qmr/archive/snapshot_manifest.h"

namespace qmr::py {

// A str of the text, bytes that are not UTF-8 replaced.
Ref str_lossy(std::string_view text);

// {"magic", "format_version", "created_at", "pack_count", "owner_count",
// "sha256", "quantization_codec", "key_codec"}.
Ref manifest_dict(const SnapshotManifest& m);

}  // namespace qmr::py
