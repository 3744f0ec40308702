// Folder archive/: an engine directory into a snapshot archive and back
// (tar, SHA-256, the directory digest, the manifest). It may use json/,
// storage/ and core/, and knows nothing of the engine.
//
// Snapshot archives: a tar file whose first entry is manifest.json and
// whose other entries are the engine directory under "engine_state".
//
// A restore checks everything it can before it writes anything: the
// manifest (magic, version, codecs), the digest over every engine file of
// the archive, and that every name stays inside the target directory. It
// then writes the files; it never writes through a symbolic link or other
// non-plain entry already present in the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/archive/snapshot_manifest.h"
#include "qmr/archive/tar_reader.h"

namespace qmr {

inline constexpr const char* kManifestEntryName = "manifest.json";
inline constexpr const char* kEngineStateName = "engine_state";
inline constexpr std::uint64_t kManifestCap = 1048576;
inline constexpr std::uint64_t kEngineFileCap = 17179869184ULL;

// Digests the engine directory and writes the archive to out_path: under a
// temporary name in the same directory, synced, then renamed over out_path,
// and the directory synced. An out_path inside the directory is refused; a
// failure leaves out_path as it was and removes the temporary file.
Result<SnapshotManifest> write_snapshot(const std::string& dir, const std::string& out_path,
                                        std::uint64_t pack_count, std::uint64_t owner_count);

// Checks the archive and unpacks its engine files into target_dir (created
// with its parents; other files there are kept). Returns the manifest.
Result<SnapshotManifest> restore_snapshot(const std::string& in_path, const std::string& target_dir);

// The manifest of an archive (its first manifest.json entry), with magic
// and version checked; codecs and digest are not.
Result<SnapshotManifest> read_snapshot_manifest(const std::string& path);

// The current entry's data, read in chunks of at most 64 KiB; more than
// `cap` bytes is a SnapshotIntegrity error.
Result<std::vector<std::uint8_t>> read_capped_entry(tar::TarReader& entry, std::uint64_t cap);

// The path of an entry below engine_state relative to the engine
// directory, with empty and "." components dropped; nothing for a name
// whose first component is not engine_state.
std::optional<std::string> below_engine_state(std::string_view entry_name);
// Whether a relative path names something inside the directory it is
// joined to: not empty, not absolute, no ".." component.
bool stays_inside(std::string_view rel_path);

}  // namespace qmr
