// The block pool: the segment files of one engine directory, the cell index
// (cell id -> newest record) and compaction of sealed segments.
//
// Segments are kept in ascending id order; the last is the active one and
// receives every append, the others are sealed. The index lives in memory
// only and is rebuilt from the files on open. Callers serialise all calls
// (the engine holds its mutex around them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmr/core/cell.h"
#include "qmr/core/engine_error.h"
#include "qmr/core/id_map.h"
#include "qmr/storage/directory_lock.h"
#include "qmr/storage/segment.h"

namespace qmr {

struct CellLocation {
    std::uint64_t offset = 0;  // of the record's length field
    std::uint32_t segment_id = 0;

    bool operator==(const CellLocation&) const = default;
};

struct CompactionReport {
    std::uint64_t segments_compacted = 0;
    std::uint64_t cells_moved = 0;
    std::uint64_t bytes_reclaimed = 0;

    bool operator==(const CompactionReport&) const = default;
};

// What the scans of a pool kept of the records they found (see
// BlockPool::open), for the pass over the cells that follows them.
class ScannedRecords {
public:
    // The kept record at `at`, or none when no scan kept one there. Not
    // for use by several threads at once (see ScanKept::find).
    struct Found {
        const ScanKept* segment;
        std::size_t index;
    };
    std::optional<Found> find(const CellLocation& at) const {
        std::size_t index = 0;
        const ScanKept* kept = locate(at, index);
        if (!kept) return std::nullopt;
        return Found{kept, index};
    }
    // find, giving the segment's kept records (null for none) and setting
    // `index`: for a pass over every record, which passes no optional
    // through memory.
    const ScanKept* locate(const CellLocation& at, std::size_t& index) const {
        // A pass meets the segments one after another: most often the one
        // the last find looked in.
        const ScanKept* kept = last_ && last_->first == at.segment_id ? &last_->second : kept_of(at.segment_id);
        if (!kept) return nullptr;
        index = kept->index_of(at.offset);
        return index == ScanKept::kNotFound ? nullptr : kept;
    }
    bool empty() const { return segments_.empty(); }
    // How many keys the scans kept.
    std::size_t key_count() const;
    // A key the scans kept: number `key` of `segment`'s (ScanKept::decode_key).
    struct KeptKey {
        const ScanKept* segment = nullptr;
        std::size_t key = 0;
    };
    // Drops the kept heads, once the pass over them is done: find finds
    // nothing afterwards; the keys stay.
    void drop_heads() {
        for (auto& [id, kept] : segments_) kept.drop_heads();
    }

    ScannedRecords() = default;
    ScannedRecords(ScannedRecords&& o) noexcept
        : segments_(std::move(o.segments_)), last_(std::exchange(o.last_, nullptr)) {}
    ScannedRecords& operator=(ScannedRecords&& o) noexcept {
        segments_ = std::move(o.segments_);
        last_ = std::exchange(o.last_, nullptr);
        return *this;
    }

private:
    friend class BlockPool;
    // What was kept of segment `id` (null for nothing), which becomes the
    // segment the last find looked in.
    const ScanKept* kept_of(std::uint32_t id) const;
    // Drops what was kept of segment `id`.
    void drop(std::uint32_t id) {
        if (last_ && last_->first == id) last_ = nullptr;
        segments_.erase(id);
    }
    std::map<std::uint32_t, ScanKept> segments_;
    // The segment the last find looked in (a pass meets one after another).
    mutable const std::pair<const std::uint32_t, ScanKept>* last_ = nullptr;
};

class BlockPool {
public:
    // Creates dir when missing, scans every segment into the index (a later
    // record of a cell wins) and creates segment 0 when there is none. With
    // `keep` set, the scans keep what they find (see take_scanned).
    static Result<BlockPool> open(const std::string& dir, std::uint64_t segment_size, KeepKey keep = nullptr);

    // Picks up segments and cells written through another handle. Records
    // are only ever added behind the end of those already taken in, so each
    // segment is scanned from there (from its start when the file is now
    // shorter). Entries already in the index keep pointing where they did,
    // unless another handle compacted their segment away: then they follow
    // the cell's moved record, and the cells it did not move (dead ones)
    // leave the index with the segment. `keep` as for open.
    Result<void> refresh(KeepKey keep = nullptr);

    // Hands over what the scans asked to keep have kept since the last
    // call: the fixed fields of every record they found and the keys their
    // KeepKey selected, of the segment files as the pool now knows them (a
    // file found replaced or gone takes what was kept of it along).
    ScannedRecords take_scanned() { return std::exchange(scanned_, {}); }

    // Cells taken into the index for the first time, with where their
    // records lie.
    using NewCells = std::vector<std::pair<CellId, CellLocation>>;
    // refresh for a handle whose every write, and every write of the other
    // handles, happens under the directory lock (`lock`, which the caller
    // holds and whose descriptor lists the directory):
    // only segments from the last one it knew onwards can have grown since
    // it last looked, so the older ones are not examined. Afterwards appends
    // go to the true active segment at its true end, and a rotation never
    // meets a segment another handle started.
    //
    // Returns every cell a refresh or catch-up took into the index since the
    // caller last called new_cells_taken (those still indexed, where their
    // records lie now): a caller whose intake of them failed part way (or a
    // refresh or catch-up that failed after taking in some of them) meets
    // them again, so none of their ids goes unnoticed.
    Result<NewCells> catch_up(const DirectoryLock& lock);
    // The caller has taken in every cell catch_up would return now.
    void new_cells_taken() { untaken_.clear(); }
    // Whether the directory listing the last catch_up read names `name`.
    bool listed(std::string_view name) const;

    // Appends one cell (one data sync) and points its index entry at it.
    Result<CellId> append_cell(const Cell& cell);
    // Appends the cells in one batch with one data sync; ids in input order.
    // On failure no cell of the batch is indexed.
    Result<std::vector<CellId>> append_cells(std::span<const Cell> cells);
    // append_cells over views of the cells, running `while_syncing` (when
    // set) once the records are written, before the sync.
    Result<std::vector<CellId>> append_views(std::span<const CellView> cells, const WhileSyncing& while_syncing = {});

    // The newest stored record of the cell; CellNotFound when unknown.
    Result<Cell> get_cell(CellId cell_id) const;

    // Rewrites sealed segments in which fewer than half the records belong to
    // `live`: their live cells move to the active segment, the rest is dropped
    // with the file. One segment is moved at a time.
    Result<CompactionReport> compact_segments(const std::unordered_set<CellId>& live);

    // The segment that receives appends; SegmentFull when there is none.
    Result<Segment*> active_segment();
    // Starts a new segment when the active one has reached segment_size.
    Result<void> rotate_if_full();

    const std::string& dir() const { return dir_; }
    std::uint64_t segment_size() const { return segment_size_; }
    // Every known cell and where its newest record lies, ascending by id.
    const IdMap<CellLocation>& index() const { return index_; }
    const std::vector<Segment>& segments() const { return segments_; }
    std::size_t cell_count() const { return index_.size(); }
    std::size_t segment_count() const { return segments_.size(); }
    // Bytes the segment files occupy, headers included.
    std::uint64_t total_bytes() const;

private:
    friend class CellReader;
    BlockPool(std::string dir, std::uint64_t segment_size) : dir_(std::move(dir)), segment_size_(segment_size) {}
    const Segment* find_segment(std::uint32_t id) const;
    Segment* find_segment(std::uint32_t id);
    // The work of refresh and catch_up over the directory's segment files:
    // those from the one with id `first_grown` onwards are scanned past what
    // was taken in; the cells met for the first time join untaken_. `keep`
    // as for open.
    Result<void> take_in(const std::vector<SegmentFile>& files, std::uint32_t first_grown, KeepKey keep = nullptr);
    // Moves the live records of one sealed segment and drops the segment.
    Result<void> compact_one(std::size_t position, const SegmentScan& scan, const std::unordered_set<CellId>& live,
                             CompactionReport& report);

    std::string dir_;
    std::uint64_t segment_size_;
    // Moves the scanned end over records this pool appended at first_offset.
    void note_appended(const Segment& segment, std::uint64_t first_offset);

    std::vector<Segment> segments_;
    IdMap<CellLocation> index_;
    // Per segment id: the end of the records already taken into the index.
    std::map<std::uint32_t, std::uint64_t> scanned_to_;
    // Cells refresh and catch_up took into the index since new_cells_taken.
    std::vector<CellId> untaken_;
    // The first segment id a take-in that failed was to examine.
    std::optional<std::uint32_t> unfinished_from_;
    // What stat reported for the path of the last segment the last take-in
    // examined.
    std::optional<std::pair<std::uint32_t, io::FileStat>> last_examined_;
    // The active segment's path as the last catch-up found it, under the
    // directory lock hold `ticket` names: while that hold lasts and nothing
    // was appended to the segment since, no other handle can have changed
    // the file, so an append trusts it rather than take a stat again.
    struct KnownActive {
        std::uint32_t segment_id;
        io::FileStat at_path;
        DirectoryLock::Ticket ticket;
    };
    std::optional<KnownActive> known_active_;
    // known_active_'s stat when it still holds for `active`, else null.
    const io::FileStat* known_path_of(const Segment& active) const;
    // The names catch_up last listed and the segment files among them,
    // which stay the same while the directory names the same entries (the
    // common case: a write lists the directory and finds nothing new), and
    // the strings the next listing is read into.
    std::vector<std::string> listed_;
    std::vector<SegmentFile> listed_files_;
    std::vector<std::string> listing_;
    ScannedRecords scanned_;
};

// Reads many cells of one pool, keeping one open file and read window per
// segment: a pass over cells in ascending id order (which is file order
// unless compaction moved them) reads each file front to back once. Only the
// parts asked for are decoded. Each read gives what get_cell gives for the
// cell, without the vectors left out. The pool must not change while a
// reader is in use.
class CellReader {
public:
    // `scanned`, when given, is what the pool's scans kept (take_scanned),
    // of the pool as it is now: read_head_at and read_key_at take a record
    // from there when it holds it, else from the file.
    explicit CellReader(const BlockPool& pool, const ScannedRecords* scanned = nullptr)
        : pool_(pool), scanned_(scanned) {}

    Result<Cell> read(CellId cell_id, RecordParts parts);
    // read for a location taken from the pool's index.
    Result<Cell> read_at(CellId cell_id, const CellLocation& location, RecordParts parts);
    // The fixed fields read_at gives, into `out`, with its errors (`out` is
    // unspecified after one). With `kept_key` set, it is pointed at the
    // record's key where the scans kept it, so that the key is decoded from
    // there without a second lookup (its read would find that key), and
    // cleared (null segment) where they did not.
    Result<void> read_head_at(CellId cell_id, const CellLocation& location, CellHead& out,
                              ScannedRecords::KeptKey* kept_key = nullptr);
    // The key read_at gives, decoded into `out`, with its errors.
    Result<void> read_key_at(CellId cell_id, const CellLocation& location, std::vector<float>& out);

private:
    // The reader of the location's segment.
    Result<SegmentReader*> reader_for(CellId cell_id, const CellLocation& location);

    const BlockPool& pool_;
    const ScannedRecords* scanned_;
    std::map<std::uint32_t, SegmentReader> readers_;
};

}  // namespace qmr
