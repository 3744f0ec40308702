// Scheduled actions: a short list of actions due at wall-clock times, kept
// durable as scheduled_actions.json in the engine directory. The list in
// memory is authoritative; the file follows it after every successful save.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/core/ids.h"

namespace qmr {

// A wall-clock instant: whole seconds since the Unix epoch and nanoseconds.
struct WallInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    // Nanoseconds since the epoch; instants before it give 0, and the count
    // beyond the latest instant saturates at it (never earlier than named).
    unsigned __int128 unix_nanos() const;
    static WallInstant from_unix_nanos(unsigned __int128 nanos);

    auto operator<=>(const WallInstant&) const = default;
};

// EvictDraft, the one kind of action: evict the owner's Draft packs whose
// importance is below the threshold.
struct ScheduledAction {
    OwnerId owner = 0;
    float threshold = 0.0f;

    bool operator==(const ScheduledAction&) const = default;
};

struct ScheduledEntry {
    std::uint64_t id = 0;
    WallInstant fires_at;
    ScheduledAction action;

    bool operator==(const ScheduledEntry&) const = default;
};

class Schedule {
public:
    static constexpr const char* kFileName = "scheduled_actions.json";

    // An absent or unreachable file gives an empty schedule with next id 1
    // (nothing is created). An unreadable file is an Io error; a text that
    // is not a valid schedule is a SnapshotIntegrity error.
    static Result<Schedule> load(const std::string& dir);

    // Writes the whole schedule to a temporary file, syncs it and renames it
    // over the file.
    Result<void> save();

    // Takes in what another engine on the directory saved since this
    // schedule last read or wrote the file: when the file no longer holds
    // that text, its entries replace these and the next id is the larger of
    // the two. Run under the directory lock before a change.
    Result<void> catch_up();

    // Appends an EvictDraft entry with the next id and saves. A threshold
    // that is not finite is refused (InvalidArgument) before anything
    // changes; when the ids are used up the add is refused
    // (CapacityExceeded). A failed save keeps the entry and its id used.
    Result<std::uint64_t> add_evict_draft(WallInstant fires_at, OwnerId owner, float threshold);

    // Drops the entry with this id; saves and returns true when one was
    // dropped, returns false without writing otherwise.
    Result<bool> cancel(std::uint64_t id);

    // Copies sorted by fire time, entries with equal times in list order.
    std::vector<ScheduledEntry> list_sorted() const;

    // Copies of the entries whose fire time is at or before `now`, in list
    // order.
    std::vector<ScheduledEntry> due(WallInstant now) const;

    // Drops the entries with these ids; saves only when one was dropped.
    Result<void> remove_ids(std::span<const std::uint64_t> ids);

    const std::vector<ScheduledEntry>& entries() const { return entries_; }
    std::uint64_t next_id() const { return next_id_; }
    const std::string& path() const { return path_; }

    // The file's text for this schedule, byte for byte.
    std::string serialize() const;
    // Parses a file's text; the error is the reader's description of the
    // fault.
    static std::expected<Schedule, std::string> parse(std::string_view text, std::string path);

private:
    // load for the file at `path`.
    static Result<Schedule> read(const std::string& path);

    std::string path_;
    std::vector<ScheduledEntry> entries_;
    std::uint64_t next_id_ = 1;
    // The file's text as last read or written here; empty for no file.
    std::string synced_;
};

}  // namespace qmr
