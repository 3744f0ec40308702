// Engines sharing one directory: the directory lock every writing operation
// holds, and the catch-up that runs first under it.
//
// Ids are handed out from counters in memory, and appends go to the end of
// the file as this engine last saw it. With another engine writing to the
// same directory both go stale: the lock keeps two writers from
// interleaving, and the catch-up brings the counters and the file ends up to
// date before any id is taken. It costs a listing of the directory and a
// look at the lengths of the trace log, the active segment and the deletion
// log (once there is one) when nothing changed; what another engine appended
// is read once (record heads, deleted ids).
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qmr/engine/engine.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

// Raises an id counter past `id`, as a refresh does. An id at the top of the
// range cannot be passed and leaves the counter to its own limit.
void raise_past(std::uint64_t& counter, std::uint64_t id) {
    if (id != std::numeric_limits<std::uint64_t>::max()) counter = std::max(counter, id + 1);
}

// What another engine appended to a log of fixed-size records: the whole
// records past the `seen` bytes (all of them when the log is now shorter,
// so not the file seen), and the log's length now (0 when there is no log;
// `absent` tells that the directory is known to hold none). Nothing is read
// when the length is unchanged.
struct Appended {
    std::vector<std::uint8_t> records;
    std::uint64_t size = 0;
};

IoResult<Appended> read_appended(const std::string& path, std::uint64_t seen, std::uint64_t record,
                                 bool absent = false) {
    Appended out;
    if (!absent) {
        auto size = io::file_size_or_zero(path);
        if (!size) return io_fail(size.error());
        out.size = *size;
    }
    const std::uint64_t size = out.size;
    if (size == seen) return out;
    const std::uint64_t from = size < seen ? 0 : seen / record * record;
    const std::uint64_t to = size / record * record;
    if (to > from) {
        auto f = io::File::open(path, io::OpenMode::Read);
        if (!f) return io_fail(f.error());
        out.records.resize(static_cast<std::size_t>(to - from));
        if (auto r = f->read_exact_at(out.records.data(), out.records.size(), from); !r) return io_fail(r.error());
    }
    return out;
}

}  // namespace

void Engine::note_if_pending(PackId id) {
    if (write_buffer_ && write_buffer_->is_pending(id)) write_buffer_->taken_elsewhere.insert(id);
}

Result<DirectoryLock::Hold> Engine::lock_directory() {
    auto hold = dir_lock_.acquire();
    if (!hold) return fail(EngineError::Io(hold.error()));
    if (hold->outermost()) {
        if (auto r = catch_up(); !r) return fail(r.error());
    }
    return std::move(*hold);
}

Result<void> Engine::catch_up() {
    if (auto r = finish_log_cuts(); !r) return r;
    if (auto r = catch_up_trace_edges(); !r) return r;
    if (auto r = catch_up_cells(); !r) return r;
    // After the cells: a pack another engine stored and deleted since the
    // last look leaves the packs not yet registered.
    return catch_up_deletions();
}

Result<void> Engine::finish_log_cuts() {
    for (IoResult<void> cut : {deletion_log_.finish_cut(), trace_wal_.finish_cut(), text_store_.finish_cut(),
                               synaptic_store_.finish_cut()}) {
        if (!cut) return fail(EngineError::Io(cut.error()));
    }
    return {};
}

Result<void> Engine::catch_up_cells() {
    auto added = block_pool_.catch_up(dir_lock_);
    if (!added) return fail(added.error());
    if (added->empty()) return {};
    // The cells stay unregistered (the next refresh registers them); only
    // the ids they took and the packs they belong to are noted. Until that
    // is done for all of them, the pool hands them out again.
    CellReader reader(block_pool_);
    for (const auto& [cell_id, location] : *added) {
        raise_past(next_cell_id_, cell_id);
        auto head = reader.read_at(cell_id, location, RecordParts::head_only());
        if (!head) return fail(head.error());
        if (head->pack_id != 0) {
            raise_past(next_pack_id_, head->pack_id);
            note_if_pending(head->pack_id);
            note_unregistered(cell_id, *head);
        }
    }
    block_pool_.new_cells_taken();
    return {};
}

void Engine::note_unregistered(CellId cell_id, const Cell& head) {
    if (pack_directory_.cells_of(head.pack_id)) return;
    // The pack's lowest cell gives its row, as it gives the listing's.
    const auto [it, added] = unregistered_packs_.try_emplace(head.pack_id);
    if (head.layer == KEY_CELL_LAYER) ++it->second.key_cells;
    if (!added && it->second.first_cell <= cell_id) return;
    const GovernanceEntry entry = registered_entry(head.importance, head.tier);
    it->second.first_cell = cell_id;
    it->second.row = PackSummary{head.pack_id, head.owner, entry.tier, entry.importance};
}

Result<void> Engine::catch_up_deletions() {
    // Deleted pack ids are 8-byte records. There is no log until the first
    // deletion: the listing the catch-up of the cells has just read tells
    // so without a look-up of the missing file on every write.
    const bool absent = !block_pool_.listed(DeletionLog::kFileName);
    auto appended = read_appended(deletion_log_.path(), deletions_seen_, 8, absent);
    if (!appended) return fail(EngineError::Io(appended.error()));
    const std::vector<std::uint8_t>& ids = appended->records;
    for (std::size_t pos = 0; pos < ids.size(); pos += 8) {
        const PackId id = io::get_u64(ids.data() + pos);
        raise_past(next_pack_id_, id);
        note_if_pending(id);
        // Gone from memory too, as this engine's own deletion does: deleting
        // or counting it again would report a deletion that did not happen.
        forget_pack(id);
    }
    deletions_seen_ = appended->size;
    return {};
}

Result<void> Engine::catch_up_trace_edges() {
    // Only records of the one kind ever written count: what a replay makes
    // of anything else is the refresh's to report.
    constexpr std::uint64_t kRecord = TraceWal::kRecordSize;
    auto appended = read_appended(trace_wal_.path(), trace_edges_seen_, kRecord);
    if (!appended) return fail(EngineError::Io(appended.error()));
    const std::vector<std::uint8_t>& records = appended->records;
    for (std::size_t pos = 0; pos < records.size(); pos += kRecord) {
        if (records[pos] == TraceWal::kOpAddEdge) raise_past(next_cell_id_, io::get_u64(records.data() + pos + 1));
    }
    trace_edges_seen_ = appended->size;
    return {};
}

Result<void> Engine::store_adapter(const SynapsisEntry& entry) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = synaptic_store_.append(entry); !r) return fail(EngineError::Io(r.error()));
    return {};
}

}  // namespace qmr
