// Segment files: append-only files of length-prefixed cell records.
//
// A file starts with the magic "QMRS" and a u32 format version, followed by
// records back to back. Each record is a u32 length L and L bytes: the fixed
// fields of the cell (87 bytes), then the key's scales and nibbles, the
// value's scales and nibbles, and the extra values as plain f32. Keys and
// values are 4-bit quantized (quantization.h).
//
// Every append is durable (fdatasync) before it returns. A crash can leave a
// torn record at the end (torn_tail.h); scans stop before it, and the first
// append through a Segment cuts the file back to its last complete record, so
// new records never follow garbage and recorded offsets always match the
// file. A damaged record elsewhere fails the scan, and with it every append,
// so the records after it are never cut.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmr/core/cell.h"
#include "qmr/core/io_error.h"
#include "qmr/core/page_array.h"
#include "qmr/storage/file.h"

namespace qmr {

inline constexpr char SEGMENT_MAGIC[4] = {'Q', 'M', 'R', 'S'};
inline constexpr std::uint32_t SEGMENT_FORMAT_VERSION = 1;
inline constexpr std::uint64_t SEGMENT_HEADER_SIZE = 8;
// Bytes of a record after its length field, before the variable arrays.
inline constexpr std::uint32_t RECORD_FIXED_SIZE = 87;

// "segment_" + id zero-padded to six digits + ".qmr".
std::string segment_file_name(std::uint32_t id);
// The id of a segment file name: "segment_", an optional "+", decimal digits
// fitting a u32, ".qmr". Anything else is not a segment file.
std::optional<std::uint32_t> parse_segment_file_name(std::string_view name);

struct SegmentFile {
    std::uint32_t id;
    std::string path;
};

// The segment files of dir, one per id, ascending by id. Several names can
// give one id ("segment_1.qmr", "segment_000001.qmr"); the canonical name is
// taken when it exists, else the smallest of the others.
IoResult<std::vector<SegmentFile>> list_segment_files(const std::string& dir);
// list_segment_files given the names of dir's entries.
std::vector<SegmentFile> segment_files_among(const std::string& dir, std::span<const std::string> names);
// Just their ids, ascending and distinct.
IoResult<std::vector<std::uint32_t>> list_segment_ids(const std::string& dir);

// One complete record found by a scan.
struct SegmentEntry {
    CellId cell_id;
    std::uint64_t offset;  // of the record's length field

    bool operator==(const SegmentEntry&) const = default;
};

// Decides from a record's layer and pack id whether a scan keeps its key.
using KeepKey = bool (*)(std::uint16_t layer, PackId pack_id);

// The fixed fields a pass over the cell index reads of every record.
struct CellHead {
    OwnerId owner = 0;
    PackId pack_id = 0;
    float importance = 0.0f;
    std::uint16_t layer = 0;
    Tier tier = Tier::Draft;

    bool operator==(const CellHead&) const = default;
};

// What a scan keeps, when asked, of the records it finds, so that a pass
// over them right after the scan reads no file again: the fixed fields of
// every record, and the encoded key of those a KeepKey selects. Decoding
// them gives exactly what a read of the record at the same offset gives.
class ScanKept {
public:
    // The record found at `offset`, as an index into the kept records, or
    // none when the scan found no record there. Not for use by several
    // threads at once (it moves a hint).
    std::optional<std::size_t> find(std::uint64_t offset) const {
        const std::size_t i = index_of(offset);
        if (i == kNotFound) return std::nullopt;
        return i;
    }
    // find, giving kNotFound for none: for a pass over every record, which
    // passes no optional through memory.
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
    std::size_t index_of(std::uint64_t offset) const {
        // Most often the record right after the last one found.
        if (hint_ + 1 < heads_.size() && heads_[hint_ + 1].offset == offset) return ++hint_;
        return search(offset);
    }
    // The fixed fields of kept record i, the record of cell `cell_id`; a
    // tier byte this system never wrote fails as a read of the record does.
    IoResult<CellHead> head(std::size_t i, CellId cell_id) const;
    // head without the result type, for a pass over every record: false,
    // `out` unspecified, where head fails.
    bool head_into(std::size_t i, CellHead& out) const;
    // Whether the key of kept record i is kept.
    bool has_key(std::size_t i) const { return heads_[i].key != kNoKey; }
    // The key of kept record i (has_key), decoded into `out`.
    void key(std::size_t i, std::vector<float>& out) const { decode_key(heads_[i].key, out); }
    // The number, among the kept keys, of the key of kept record i (has_key).
    std::size_t key_number(std::size_t i) const { return heads_[i].key; }
    // Kept key number k, decoded into `out`.
    void decode_key(std::size_t k, std::vector<float>& out) const;
    // Drops the kept heads, for a pass that has read them and needs only the
    // keys now: find finds no record afterwards.
    void drop_heads() { heads_ = {}; }

    std::size_t size() const { return heads_.size(); }
    bool empty() const { return heads_.empty(); }
    // How many of the kept records have their key kept.
    std::size_t key_count() const { return keys_.size(); }
    // Appends what a later scan of the same file, from where this one
    // ended, kept.
    void append(ScanKept&& later);

private:
    friend class Segment;
    // find past the record after the last one found.
    std::size_t search(std::uint64_t offset) const;
    // Keeps the record at `offset` from its head (its length field and fixed
    // part); with_key when its key follows through add_key.
    void add_head(std::uint64_t offset, const std::uint8_t* head, bool with_key);
    // Keeps a key of `len` values from its encoded bytes (scales, then
    // nibbles; null for an empty key).
    void add_key(std::uint32_t len, const std::uint8_t* encoded);

    static constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
    struct Head {
        std::uint64_t offset;  // of the record's length field
        OwnerId owner;
        PackId pack_id;
        float importance;
        std::uint32_t key;  // index into keys_, or kNoKey
        std::uint16_t layer;
        std::uint8_t tier;  // the byte as stored
    };
    struct Key {
        std::uint64_t scales_at;  // into scales_
        std::uint64_t packed_at;  // into packed_
        std::uint32_t len;
    };
    // Kept only until the pass that follows the scan is done, in pages of
    // their own (see PageArray).
    PageArray<Head> heads_;  // in file order
    PageArray<Key> keys_;
    PageArray<float> scales_;
    PageArray<std::uint8_t> packed_;
    // Where the last find succeeded: a pass in file order finds each record
    // at or just after it.
    mutable std::size_t hint_ = 0;
};

struct SegmentScan {
    // In file order; in pages of their own (see PageArray), since a scan of
    // a large file finds many and they are dropped once taken in.
    PageArray<SegmentEntry> entries;
    std::uint64_t file_length = 0;
    // End of the last complete record (the header's end when there is none);
    // what follows it up to file_length is a torn tail. 0 for a file shorter
    // than the header.
    std::uint64_t valid_end = 0;
    // The records of entries, when the scan was asked to keep them.
    ScanKept kept;
};

// Bytes a record of these lengths takes after its length field.
std::uint64_t record_payload_size(std::uint64_t key_len, std::uint64_t value_len, std::uint64_t extra_len);

// Which vectors a read decodes; the fixed fields are always read. Vectors
// left out stay empty in the returned Cell and their bytes are skipped.
struct RecordParts {
    bool key = true;
    bool value = true;
    bool extra = true;

    static constexpr RecordParts all() { return {}; }
    static constexpr RecordParts head_only() { return {false, false, false}; }
    static constexpr RecordParts key_only() { return {true, false, false}; }
    static constexpr RecordParts value_only() { return {false, true, false}; }
};

// Work an append runs once its records are written and on their way to the
// device, before it waits for them to be durable, so that the caller's work
// overlaps the device's. It runs only when every write went through, and
// must not count on the append succeeding.
using WhileSyncing = std::function<void()>;

class Segment {
public:
    // Creates dir/segment_{:06}.qmr with its header. The file must not exist
    // yet: an existing file is never truncated.
    static IoResult<Segment> create(const std::string& dir, std::uint32_t id);
    // Opens the existing file of segment `id` in dir (under any of its names).
    static IoResult<Segment> open(const std::string& dir, std::uint32_t id);
    // Opens the existing file at `path` as segment `id`.
    static IoResult<Segment> open_file(const std::string& path, std::uint32_t id);

    std::uint32_t id() const { return id_; }
    const std::string& path() const { return path_; }
    // The bytes the file holds as far as this handle knows, header included.
    std::uint64_t size() const { return size_; }

    // Every complete record in file order. A file shorter than the header
    // scans empty; a wrong magic fails with "invalid segment magic in {path}".
    // The walk stops quietly at a torn tail; a damaged record fails it with
    // "damaged record at offset {} in {path}: {why}".
    IoResult<SegmentScan> scan() const { return scan_from(SEGMENT_HEADER_SIZE); }
    // scan starting at `start`, the end of records a caller has already
    // taken in (never before the header); the magic is still checked. With
    // `keep` set, the scan also keeps the records it finds (ScanKept), with
    // the keys `keep` selects.
    IoResult<SegmentScan> scan_from(std::uint64_t start, KeepKey keep = nullptr) const;
    // Lets the next append trust a scan taken by the caller instead of
    // scanning again (ignored when the file has changed since).
    void adopt_scan(const SegmentScan& s);
    // Takes a scan from offset `start` of the file (taken by the caller,
    // who knows the records before `start` are whole) as what the file now
    // holds, so the next append goes to its true end without scanning again.
    void adopt_tail_scan(const SegmentScan& s) {
        size_ = s.file_length;
        valid_end_ = s.valid_end;
    }
    // Gives a file shorter than its header (a crash right after creation) its
    // header again.
    IoResult<void> repair_short_header();

    // Appends one record and syncs; returns its offset. On failure nothing of
    // it stays in the file and size() is unchanged.
    //
    // An append checks that the path still names the file its kept
    // descriptor writes to. `path_now`, when given, is what stat reports for
    // the path now, taken by a caller who knows that nothing changed the
    // file since (it held a lock every writer takes, and appended nothing
    // through this handle): the append then takes no stat of its own.
    IoResult<std::uint64_t> append(const Cell& cell, const io::FileStat* path_now = nullptr);
    // Appends the records in order with one sync; returns their offsets. An
    // empty batch touches nothing. On failure no record of the batch stays.
    IoResult<std::vector<std::uint64_t>> append_batch(std::span<const Cell> cells);
    // append_batch over views of the cells, running `while_syncing` (when
    // set) before the sync, once every record is encoded: the cells' vectors
    // are not read after it starts, so it may release them. `path_now` as
    // for append.
    IoResult<std::vector<std::uint64_t>> append_views(std::span<const CellView> cells,
                                                      const WhileSyncing& while_syncing = {},
                                                      const io::FileStat* path_now = nullptr);

    // Reads the record at `offset`. A damaged record is an InvalidData error.
    IoResult<Cell> read_record(std::uint64_t offset) const;
    // The descriptor reads go through (see reads_), opened from the path
    // when there is none yet.
    IoResult<std::shared_ptr<io::File>> read_file() const;

    // Closes the descriptor appends keep open (see appender_), for a segment
    // that no longer receives appends.
    void release_appender() { appender_.close(); }

    Segment(Segment&&) noexcept = default;
    Segment& operator=(Segment&&) noexcept = default;
    // Tries once more to cut what a failed append left (see finish_undo), so
    // that the next open does not find it.
    ~Segment();

    // Completes the undo of a failed append whose cut failed: its whole
    // records still lie past size() and must never be read as stored. Until
    // this succeeds, appends fail and callers scan no further than size().
    // Once another handle has written past them (the file's length is no
    // longer the one the failure left) they are kept: cutting would destroy
    // that handle's records.
    IoResult<void> finish_undo();

private:
    friend class SegmentReader;
    Segment(std::string path, std::uint32_t id, std::uint64_t size) : path_(std::move(path)), id_(id), size_(size) {}
    IoResult<std::vector<std::uint64_t>> append_records(std::span<const CellView> cells,
                                                        const WhileSyncing& while_syncing,
                                                        const io::FileStat* path_now);
    // Makes appender_ a descriptor of the file the path names now, opening
    // one unless the kept one still is; returns the file's length.
    // `path_now` as for append.
    IoResult<std::uint64_t> open_appender(const io::FileStat* path_now = nullptr);

    std::string path_;
    std::uint32_t id_;
    std::uint64_t size_;
    // End of the last complete record when size_ was last checked against the
    // file; unset until then, and after a failed append could not be undone.
    std::optional<std::uint64_t> valid_end_;
    // The descriptor of the last append, kept open for the next one, and the
    // file it refers to. An append uses it only while the path still names
    // that file: another handle that removed or replaced the segment (which
    // it may do once a later segment exists) leaves it pointing at a file
    // no open would find, and records written there would be lost.
    io::File appender_;
    std::uint64_t appender_dev_ = 0;
    std::uint64_t appender_ino_ = 0;
    // Set while the undo of a failed append is pending: the length to cut
    // the file back to, and the length the failure left it at.
    struct PendingCut {
        std::uint64_t to;
        std::uint64_t left;
    };
    // A move leaves none behind in the segment moved from.
    std::unique_ptr<PendingCut> pending_cut_;
    // A read-only descriptor of the file as this handle created it or last
    // scanned it; reads go through it, not the path. Another handle may
    // compact the segment away (once a later one exists) while this handle
    // still indexes records in it: they stay readable, exactly as stored,
    // until a catch-up or refresh finds them moved. Shared with the readers
    // open on it.
    mutable std::shared_ptr<io::File> reads_;
};

// Reads many records of one segment, of the file as long as it was when
// opened. A read takes the record's head and then only the body bytes of the
// parts it decodes, through the read-at calls of the file layer into a
// buffer the reader reuses, so the vectors left out (a pack's layer values
// at open) are skipped by their length and never read. A file cut or failing
// under a reader gives an I/O error, never a fault. Results are exactly
// those of Segment::read_record without the vectors left out.
class SegmentReader {
public:
    static IoResult<SegmentReader> open(const Segment& segment);

    IoResult<Cell> read(std::uint64_t offset, RecordParts parts);
    // The fixed fields of the record at `offset`, with the errors of read.
    IoResult<CellHead> read_head(std::uint64_t offset);
    // The key of the record at `offset`, decoded into `out`, with the
    // errors of read.
    IoResult<void> read_key(std::uint64_t offset, std::vector<float>& out);

private:
    SegmentReader(std::shared_ptr<io::File> file, std::string path, std::uint64_t length)
        : file_(std::move(file)), path_(std::move(path)), length_(length) {}
    // Makes buf_ hold the bytes [offset, offset + n) of the file, n no more
    // than what lies before length_ (fewer only where the file was cut
    // since: see buffered_); `more` bytes after them are read along when
    // the file holds them.
    IoResult<void> fill(std::uint64_t offset, std::size_t n, std::size_t more);
    // Checks the record at `offset`, copying its head (zero-filled where the
    // file ends first) to `head`, which holds a length field and the fixed
    // part; gives the start of the body bytes `parts` need, null when none.
    IoResult<const std::uint8_t*> checked(std::uint64_t offset, RecordParts parts, std::uint8_t* head);

    std::shared_ptr<io::File> file_;
    std::string path_;
    std::uint64_t length_;
    // Bytes of the file from offset buf_at_ on, buffered_ of them valid:
    // the last record read, as far as its parts needed. A read of the same
    // record with more parts (a head, then the values) reads only the rest.
    std::vector<std::uint8_t> buf_;
    std::uint64_t buf_at_ = 0;
    std::size_t buffered_ = 0;
    // Body bytes read along with a head: those the last read needed, as
    // records read one after another tend to be alike.
    std::size_t body_guess_ = 4096 - 4 - RECORD_FIXED_SIZE;  // a page in all at first
    std::vector<float> scales_;  // read_key's, reused
};

}  // namespace qmr
