// The manifest of a snapshot archive: what the archive is, the codecs of
// its stored vectors, counts, and the digest of the engine directory. Kept
// in the archive's first entry, manifest.json.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qmr {

inline constexpr std::string_view kSnapshotMagic = "qmr!";
inline constexpr std::uint8_t kSnapshotFormatVersion = 1;
inline constexpr std::string_view kQuantizationCodec = "q4";
inline constexpr std::string_view kKeyCodec = "top5avg";

struct SnapshotCodecs {
    std::string quantization;
    std::string key;

    bool operator==(const SnapshotCodecs&) const = default;
};

struct SnapshotStats {
    std::uint64_t pack_count = 0;
    std::uint64_t owner_count = 0;

    bool operator==(const SnapshotStats&) const = default;
};

struct SnapshotManifest {
    std::string magic;
    std::uint8_t format_version = 0;
    std::string created_at;  // "@" and whole seconds since the Unix epoch
    SnapshotCodecs codecs;
    SnapshotStats stats;
    std::string sha256;  // 64 lower-case hexadecimal digits

    // A manifest of this format with the current codecs.
    static SnapshotManifest current(std::string created_at, SnapshotStats stats, std::string sha256);

    // manifest.json, byte for byte: two-space indentation, no final newline.
    std::string to_json() const;
    // Reads a manifest text: members in any order, unknown ones skipped,
    // each record also as an array of its values; the error is the reader's
    // description of the fault.
    static std::expected<SnapshotManifest, std::string> parse(std::string_view text);

    bool operator==(const SnapshotManifest&) const = default;
};

// "@" followed by the wall clock's whole seconds since the epoch (0 before it).
std::string snapshot_created_at_now();

}  // namespace qmr
