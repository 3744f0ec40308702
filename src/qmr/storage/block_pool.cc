#include "qmr/storage/block_pool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qmr/core/fatal.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

std::unexpected<EngineError> io_error(const IoError& e) { return fail(EngineError::Io(e)); }

}  // namespace

const ScanKept* ScannedRecords::kept_of(std::uint32_t id) const {
    auto seg = segments_.find(id);
    if (seg == segments_.end()) return nullptr;
    last_ = &*seg;
    return &seg->second;
}

std::size_t ScannedRecords::key_count() const {
    std::size_t n = 0;
    for (const auto& [id, kept] : segments_) n += kept.key_count();
    return n;
}

Result<BlockPool> BlockPool::open(const std::string& dir, std::uint64_t segment_size, KeepKey keep) {
    if (auto r = io::create_dir_all(dir); !r) return io_error(r.error());
    auto files = list_segment_files(dir);
    if (!files) return io_error(files.error());
    BlockPool pool(dir, segment_size);
    if (files->empty()) {
        auto s = Segment::create(dir, 0);
        if (!s) return io_error(s.error());
        pool.scanned_to_[s->id()] = s->size();
        pool.segments_.push_back(std::move(*s));
        return pool;
    }
    for (std::size_t i = 0; i < files->size(); ++i) {
        auto seg = Segment::open_file((*files)[i].path, (*files)[i].id);
        if (!seg) return io_error(seg.error());
        auto scan = seg->scan_from(SEGMENT_HEADER_SIZE, keep);
        if (!scan) return io_error(scan.error());
        if (i == 0) {
            // Sealed segments are about equally full: room for as many
            // records in each one as in the first, so the index's array is
            // not copied as it grows. Only the part filled is ever touched.
            pool.index_.reserve(scan->entries.size() * files->size());
        }
        for (const SegmentEntry& e : scan->entries)
            pool.index_.insert_or_assign(e.cell_id, CellLocation{e.offset, seg->id()});
        if (!scan->kept.empty()) pool.scanned_.segments_.emplace(seg->id(), std::move(scan->kept));
        pool.scanned_to_[seg->id()] = scan->valid_end;
        seg->adopt_scan(*scan);
        if (i + 1 == files->size()) {
            // A crash right after rotation can leave the active segment
            // without its full header; appending to it would make the file
            // unreadable on the next open.
            if (auto r = seg->repair_short_header(); !r) return io_error(r.error());
        }
        pool.segments_.push_back(std::move(*seg));
    }
    return pool;
}

Result<void> BlockPool::refresh(KeepKey keep) {
    auto files = list_segment_files(dir_);
    if (!files) return io_error(files.error());
    return take_in(*files, 0, keep);
}

Result<BlockPool::NewCells> BlockPool::catch_up(const DirectoryLock& lock) {
    known_active_.reset();
    if (auto r = lock.list(listing_); !r) return io_error(r.error());
    if (listing_ != listed_) {
        listed_files_ = segment_files_among(dir_, listing_);
        listed_.swap(listing_);
    }
    if (auto r = take_in(listed_files_, segments_.empty() ? 0 : segments_.back().id()); !r) return fail(r.error());
    if (last_examined_ && !segments_.empty() && last_examined_->first == segments_.back().id())
        known_active_ = KnownActive{last_examined_->first, last_examined_->second, lock.ticket()};
    NewCells added;
    added.reserve(untaken_.size());
    for (CellId cell : untaken_) {
        // A cell another handle compacted away since is no longer indexed.
        if (const CellLocation* at = index_.find(cell)) added.emplace_back(cell, *at);
    }
    return added;
}

bool BlockPool::listed(std::string_view name) const {
    return std::find(listed_.begin(), listed_.end(), name) != listed_.end();
}

Result<void> BlockPool::take_in(const std::vector<SegmentFile>& files, std::uint32_t first_grown, KeepKey keep) {
    // A take-in that fails part way may have added a segment another handle
    // started without scanning the growth of those before it: until one
    // succeeds, each starts where the failed one did.
    if (unfinished_from_) first_grown = std::min(first_grown, *unfinished_from_);
    unfinished_from_ = first_grown;
    last_examined_.reset();
    bool added_segment = false;
    for (const SegmentFile& f : files) {
        if (find_segment(f.id)) continue;
        auto seg = Segment::open_file(f.path, f.id);
        if (!seg) return io_error(seg.error());
        // Keep ascending id order, so the active segment stays the largest.
        auto at = std::upper_bound(segments_.begin(), segments_.end(), f.id,
                                   [](std::uint32_t id, const Segment& s) { return id < s.id(); });
        segments_.insert(at, std::move(*seg));
        added_segment = true;
    }
    // Only the active segment keeps a descriptor for appends.
    if (added_segment) {
        for (std::size_t i = 0; i + 1 < segments_.size(); ++i) segments_[i].release_appender();
    }
    // Segments held but no longer listed were compacted away by another
    // handle, which first copied their live records to its active segment.
    std::vector<std::uint32_t> gone;
    for (const Segment& s : segments_) {
        const bool listed =
            std::any_of(files.begin(), files.end(), [&](const SegmentFile& f) { return f.id == s.id(); });
        if (!listed) gone.push_back(s.id());
    }
    auto is_gone = [&](std::uint32_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); };

    for (const SegmentFile& f : files) {
        if (f.id < first_grown) continue;
        Segment& seg = *find_segment(f.id);
        auto known = scanned_to_.find(seg.id());
        std::uint64_t start = known == scanned_to_.end() ? SEGMENT_HEADER_SIZE : known->second;
        // Records of an append this handle reported as failed are never
        // taken in: the cut its undo still owes comes first.
        if (auto r = seg.finish_undo(); !r) return io_error(r.error());
        auto at_path = io::stat_path(seg.path());
        if (!at_path) return io_error(at_path.error());
        last_examined_.emplace(seg.id(), *at_path);
        const std::uint64_t length = at_path->size;
        if (length < start) {
            // Not the file scanned before: nothing kept of that one holds.
            start = SEGMENT_HEADER_SIZE;
            scanned_.drop(seg.id());
        }
        if (known != scanned_to_.end() && length == start && seg.size() == length) continue;  // unchanged
        auto scan = seg.scan_from(start, keep);
        if (!scan) return io_error(scan.error());
        if (!scan->kept.empty()) scanned_.segments_[seg.id()].append(std::move(scan->kept));
        for (const SegmentEntry& e : scan->entries) {
            const CellLocation here{e.offset, seg.id()};
            auto [it, fresh] = index_.try_emplace(e.cell_id, here);
            if (fresh) {
                untaken_.push_back(e.cell_id);
            } else if (is_gone(it->segment_id)) {
                *it = here;
            }
        }
        scanned_to_[seg.id()] = std::max(scan->valid_end, start);
        if (scan->valid_end >= start) seg.adopt_tail_scan(*scan);
    }
    if (!gone.empty()) {
        index_.erase_if([&](CellId, const CellLocation& at) { return is_gone(at.segment_id); });
        std::erase_if(segments_, [&](const Segment& s) { return is_gone(s.id()); });
        for (std::uint32_t id : gone) {
            scanned_to_.erase(id);
            scanned_.drop(id);
        }
    }
    unfinished_from_.reset();
    return {};
}

void BlockPool::note_appended(const Segment& segment, std::uint64_t first_offset) {
    // Only when nothing lies between what was scanned and the new records:
    // records another handle appended first must still be found by a scan.
    auto it = scanned_to_.find(segment.id());
    if (it != scanned_to_.end() && it->second == first_offset) it->second = segment.size();
}

const io::FileStat* BlockPool::known_path_of(const Segment& active) const {
    if (!known_active_ || known_active_->segment_id != active.id()) return nullptr;
    // An append through this pool since changed the file's length.
    if (known_active_->at_path.size != active.size() || !known_active_->ticket.current()) return nullptr;
    return &known_active_->at_path;
}

Result<Segment*> BlockPool::active_segment() {
    if (segments_.empty()) return fail(EngineError::SegmentFull(dir_));
    return &segments_.back();
}

Result<void> BlockPool::rotate_if_full() {
    if (segments_.empty() || segments_.back().size() < segment_size_) return {};
    const std::uint32_t last = segments_.back().id();
    if (last == UINT32_MAX) return fail(EngineError::SegmentFull(dir_));  // ids never wrap
    auto s = Segment::create(dir_, last + 1);
    if (!s) return io_error(s.error());
    scanned_to_[s->id()] = s->size();
    segments_.back().release_appender();
    segments_.push_back(std::move(*s));
    return {};
}

Result<CellId> BlockPool::append_cell(const Cell& cell) {
    if (auto r = rotate_if_full(); !r) return fail(r.error());
    auto active = active_segment();
    if (!active) return fail(active.error());
    auto offset = (*active)->append(cell, known_path_of(**active));
    if (!offset) return io_error(offset.error());
    index_.insert_or_assign(cell.cell_id, CellLocation{*offset, (*active)->id()});
    note_appended(**active, *offset);
    return cell.cell_id;
}

Result<std::vector<CellId>> BlockPool::append_cells(std::span<const Cell> cells) {
    return append_views(cell_views(cells));
}

Result<std::vector<CellId>> BlockPool::append_views(std::span<const CellView> cells,
                                                    const WhileSyncing& while_syncing) {
    std::vector<CellId> ids;
    if (cells.empty()) return ids;
    if (auto r = rotate_if_full(); !r) return fail(r.error());
    auto active = active_segment();
    if (!active) return fail(active.error());
    // The index makes room for the new ids while the device writes too.
    const WhileSyncing and_make_room = [&] {
        CellId largest = 0;
        for (const CellView& c : cells) largest = std::max(largest, c.cell_id);
        if (largest < UINT64_MAX) index_.make_room(static_cast<std::size_t>(largest) + 1);
        if (while_syncing) while_syncing();
    };
    auto offsets = (*active)->append_views(cells, and_make_room, known_path_of(**active));
    if (!offsets) return io_error(offsets.error());
    ids.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        index_.insert_or_assign(cells[i].cell_id, CellLocation{(*offsets)[i], (*active)->id()});
        ids.push_back(cells[i].cell_id);
    }
    note_appended(**active, offsets->front());
    return ids;
}

const Segment* BlockPool::find_segment(std::uint32_t id) const {
    for (const Segment& s : segments_) {
        if (s.id() == id) return &s;
    }
    return nullptr;
}

Segment* BlockPool::find_segment(std::uint32_t id) {
    return const_cast<Segment*>(std::as_const(*this).find_segment(id));
}

Result<Cell> BlockPool::get_cell(CellId cell_id) const {
    const CellLocation* at = index_.find(cell_id);
    if (!at) return fail(EngineError::CellNotFound(cell_id));
    const Segment* seg = find_segment(at->segment_id);
    if (!seg) return fail(EngineError::CellNotFound(cell_id));
    auto cell = seg->read_record(at->offset);
    if (!cell) return io_error(cell.error());
    return std::move(*cell);
}

Result<Cell> CellReader::read(CellId cell_id, RecordParts parts) {
    const CellLocation* at = pool_.index_.find(cell_id);
    if (!at) return fail(EngineError::CellNotFound(cell_id));
    return read_at(cell_id, *at, parts);
}

Result<SegmentReader*> CellReader::reader_for(CellId cell_id, const CellLocation& location) {
    auto reader = readers_.find(location.segment_id);
    if (reader == readers_.end()) {
        const Segment* seg = pool_.find_segment(location.segment_id);
        if (!seg) return fail(EngineError::CellNotFound(cell_id));
        auto opened = SegmentReader::open(*seg);
        if (!opened) return io_error(opened.error());
        reader = readers_.emplace(seg->id(), std::move(*opened)).first;
    }
    return &reader->second;
}

Result<Cell> CellReader::read_at(CellId cell_id, const CellLocation& location, RecordParts parts) {
    auto reader = reader_for(cell_id, location);
    if (!reader) return fail(reader.error());
    auto cell = (*reader)->read(location.offset, parts);
    if (!cell) return io_error(cell.error());
    return std::move(*cell);
}

Result<void> CellReader::read_head_at(CellId cell_id, const CellLocation& location, CellHead& out,
                                      ScannedRecords::KeptKey* kept_key) {
    if (kept_key) *kept_key = {nullptr, 0};
    if (scanned_) {
        std::size_t i = 0;
        if (const ScanKept* seg = scanned_->locate(location, i)) {
            // The result type is built only for the error.
            if (!seg->head_into(i, out)) return io_error(seg->head(i, cell_id).error());
            if (kept_key && seg->has_key(i)) *kept_key = {seg, seg->key_number(i)};
            return {};
        }
    }
    auto reader = reader_for(cell_id, location);
    if (!reader) return fail(reader.error());
    auto head = (*reader)->read_head(location.offset);
    if (!head) return io_error(head.error());
    out = *head;
    return {};
}

Result<void> CellReader::read_key_at(CellId cell_id, const CellLocation& location, std::vector<float>& out) {
    if (scanned_) {
        if (auto kept = scanned_->find(location); kept && kept->segment->has_key(kept->index)) {
            // The head's errors come first, as in a read of the file.
            if (auto head = kept->segment->head(kept->index, cell_id); !head) return io_error(head.error());
            kept->segment->key(kept->index, out);
            return {};
        }
    }
    auto reader = reader_for(cell_id, location);
    if (!reader) return fail(reader.error());
    if (auto r = (*reader)->read_key(location.offset, out); !r) return io_error(r.error());
    return {};
}

std::uint64_t BlockPool::total_bytes() const {
    std::uint64_t sum = 0;
    for (const Segment& s : segments_) sum += s.size();
    return sum;
}

Result<CompactionReport> BlockPool::compact_segments(const std::unordered_set<CellId>& live) {
    CompactionReport report;
    if (segments_.size() <= 1) return report;
    // The segments sealed at the start; the active one and any started while
    // moving are never candidates.
    std::vector<std::uint32_t> sealed;
    for (std::size_t i = 0; i + 1 < segments_.size(); ++i) sealed.push_back(segments_[i].id());

    for (std::uint32_t id : sealed) {
        auto pos = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return s.id() == id; });
        if (pos == segments_.end()) continue;
        auto scan = pos->scan();
        if (!scan) return io_error(scan.error());
        if (scan->entries.empty()) continue;  // header only: never compacted
        std::uint64_t n_live = 0;
        for (const SegmentEntry& e : scan->entries) n_live += live.contains(e.cell_id) ? 1 : 0;
        if (static_cast<double>(n_live) / static_cast<double>(scan->entries.size()) >= 0.5) continue;
        if (auto r = compact_one(static_cast<std::size_t>(pos - segments_.begin()), *scan, live, report); !r)
            return fail(r.error());
    }
    return report;
}

Result<void> BlockPool::compact_one(std::size_t position, const SegmentScan& scan,
                                    const std::unordered_set<CellId>& live, CompactionReport& report) {
    fatal_check(position + 1 < segments_.size(), "compaction selected the active segment");
    const std::uint32_t id = segments_[position].id();
    const std::string path = segments_[position].path();

    // Only this segment's live cells are held in memory.
    std::vector<Cell> moving;
    for (const SegmentEntry& e : scan.entries) {
        if (!live.contains(e.cell_id)) continue;
        auto cell = segments_[position].read_record(e.offset);
        if (!cell) return io_error(cell.error());
        moving.push_back(std::move(*cell));
    }
    auto length = io::file_size(path);
    const std::uint64_t reclaimed = length ? *length : 0;

    if (!moving.empty()) {
        if (auto r = rotate_if_full(); !r) return fail(r.error());
        Segment& active = segments_.back();
        auto offsets = active.append_batch(moving);
        if (!offsets) return io_error(offsets.error());
        for (std::size_t i = 0; i < moving.size(); ++i)
            index_[moving[i].cell_id] = CellLocation{(*offsets)[i], active.id()};
        note_appended(active, offsets->front());
    }
    // The moved cells are durable in the active segment; the old file can go.
    // Until it is gone the segment and its remaining entries stay as they
    // are, so a failed deletion leaves a consistent pool.
    if (auto r = io::remove_file(path); !r && r.error().os_errno() != ENOENT) return io_error(r.error());
    index_.erase_if([&](CellId, const CellLocation& at) { return at.segment_id == id; });
    auto pos = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return s.id() == id; });
    segments_.erase(pos);
    scanned_to_.erase(id);
    report.segments_compacted += 1;
    report.cells_moved += moving.size();
    report.bytes_reclaimed += reclaimed;
    return {};
}

}  // namespace qmr
