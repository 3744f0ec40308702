/*
 * Keeps a list of timed EvictDraft actions in memory and mirrors it to one JSON file. parse and
 * read_entry/read_action turn the file's text into entries, and serialize writes the same shape
 * back. save writes a temporary file, syncs it and renames it over the file. add_evict_draft,
 * cancel and remove_ids change the list and then call save. synced_ holds the file's text as this
 * object last read or wrote it, so catch_up can tell, by comparing text, whether another writer
 * has saved since.
 */
#include "qmr/governance/schedule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qmr/json/json_reader.h"
#include "qmr/json/json_writer.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"

namespace qmr {

namespace {

constexpr std::uint64_t kNanosPerSec = 1000000000u;

using json::Parsed;
using json::Value;

// The indexes used on record_fields' results follow these orders, so (*f)[0] is the first name
// here; reordering a list without its indexes would misread fields.
constexpr std::array<std::string_view, 2> kFileFields{"next_id", "entries"};
constexpr std::array<std::string_view, 3> kEntryFields{"id", "fires_at_unix_nanos", "action"};
constexpr std::array<std::string_view, 2> kEvictFields{"owner", "threshold"};

Parsed<ScheduledAction> read_action(const Value& v) {
    // An externally tagged variant: an object with exactly one member naming
    // the kind.
    if (v.type == Value::Type::String) {
        // A bare string is the unit-variant form, which this action never takes, so it is refused
        // with that wording.
        return std::unexpected(json::at("invalid type: unit variant, expected struct variant "
                                        "ScheduledAction::EvictDraft",
                                        v.pos));
    }
    if (v.type != Value::Type::Object) {
        return std::unexpected(
            json::at("invalid type: " + json::describe(v) + ", expected variant identifier", v.pos));
    }
    // For example, {"EvictDraft": {...}, "X": {}} has 2 members and is refused before any name is
    // looked at.
    if (v.members.size() != 1) {
        return std::unexpected(json::at("invalid type: map with " + std::to_string(v.members.size()) +
                                            " members, expected map with a single key",
                                        v.pos));
    }
    const auto& [name, body] = v.members.front();
    if (name != "EvictDraft") {
        return std::unexpected(
            json::at("unknown variant `" + name + "`, expected `EvictDraft` (variant identifier)", body.pos));
    }
    auto f = json::record_fields(body, "struct variant ScheduledAction::EvictDraft", kEvictFields);
    if (!f) return std::unexpected(f.error());
    auto owner = json::to_u64(*(*f)[0]);
    if (!owner) return std::unexpected(owner.error());
    // Beyond the float range the threshold is an infinity: +inf evicts every
    // Draft pack of the owner, -inf none.
    auto threshold = json::to_f32(*(*f)[1]);
    if (!threshold) return std::unexpected(threshold.error());
    return ScheduledAction{*owner, *threshold};
}

// An infinite threshold (read from a number beyond the float range; adding
// refuses one) is written as the shortest number that reads back as it, so
// the file stays readable.
void write_threshold(json::Writer& w, float threshold) {
    if (std::isinf(threshold)) {
        w.number(threshold > 0 ? "4e38" : "-4e38");
    } else {
        w.f32(threshold);
    }
}

Parsed<ScheduledEntry> read_entry(const Value& v) {
    auto f = json::record_fields(v, "struct DiskEntry", kEntryFields);
    if (!f) return std::unexpected(f.error());
    auto id = json::to_u64(*(*f)[0]);
    if (!id) return std::unexpected(id.error());
    auto nanos = json::to_u128(*(*f)[1]);
    if (!nanos) return std::unexpected(nanos.error());
    auto action = read_action(*(*f)[2]);
    if (!action) return std::unexpected(action.error());
    // from_unix_nanos saturates, so a count too large for int64 seconds reads as the latest
    // instant rather than failing.
    return ScheduledEntry{*id, WallInstant::from_unix_nanos(*nanos), *action};
}

}  // namespace

unsigned __int128 WallInstant::unix_nanos() const {
    // Instants before the epoch collapse to 0, so a negative secs written and read back becomes
    // the epoch itself.
    if (secs < 0) return 0;
    // For example, secs 2 and nanos 5 give 2 * 1,000,000,000 + 5 = 2,000,000,005.
    return static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos;
}

WallInstant WallInstant::from_unix_nanos(unsigned __int128 n) {
    const unsigned __int128 secs = n / kNanosPerSec;
    // Past INT64_MAX seconds the instant saturates, with nanos 999,999,999, at the latest instant
    // it can hold.
    if (secs > static_cast<unsigned __int128>(INT64_MAX)) return WallInstant{INT64_MAX, kNanosPerSec - 1};
    // For example, n = 2,000,000,005 gives secs 2 and nanos 5.
    return WallInstant{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(n % kNanosPerSec)};
}

std::expected<Schedule, std::string> Schedule::parse(std::string_view text, std::string path) {
    auto root = json::parse(text);
    if (!root) return std::unexpected(root.error());
    auto f = json::record_fields(*root, "struct ScheduleFile", kFileFields);
    if (!f) return std::unexpected(f.error());
    auto next_id = json::to_u64(*(*f)[0]);
    if (!next_id) return std::unexpected(next_id.error());
    const Value& list = *(*f)[1];
    if (list.type != Value::Type::Array) {
        return std::unexpected(json::at("invalid type: " + json::describe(list) + ", expected a sequence", list.pos));
    }
    Schedule s;
    s.path_ = std::move(path);
    // A stored 0 would hand out id 0; it is lifted to 1 so ids start where a fresh schedule's do.
    s.next_id_ = *next_id == 0 ? 1 : *next_id;
    // Entries keep file order, and one bad entry fails the whole parse; ids are not checked for
    // duplicates here.
    for (const Value& item : list.items) {
        auto e = read_entry(item);
        if (!e) return std::unexpected(e.error());
        s.entries_.push_back(*e);
    }
    return s;
}

namespace {

// The file's text, or nothing when it is absent or cannot be examined.
Result<std::optional<std::string>> read_text(const std::string& path) {
    // Any presence state other than Present counts as no file, so the caller gets an empty
    // schedule instead of an error.
    if (io::log_presence(path) != io::LogPresence::Present) return std::optional<std::string>();
    auto bytes = io::read_file(path);
    if (!bytes) return fail(EngineError::Io(bytes.error()));
    return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

Result<Schedule> Schedule::read(const std::string& path) {
    auto text = read_text(path);
    if (!text) return fail(text.error());
    Schedule s;
    s.path_ = path;
    // With no file, synced_ stays empty, which catch_up takes as the text of a missing file.
    if (!*text) return s;
    auto parsed = parse(**text, path);
    if (!parsed) return fail(EngineError::SnapshotIntegrity("scheduled_actions.json parse error: " + parsed.error()));
    // The exact bytes are kept, not a reserialization, so catch_up can compare them to the file
    // byte for byte.
    parsed->synced_ = std::move(**text);
    return std::move(*parsed);
}

Result<Schedule> Schedule::load(const std::string& dir) { return read(io::join_path(dir, kFileName)); }

Result<void> Schedule::catch_up() {
    auto on_disk = read(path_);
    if (!on_disk) return fail(on_disk.error());
    // Equal text means nobody saved since; local entries are kept as they are. A file that has
    // since vanished reads as empty text, so a non-empty synced_ then clears the list.
    if (on_disk->synced_ == synced_) return {};
    entries_ = std::move(on_disk->entries_);
    // The larger id is kept so no id is reused: if this object is at 8 and the file says 5, it
    // stays 8.
    next_id_ = std::max(next_id_, on_disk->next_id_);
    synced_ = std::move(on_disk->synced_);
    return {};
}

std::string Schedule::serialize() const {
    json::Writer w;
    w.begin_object();
    w.key("next_id");
    w.u64(next_id_);
    w.key("entries");
    w.begin_array();
    for (const auto& e : entries_) {
        w.begin_object();
        w.key("id");
        w.u64(e.id);
        w.key("fires_at_unix_nanos");
        w.u128(e.fires_at.unix_nanos());
        w.key("action");
        w.begin_object();
        w.key("EvictDraft");
        w.begin_object();
        w.key("owner");
        w.u64(e.action.owner);
        w.key("threshold");
        write_threshold(w, e.action.threshold);
        w.end_object();
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<void> Schedule::save() {
    const std::string text = serialize();
    // Keeping the temporary file in the same directory lets the rename replace the file in one
    // step.
    const std::string tmp = path_ + ".tmp";  // scheduled_actions.json.tmp beside the file
    auto f = io::File::open(tmp, io::OpenMode::CreateTruncate);
    if (!f) return fail(EngineError::Io(f.error()));
    if (auto r = f->write_all(text.data(), text.size()); !r) return fail(EngineError::Io(r.error()));
    // Synced before the rename: otherwise a power loss could leave the new
    // name pointing at an empty file, and the engine could not open.
    if (auto r = f->full_sync(); !r) return fail(EngineError::Io(r.error()));
    f->close();
    if (auto r = io::rename_path(tmp, path_); !r) return fail(EngineError::Io(r.error()));
    // synced_ moves only after the rename succeeds, so after a failed save catch_up still compares
    // against the text the file actually holds.
    synced_ = text;
    return {};
}

Result<std::uint64_t> Schedule::add_evict_draft(WallInstant fires_at, OwnerId owner, float threshold) {
    if (!std::isfinite(threshold)) {
        return fail(EngineError::InvalidArgument("threshold must be a finite number"));
    }
    // next_id must stay above every id handed out; at u64 max it cannot.
    if (next_id_ == UINT64_MAX) {
        return fail(EngineError::CapacityExceeded("scheduled action ids are used up"));
    }
    // The id is consumed before save runs, so a failed save does not give it out again.
    const std::uint64_t id = next_id_++;
    entries_.push_back(ScheduledEntry{id, fires_at, ScheduledAction{owner, threshold}});
    if (auto r = save(); !r) return fail(r.error());
    return id;
}

Result<bool> Schedule::cancel(std::uint64_t id) {
    // erase_if removes every entry with this id and returns the count, which tells whether
    // anything changed.
    const auto removed = std::erase_if(entries_, [id](const ScheduledEntry& e) { return e.id == id; });
    if (removed == 0) return false;
    if (auto r = save(); !r) return fail(r.error());
    return true;
}

std::vector<ScheduledEntry> Schedule::list_sorted() const {
    // stable_sort keeps list order among equal times: entries at times 5, 3, 5 with ids 1, 2, 3
    // come out as 2, 1, 3.
    std::vector<ScheduledEntry> out = entries_;
    std::stable_sort(out.begin(), out.end(),
                     [](const ScheduledEntry& a, const ScheduledEntry& b) { return a.fires_at < b.fires_at; });
    return out;
}

std::vector<ScheduledEntry> Schedule::due(WallInstant now) const {
    std::vector<ScheduledEntry> out;
    for (const auto& e : entries_) {
        // The comparison is inclusive, and nothing is removed; the caller drops fired entries
        // afterwards, for example through remove_ids.
        if (e.fires_at <= now) out.push_back(e);
    }
    return out;
}

Result<void> Schedule::remove_ids(std::span<const std::uint64_t> ids) {
    // With nothing to match, the function returns before any write.
    if (ids.empty() || entries_.empty()) return {};
    const auto removed = std::erase_if(entries_, [ids](const ScheduledEntry& e) {
        // Each entry scans the whole id list, so the cost is entries times ids.
        return std::find(ids.begin(), ids.end(), e.id) != ids.end();
    });
    if (removed == 0) return {};
    // The file is written only when at least one entry was dropped, so ids that match nothing
    // leave it untouched.
    return save();
}

}  // namespace qmr
