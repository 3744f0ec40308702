/*
 * Converts a snapshot manifest to and from its JSON text. to_json writes the members in the order
 * of kManifestFields, with codecs and stats as nested objects. parse reads the text with the json
 * reader, has record_fields match each record against its field list, and converts the matched
 * values one at a time. The first bad member ends the parse with that member's error. current
 * fills the format's constant members from the kSnapshot and codec constants.
 */
#include "qmr/archive/snapshot_manifest.h"

#include <array>
#include <chrono>
#include <utility>

#include "qmr/json/json_reader.h"
#include "qmr/json/json_writer.h"

namespace qmr {

namespace {

using json::Parsed;
using json::Value;

// The index of a name here is the index parse uses to take its value from record_fields' result,
// so the order must stay as the conversions below read it: 0 is magic and 5 is sha256.
constexpr std::array<std::string_view, 6> kManifestFields{"magic",  "format_version", "created_at",
                                                          "codecs", "stats",          "sha256"};
constexpr std::array<std::string_view, 2> kCodecFields{"quantization", "key"};
constexpr std::array<std::string_view, 2> kStatsFields{"pack_count", "owner_count"};

// A JSON string's text; any other type is an error naming the value found and its position in the
// text.
Parsed<std::string> to_text(const Value& v) {
    if (v.type != Value::Type::String) {
        return std::unexpected(json::at("invalid type: " + json::describe(v) + ", expected a string", v.pos));
    }
    return v.text;
}

// format_version is one byte. to_u64's own checks run first, then anything above 255 is refused,
// so a manifest with version 256 fails to parse rather than wrapping to 0.
Parsed<std::uint8_t> to_u8(const Value& v) {
    auto n = json::to_u64(v);
    if (!n) return std::unexpected(n.error());
    if (*n > 255) return std::unexpected(json::at("invalid value: " + json::describe(v) + ", expected u8", v.pos));
    return static_cast<std::uint8_t>(*n);
}

// Index 0 is quantization and 1 is key, as in kCodecFields; both must be strings, and whether they
// name the current codecs is not checked here.
Parsed<SnapshotCodecs> read_codecs(const Value& v) {
    auto f = json::record_fields(v, "struct SnapshotCodecs", kCodecFields);
    if (!f) return std::unexpected(f.error());
    auto quantization = to_text(*(*f)[0]);
    if (!quantization) return std::unexpected(quantization.error());
    auto key = to_text(*(*f)[1]);
    if (!key) return std::unexpected(key.error());
    return SnapshotCodecs{std::move(*quantization), std::move(*key)};
}

Parsed<SnapshotStats> read_stats(const Value& v) {
    auto f = json::record_fields(v, "struct SnapshotStats", kStatsFields);
    if (!f) return std::unexpected(f.error());
    auto packs = json::to_u64(*(*f)[0]);
    if (!packs) return std::unexpected(packs.error());
    auto owners = json::to_u64(*(*f)[1]);
    if (!owners) return std::unexpected(owners.error());
    return SnapshotStats{*packs, *owners};
}

}  // namespace

SnapshotManifest SnapshotManifest::current(std::string created_at, SnapshotStats stats, std::string sha256) {
    return SnapshotManifest{std::string(kSnapshotMagic),
                            kSnapshotFormatVersion,
                            std::move(created_at),
                            SnapshotCodecs{std::string(kQuantizationCodec), std::string(kKeyCodec)},
                            stats,
                            std::move(sha256)};
}

// Emits the members in the order of kManifestFields, with the nested records in the order of
// kCodecFields and kStatsFields.
std::string SnapshotManifest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("magic");
    w.string(magic);
    w.key("format_version");
    w.u64(format_version);
    w.key("created_at");
    w.string(created_at);
    w.key("codecs");
    w.begin_object();
    w.key("quantization");
    w.string(codecs.quantization);
    w.key("key");
    w.string(codecs.key);
    w.end_object();
    w.key("stats");
    w.begin_object();
    w.key("pack_count");
    w.u64(stats.pack_count);
    w.key("owner_count");
    w.u64(stats.owner_count);
    w.end_object();
    w.key("sha256");
    w.string(sha256);
    w.end_object();
    return w.take();
}

// Fills m member by member and returns at the first failed conversion, so a partly filled manifest
// is never returned. Magic and version are kept as read, not compared to kSnapshotMagic or
// kSnapshotFormatVersion.
std::expected<SnapshotManifest, std::string> SnapshotManifest::parse(std::string_view text) {
    auto root = json::parse(text);
    if (!root) return std::unexpected(root.error());
    auto f = json::record_fields(*root, "struct SnapshotManifest", kManifestFields);
    if (!f) return std::unexpected(f.error());
    SnapshotManifest m;
    auto magic = to_text(*(*f)[0]);
    if (!magic) return std::unexpected(magic.error());
    m.magic = std::move(*magic);
    auto version = to_u8(*(*f)[1]);
    if (!version) return std::unexpected(version.error());
    m.format_version = *version;
    auto created_at = to_text(*(*f)[2]);
    if (!created_at) return std::unexpected(created_at.error());
    m.created_at = std::move(*created_at);
    auto codecs = read_codecs(*(*f)[3]);
    if (!codecs) return std::unexpected(codecs.error());
    m.codecs = std::move(*codecs);
    auto stats = read_stats(*(*f)[4]);
    if (!stats) return std::unexpected(stats.error());
    m.stats = *stats;
    auto sha = to_text(*(*f)[5]);
    if (!sha) return std::unexpected(sha.error());
    m.sha256 = std::move(*sha);
    return m;
}

// Example: 42 seconds after the epoch gives "@42"; a clock set before the epoch gives a negative
// count, written as "@0".
std::string snapshot_created_at_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Appended rather than prepended: g++ 12 at -O3 takes the insertion at
    // the front of a temporary for an overlapping copy (-Wrestrict).
    std::string out = "@";
    out += std::to_string(secs < 0 ? 0 : secs);
    return out;
}

}  // namespace qmr
