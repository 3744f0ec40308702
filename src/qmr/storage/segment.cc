#include "qmr/storage/segment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "qmr/core/decimal.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/quantization.h"
#include "qmr/storage/torn_tail.h"
#include "qmr/storage/window_reader.h"

namespace qmr {

namespace {

constexpr std::size_t kLengthField = 4;
constexpr std::size_t kRecordHead = kLengthField + RECORD_FIXED_SIZE;  // 91
// Largest buffer an append encodes before writing (unless one record is
// larger by itself).
constexpr std::uint64_t kWriteChunk = 8u << 20;
// Encoded bytes are handed to the file and the device told to start on
// them once this many are waiting, so the device writes the first records
// of a batch while the rest are encoded.
constexpr std::uint64_t kWritePiece = 64u << 10;
// The device is started on whole pages only until the last piece: a page
// started and then extended by the next piece would be written twice.
constexpr std::uint64_t kPageSize = 4096;
constexpr std::size_t kScanWindow = 64 * 1024;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

// Offsets of the fixed fields, counted from the start of the record.
enum : std::size_t {
    kOffCellId = 4,
    kOffOwner = 12,
    kOffLayer = 20,
    kOffKeyLen = 22,
    kOffValueLen = 26,
    kOffExtraLen = 30,
    kOffPackId = 34,
    kOffAux = 42,
    kOffCreated = 50,
    kOffUpdated = 58,
    kOffImportance = 66,
    kOffReserved = 70,
    kOffTier = 74,
    kOffKeyGroups = 75,
    kOffKeyBytes = 79,
    kOffValueGroups = 83,
    kOffValueBytes = 87,
};

// The length field and fixed part of a record, as read from a file.
struct RecordHead {
    std::uint32_t length;
    std::uint32_t key_len, value_len, extra_len;
    std::uint32_t key_groups, key_bytes, value_groups, value_bytes;

    explicit RecordHead(const std::uint8_t* p)
        : length(io::get_u32(p)),
          key_len(io::get_u32(p + kOffKeyLen)),
          value_len(io::get_u32(p + kOffValueLen)),
          extra_len(io::get_u32(p + kOffExtraLen)),
          key_groups(io::get_u32(p + kOffKeyGroups)),
          key_bytes(io::get_u32(p + kOffKeyBytes)),
          value_groups(io::get_u32(p + kOffValueGroups)),
          value_bytes(io::get_u32(p + kOffValueBytes)) {}

    // Why the counts cannot belong to a record this system wrote, or null.
    // Checked before any size from the file is used.
    const char* damage() const {
        if (key_groups != q4_groups(key_len) || key_bytes != std::uint64_t{key_groups} * Q4_GROUP_BYTES)
            return "key group or byte count does not match the key length";
        if (value_groups != q4_groups(value_len) || value_bytes != std::uint64_t{value_groups} * Q4_GROUP_BYTES)
            return "value group or byte count does not match the value length";
        if (length != record_payload_size(key_len, value_len, extra_len))
            return "record length does not match its counts";
        return nullptr;
    }
};

IoResult<void> write_header(io::File& f) {
    std::uint8_t h[SEGMENT_HEADER_SIZE];
    std::memcpy(h, SEGMENT_MAGIC, 4);
    io::store_le<std::uint32_t>(h + 4, SEGMENT_FORMAT_VERSION);
    return f.write_all(h, sizeof h);
}

// Payload sizes of the cells, or an InvalidInput error when one cannot be
// stored: its lengths or its record do not fit the u32 fields.
IoResult<std::vector<std::uint64_t>> payload_sizes(std::span<const CellView> cells) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(cells.size());
    for (const CellView& c : cells) {
        std::uint64_t k = c.key.size(), v = c.value.size(), e = c.extra.size();
        std::uint64_t l = record_payload_size(k, v, e);
        if (k > kU32Max || v > kU32Max || e > kU32Max || l > kU32Max) {
            return io_fail(IoError::invalid_input("record of " + std::to_string(l) +
                                                  " bytes exceeds the largest u32 value " + std::to_string(kU32Max)));
        }
        sizes.push_back(l);
    }
    return sizes;
}

// Encodes the whole record of `c` (its length field first, 4 + payload
// bytes) at `out`, the vectors quantized in place. `same_key`, when not
// null, holds the encoded key of an earlier record whose key was these very
// values (the cells of a pack share one key): it is copied, not quantized
// again.
void encode_record(std::uint8_t* out, const CellView& c, std::uint64_t payload, const std::uint8_t* same_key) {
    const std::size_t key_groups = q4_groups(c.key.size()), value_groups = q4_groups(c.value.size());
    std::uint8_t* h = out;
    io::store_le(h, static_cast<std::uint32_t>(payload));
    io::store_le(h + kOffCellId, c.cell_id);
    io::store_le(h + kOffOwner, c.owner);
    io::store_le(h + kOffLayer, c.layer);
    io::store_le(h + kOffKeyLen, static_cast<std::uint32_t>(c.key.size()));
    io::store_le(h + kOffValueLen, static_cast<std::uint32_t>(c.value.size()));
    io::store_le(h + kOffExtraLen, static_cast<std::uint32_t>(c.extra.size()));
    io::store_le(h + kOffPackId, c.pack_id);
    io::store_le(h + kOffAux, c.aux);
    io::store_le(h + kOffCreated, c.created_at_ns);
    io::store_le(h + kOffUpdated, c.updated_at_ns);
    io::store_le(h + kOffImportance, c.importance);
    io::store_le(h + kOffReserved, c.reserved);
    h[kOffTier] = static_cast<std::uint8_t>(c.tier);
    io::store_le(h + kOffKeyGroups, static_cast<std::uint32_t>(key_groups));
    io::store_le(h + kOffKeyBytes, static_cast<std::uint32_t>(key_groups * Q4_GROUP_BYTES));
    io::store_le(h + kOffValueGroups, static_cast<std::uint32_t>(value_groups));
    io::store_le(h + kOffValueBytes, static_cast<std::uint32_t>(value_groups * Q4_GROUP_BYTES));
    std::uint8_t* p = out + kRecordHead;
    const std::size_t key_bytes = key_groups * (sizeof(float) + Q4_GROUP_BYTES);
    if (same_key) {
        std::memcpy(p, same_key, key_bytes);
    } else {
        quantize_q4_into(c.key, p, p + key_groups * sizeof(float));
    }
    p += key_bytes;
    quantize_q4_into(c.value, p, p + value_groups * sizeof(float));
    p += value_groups * (sizeof(float) + Q4_GROUP_BYTES);
    for (float x : c.extra) {
        io::store_le(p, x);
        p += sizeof(float);
    }
}

// Starts fetching the vectors of the cell encoded next, while this one is
// encoded: they are the caller's, often out of the cache, each in a heap
// block of its own, where the processor's own fetching stops at every page.
void prefetch_vectors(const CellView& c) {
    constexpr std::size_t kLine = 64;
    for (std::span<const float> v : {c.key, c.value}) {
        const auto* p = reinterpret_cast<const char*>(v.data());
        for (std::size_t at = 0; at < v.size_bytes(); at += kLine) __builtin_prefetch(p + at);
    }
}

// Reads a quantized vector of `len` values from the record body at *p into
// `out`, its scales going through `scales`.
void read_q4_into(const std::uint8_t*& p, std::uint32_t len, std::vector<float>& scales, std::vector<float>& out) {
    const std::size_t groups = q4_groups(len);
    scales.resize(groups);
    if (groups) std::memcpy(scales.data(), p, groups * sizeof(float));
    p += groups * sizeof(float);
    out.resize(len);
    dequantize_q4_into(p, scales.data(), len, out.data());
    p += groups * Q4_GROUP_BYTES;
}

std::vector<float> read_q4(const std::uint8_t*& p, std::uint32_t len) {
    std::vector<float> scales, out;
    read_q4_into(p, len, scales, out);
    return out;
}

// The tier a record stores as `byte`; a byte this system never wrote is
// the error every read of the record of cell `cell_id` reports.
IoResult<Tier> stored_tier(std::uint8_t byte, CellId cell_id) {
    auto tier = tier_from_byte(byte);
    if (!tier) {
        return io_fail(IoError::invalid_data("invalid tier byte " + std::to_string(byte) + " in cell " +
                                              std::to_string(cell_id)));
    }
    return *tier;
}

}  // namespace

std::uint64_t record_payload_size(std::uint64_t key_len, std::uint64_t value_len, std::uint64_t extra_len) {
    const std::uint64_t per_group = sizeof(float) + Q4_GROUP_BYTES;
    return RECORD_FIXED_SIZE + per_group * (q4_groups(key_len) + q4_groups(value_len)) + sizeof(float) * extra_len;
}

std::string segment_file_name(std::uint32_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "segment_%06u.qmr", static_cast<unsigned>(id));
    return buf;
}

std::optional<std::uint32_t> parse_segment_file_name(std::string_view name) {
    constexpr std::string_view prefix = "segment_", suffix = ".qmr";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    return parse_u32_decimal(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

IoResult<std::vector<SegmentFile>> list_segment_files(const std::string& dir) {
    auto names = io::list_dir(dir);
    if (!names) return io_fail(names.error());
    return segment_files_among(dir, *names);
}

std::vector<SegmentFile> segment_files_among(const std::string& dir, std::span<const std::string> names) {
    std::map<std::uint32_t, std::string> chosen;
    for (const std::string& name : names) {
        auto id = parse_segment_file_name(name);
        if (!id) continue;
        auto [it, fresh] = chosen.try_emplace(*id, name);
        if (fresh || it->second == segment_file_name(*id)) continue;
        if (name == segment_file_name(*id) || name < it->second) it->second = name;
    }
    std::vector<SegmentFile> out;
    out.reserve(chosen.size());
    for (auto& [id, name] : chosen) out.push_back({id, io::join_path(dir, name)});
    return out;
}

IoResult<std::vector<std::uint32_t>> list_segment_ids(const std::string& dir) {
    auto files = list_segment_files(dir);
    if (!files) return io_fail(files.error());
    std::vector<std::uint32_t> ids;
    ids.reserve(files->size());
    for (const auto& f : *files) ids.push_back(f.id);
    return ids;
}

IoResult<Segment> Segment::create(const std::string& dir, std::uint32_t id) {
    std::string path = io::join_path(dir, segment_file_name(id));
    auto f = io::File::open(path, io::OpenMode::CreateExclusive);
    if (!f) return io_fail(f.error());
    if (auto r = write_header(*f); !r) {
        f->close();
        (void)io::remove_file(path);  // leave no headerless file behind
        return io_fail(r.error());
    }
    Segment s(std::move(path), id, SEGMENT_HEADER_SIZE);
    s.valid_end_ = SEGMENT_HEADER_SIZE;
    // Held from the start, since once a later segment exists another handle
    // may compact this one away before this handle reads it. Best effort: a
    // failure here must not leave a created file that fails no create, and a
    // read opens the file later all the same.
    (void)s.read_file();
    return s;
}

IoResult<Segment> Segment::open(const std::string& dir, std::uint32_t id) {
    std::string path = io::join_path(dir, segment_file_name(id));
    auto exists = io::path_exists(path);
    if (!exists) return io_fail(exists.error());
    if (!*exists) {
        auto files = list_segment_files(dir);
        if (!files) return io_fail(files.error());
        auto it = std::find_if(files->begin(), files->end(), [&](const SegmentFile& f) { return f.id == id; });
        if (it != files->end()) path = it->path;
    }
    return open_file(path, id);
}

IoResult<Segment> Segment::open_file(const std::string& path, std::uint32_t id) {
    auto len = io::file_size(path);
    if (!len) return io_fail(len.error());
    return Segment(path, id, *len);
}

IoResult<SegmentScan> Segment::scan_from(std::uint64_t start, KeepKey keep) const {
    auto opened = io::File::open(path_, io::OpenMode::Read);
    if (!opened) return io_fail(opened.error());
    // Reads go to the file this scan found its records in (see reads_).
    auto f = std::make_shared<io::File>(std::move(*opened));
    auto len = f->size();
    if (!len) return io_fail(len.error());
    SegmentScan out;
    out.file_length = *len;
    if (*len < SEGMENT_HEADER_SIZE) {
        reads_ = std::move(f);
        return out;
    }
    char magic[4];
    if (auto r = f->read_exact_at(magic, 4, 0); !r) return io_fail(r.error());
    if (std::memcmp(magic, SEGMENT_MAGIC, 4) != 0)
        return io_fail(IoError::invalid_data("invalid segment magic in " + path_));

    WindowReader in(*f, *len, kScanWindow);
    std::uint64_t pos = std::max(start, SEGMENT_HEADER_SIZE);
    // Fewer bytes than a record head hold no whole record: a torn tail.
    while (pos <= *len && *len - pos >= kRecordHead) {
        auto p = in.at(pos, kRecordHead);
        if (!p) return io_fail(p.error());
        const std::uint32_t length = io::get_u32(*p);
        const char* why = length < RECORD_FIXED_SIZE ? "length below the fixed part" : RecordHead(*p).damage();
        if (why) {
            // A head this system never wrote: a torn tail only when nothing
            // but zeros follows it, else damage that hides the records after.
            if (auto r = io::check_torn_tail(*f, pos, kRecordHead, *len, why); !r) return io_fail(r.error());
            break;
        }
        // A whole head whose record runs past the end is an append cut short.
        if (length > *len - pos - kLengthField) break;
        out.entries.push_back({io::get_u64(*p + kOffCellId), pos});
        if (keep) {
            const std::uint8_t* h = *p;
            const bool with_key = keep(io::get_u16(h + kOffLayer), io::get_u64(h + kOffPackId));
            out.kept.add_head(pos, h, with_key);
            if (with_key) {
                // The record is whole, so its key is in the file; reading it
                // may move the window, after which h is not used.
                const RecordHead rh(h);
                const std::uint64_t n = std::uint64_t{rh.key_groups} * sizeof(float) + rh.key_bytes;
                const std::uint8_t* key = nullptr;
                if (n > 0) {
                    auto k = in.at(pos + kRecordHead, static_cast<std::size_t>(n));
                    if (!k) return io_fail(k.error());
                    key = *k;
                }
                out.kept.add_key(rh.key_len, key);
            }
        }
        pos += kLengthField + length;
    }
    out.valid_end = pos;
    reads_ = std::move(f);
    return out;
}

void ScanKept::add_head(std::uint64_t offset, const std::uint8_t* h, bool with_key) {
    heads_.push_back({offset, io::get_u64(h + kOffOwner), io::get_u64(h + kOffPackId), io::get_f32(h + kOffImportance),
                      with_key ? static_cast<std::uint32_t>(keys_.size()) : kNoKey, io::get_u16(h + kOffLayer),
                      h[kOffTier]});
}

void ScanKept::add_key(std::uint32_t len, const std::uint8_t* encoded) {
    const std::size_t groups = q4_groups(len);
    keys_.push_back({scales_.size(), packed_.size(), len});
    if (groups == 0) return;
    // The scales as read_q4 takes them: the stored bytes as they are.
    scales_.append_bytes(encoded, groups);
    packed_.append(encoded + groups * sizeof(float), groups * Q4_GROUP_BYTES);
}

std::size_t ScanKept::search(std::uint64_t offset) const {
    // Offsets ascend. A pass in file order looks a little past the last
    // record found: gallop from there, else search the whole array.
    const std::size_t size = heads_.size();
    std::size_t lo = hint_ < size && heads_[hint_].offset <= offset ? hint_ : 0;
    std::size_t hi = lo;
    for (std::size_t step = 1; hi < size && heads_[hi].offset < offset; step *= 2) {
        lo = hi + 1;
        hi += step;
    }
    // Every record before lo lies before offset; the one at hi (if any) not.
    const Head* end = heads_.begin() + std::min(hi + 1, size);
    const Head* it = std::lower_bound(heads_.begin() + lo, end, offset,
                                      [](const Head& h, std::uint64_t at) { return h.offset < at; });
    if (it == end || it->offset != offset) return kNotFound;
    return hint_ = static_cast<std::size_t>(it - heads_.begin());
}

IoResult<CellHead> ScanKept::head(std::size_t i, CellId cell_id) const {
    const Head& h = heads_[i];
    auto tier = stored_tier(h.tier, cell_id);
    if (!tier) return io_fail(tier.error());
    return CellHead{h.owner, h.pack_id, h.importance, h.layer, *tier};
}

bool ScanKept::head_into(std::size_t i, CellHead& out) const {
    const Head& h = heads_[i];
    const std::optional<Tier> tier = tier_from_byte(h.tier);
    if (!tier) return false;
    out = CellHead{h.owner, h.pack_id, h.importance, h.layer, *tier};
    return true;
}

void ScanKept::decode_key(std::size_t key, std::vector<float>& out) const {
    const Key& k = keys_[key];
    out.resize(k.len);
    dequantize_q4_into(packed_.data() + k.packed_at, scales_.data() + k.scales_at, k.len, out.data());
}

void ScanKept::append(ScanKept&& later) {
    if (heads_.empty()) {
        *this = std::move(later);
        return;
    }
    for (Head& h : later.heads_) {
        if (h.key != kNoKey) h.key += static_cast<std::uint32_t>(keys_.size());
    }
    for (Key& k : later.keys_) {
        k.scales_at += scales_.size();
        k.packed_at += packed_.size();
    }
    heads_.append(later.heads_.data(), later.heads_.size());
    keys_.append(later.keys_.data(), later.keys_.size());
    scales_.append(later.scales_.data(), later.scales_.size());
    packed_.append(later.packed_.data(), later.packed_.size());
}

void Segment::adopt_scan(const SegmentScan& s) {
    if (s.file_length == size_) valid_end_ = s.valid_end;
}

IoResult<void> Segment::repair_short_header() {
    if (size_ >= SEGMENT_HEADER_SIZE) return {};
    auto f = io::File::open(path_, io::OpenMode::ReadWrite);
    if (!f) return io_fail(f.error());
    if (auto r = f->truncate(0); !r) return r;
    if (auto r = write_header(*f); !r) {
        valid_end_.reset();
        return r;
    }
    size_ = SEGMENT_HEADER_SIZE;
    valid_end_ = SEGMENT_HEADER_SIZE;
    return {};
}

IoResult<std::uint64_t> Segment::append(const Cell& cell, const io::FileStat* path_now) {
    const CellView view = CellView::of(cell);
    auto offsets = append_records(std::span(&view, 1), {}, path_now);
    if (!offsets) return io_fail(offsets.error());
    return offsets->front();
}

IoResult<std::vector<std::uint64_t>> Segment::append_batch(std::span<const Cell> cells) {
    return append_views(cell_views(cells));
}

IoResult<std::vector<std::uint64_t>> Segment::append_views(std::span<const CellView> cells,
                                                           const WhileSyncing& while_syncing,
                                                           const io::FileStat* path_now) {
    if (cells.empty()) return std::vector<std::uint64_t>{};
    return append_records(cells, while_syncing, path_now);
}

IoResult<std::uint64_t> Segment::open_appender(const io::FileStat* path_now) {
    // One stat of the path tells whether the kept descriptor is still the
    // file's: while it is open its inode cannot be reused by another file.
    if (appender_.is_open()) {
        io::FileStat at_path;
        if (path_now) {
            at_path = *path_now;
        } else {
            auto st = io::stat_path(path_);
            if (!st) return io_fail(st.error());
            at_path = *st;
        }
        if (at_path.dev == appender_dev_ && at_path.ino == appender_ino_) return at_path.size;
        appender_.close();
    }
    auto f = io::File::open(path_, io::OpenMode::Append);
    if (!f) return io_fail(f.error());
    auto st = f->stat();
    if (!st) return io_fail(st.error());
    appender_ = std::move(*f);
    appender_dev_ = st->dev;
    appender_ino_ = st->ino;
    return st->size;
}

IoResult<std::vector<std::uint64_t>> Segment::append_records(std::span<const CellView> cells,
                                                             const WhileSyncing& while_syncing,
                                                             const io::FileStat* path_now) {
    // Sizes first, so a record that cannot be stored fails before any write.
    auto sizes = payload_sizes(cells);
    if (!sizes) return io_fail(sizes.error());
    // An undo still owed changes the file: what the caller saw before no
    // longer holds after it.
    if (pending_cut_) path_now = nullptr;
    if (auto r = finish_undo(); !r) return io_fail(r.error());
    auto len = open_appender(path_now);
    if (!len) return io_fail(len.error());
    io::File* f = &appender_;

    // Cut a torn tail (a crash or an earlier failure that could not be undone)
    // before writing, so the new records start where the offsets say.
    if (!valid_end_ || *len != size_) {
        auto s = scan();
        if (!s) return io_fail(s.error());
        *len = s->file_length;
        valid_end_ = s->valid_end;
    }
    if (*valid_end_ < SEGMENT_HEADER_SIZE) {
        if (auto r = f->truncate(0); !r) return io_fail(r.error());
        size_ = 0;
        if (auto r = write_header(*f); !r) {
            valid_end_.reset();
            return io_fail(r.error());
        }
        valid_end_ = SEGMENT_HEADER_SIZE;
    } else if (*len > *valid_end_) {
        if (auto r = f->truncate(*valid_end_); !r) return io_fail(r.error());
    }
    size_ = *valid_end_;

    // The records are encoded into one buffer (a batch larger than
    // kWriteChunk into several in turn, each of whole records) and handed to
    // the file in pieces as they are encoded, the device told at once to
    // start on each, so that it writes while the rest is encoded and while
    // the caller's while_syncing work runs. One sync at the end makes the
    // whole batch durable. (Pieces much smaller than kWritePiece cost more in
    // system calls and device requests than the overlap wins.)
    std::uint64_t largest = 0, total = 0;
    for (std::uint64_t size : *sizes) {
        largest = std::max(largest, kLengthField + size);
        total += kLengthField + size;
    }
    const std::uint64_t capacity = std::min(total, std::max(largest, kWriteChunk));
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    std::vector<std::uint64_t> offsets;
    offsets.reserve(cells.size());
    std::uint64_t pos = size_;
    std::uint64_t written = pos;  // handed to the file
    std::uint64_t started = pos;  // the device told to write
    IoResult<void> r;
    // Hands [written, pos) to the file and starts the device on it, on whole
    // pages only unless `last`.
    const auto hand_over = [&](const std::uint8_t* from, bool last) {
        r = f->write_all(from, static_cast<std::size_t>(pos - written));
        if (!r) return;
        written = pos;
        const std::uint64_t end = last ? pos : pos / kPageSize * kPageSize;
        if (end > started) {
            f->start_writeback(started, end - started);
            started = end;
        }
    };
    for (std::size_t i = 0; i < cells.size() && r;) {
        const std::uint64_t chunk_start = pos;
        // The encoded key of the record before, kept while the next cell
        // borrows the same key values.
        const std::uint8_t* last_key = nullptr;
        for (; i < cells.size() && r; ++i) {
            if (pos != chunk_start && pos - chunk_start + kLengthField + (*sizes)[i] > capacity) break;
            std::uint8_t* out = buf.get() + (pos - chunk_start);
            const bool same = last_key && cells[i].key.data() == cells[i - 1].key.data() &&
                              cells[i].key.size() == cells[i - 1].key.size();
            if (i + 1 < cells.size()) prefetch_vectors(cells[i + 1]);
            encode_record(out, cells[i], (*sizes)[i], same ? last_key : nullptr);
            last_key = out + kRecordHead;
            offsets.push_back(pos);
            pos += kLengthField + (*sizes)[i];
            if (pos - written >= kWritePiece && i + 1 < cells.size())
                hand_over(buf.get() + (written - chunk_start), false);
        }
        if (r) hand_over(buf.get() + (written - chunk_start), i == cells.size());
    }
    buf.reset();  // freed while the device writes rather than after the sync
    if (r && while_syncing) while_syncing();
    if (r) r = f->data_sync();
    if (!r) {
        // Undo: no part of the batch may stay behind the acknowledged records.
        // Should the cut fail, its whole records would scan as stored: the
        // cut is retried before this handle appends or takes in again.
        if (!f->truncate(size_)) {
            valid_end_.reset();
            auto left = f->size();
            pending_cut_ = std::make_unique<PendingCut>(PendingCut{size_, left ? *left : pos});
        }
        return io_fail(r.error());
    }
    size_ = pos;
    valid_end_ = pos;
    return offsets;
}

Segment::~Segment() {
    if (pending_cut_) (void)finish_undo();
}

IoResult<void> Segment::finish_undo() {
    if (!pending_cut_) return {};
    auto len = open_appender();
    if (!len) return io_fail(len.error());
    if (*len == pending_cut_->left) {
        if (auto r = appender_.truncate(pending_cut_->to); !r) return r;
        size_ = pending_cut_->to;
        valid_end_ = pending_cut_->to;
    }
    pending_cut_.reset();
    return {};
}

namespace {

// Checks the record head at `offset` (kRecordHead bytes at h, fewer when the
// file ends first: `head` of them are valid) against the file length and
// returns the head, or the error read_record reports for it.
IoResult<RecordHead> check_head(const std::uint8_t* h, std::uint64_t file_length, std::uint64_t offset,
                                const std::string& path) {
    const std::uint32_t length = io::get_u32(h);
    if (length < RECORD_FIXED_SIZE)
        return io_fail(io::damaged_record(path, offset, "length below the fixed part"));
    if (file_length - offset < kRecordHead) return io_fail(IoError::unexpected_eof());
    RecordHead rh(h);
    if (const char* why = rh.damage()) return io_fail(io::damaged_record(path, offset, why));
    if (file_length - offset - kLengthField < length) return io_fail(IoError::unexpected_eof());
    return rh;
}

// Bytes of the body (the record after its fixed part) that hold the parts
// asked for: the key comes first, then the value, then the extra values.
std::size_t body_bytes_needed(const RecordHead& rh, RecordParts parts) {
    const std::uint64_t key = std::uint64_t{rh.key_groups} * sizeof(float) + rh.key_bytes;
    const std::uint64_t value = std::uint64_t{rh.value_groups} * sizeof(float) + rh.value_bytes;
    if (parts.extra) return static_cast<std::size_t>(rh.length - RECORD_FIXED_SIZE);
    if (parts.value) return static_cast<std::size_t>(key + value);
    if (parts.key) return static_cast<std::size_t>(key);
    return 0;
}

// The cell of a checked record from its head and the body bytes the parts
// need.
IoResult<Cell> decode_record(const std::uint8_t* h, const RecordHead& rh, const std::uint8_t* body,
                             RecordParts parts) {
    Cell c;
    c.cell_id = io::get_u64(h + kOffCellId);
    c.owner = io::get_u64(h + kOffOwner);
    c.layer = io::get_u16(h + kOffLayer);
    c.pack_id = io::get_u64(h + kOffPackId);
    c.aux = io::get_u64(h + kOffAux);
    c.created_at_ns = io::get_u64(h + kOffCreated);
    c.updated_at_ns = io::get_u64(h + kOffUpdated);
    c.importance = io::get_f32(h + kOffImportance);
    c.reserved = io::get_u32(h + kOffReserved);
    auto tier = stored_tier(h[kOffTier], c.cell_id);
    if (!tier) return io_fail(tier.error());
    c.tier = *tier;
    // `body` is null when no vector is read: skip a part only when a later
    // one is read, so nothing is ever added to a null pointer.
    const std::uint8_t* p = body;
    if (parts.key) {
        c.key = read_q4(p, rh.key_len);
    } else if (parts.value || parts.extra) {
        p += std::uint64_t{rh.key_groups} * sizeof(float) + rh.key_bytes;
    }
    if (parts.value) {
        c.value = read_q4(p, rh.value_len);
    } else if (parts.extra) {
        p += std::uint64_t{rh.value_groups} * sizeof(float) + rh.value_bytes;
    }
    if (parts.extra) {
        c.extra.resize(rh.extra_len);
        if (!c.extra.empty()) std::memcpy(c.extra.data(), p, c.extra.size() * sizeof(float));
    }
    return c;
}

}  // namespace

IoResult<std::shared_ptr<io::File>> Segment::read_file() const {
    if (!reads_) {
        auto f = io::File::open(path_, io::OpenMode::Read);
        if (!f) return io_fail(f.error());
        reads_ = std::make_shared<io::File>(std::move(*f));
    }
    return reads_;
}

IoResult<Cell> Segment::read_record(std::uint64_t offset) const {
    auto held = read_file();
    if (!held) return io_fail(held.error());
    io::File* f = held->get();
    auto len = f->size();
    if (!len) return io_fail(len.error());
    if (offset > *len || *len - offset < kLengthField) return io_fail(IoError::unexpected_eof());
    std::uint8_t h[kRecordHead];
    std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(kRecordHead, *len - offset));
    if (auto r = f->read_exact_at(h, head, offset); !r) return io_fail(r.error());
    auto rh = check_head(h, *len, offset, path_);
    if (!rh) return io_fail(rh.error());

    // The body's size is now bounded by the file and matches the counts.
    std::vector<std::uint8_t> body(rh->length - RECORD_FIXED_SIZE);
    if (auto r = f->read_exact_at(body.data(), body.size(), offset + kRecordHead); !r) return io_fail(r.error());
    return decode_record(h, *rh, body.data(), RecordParts::all());
}

IoResult<SegmentReader> SegmentReader::open(const Segment& segment) {
    auto f = segment.read_file();
    if (!f) return io_fail(f.error());
    auto len = (*f)->size();
    if (!len) return io_fail(len.error());
    return SegmentReader(std::move(*f), segment.path(), *len);
}

IoResult<void> SegmentReader::fill(std::uint64_t offset, std::size_t n, std::size_t more) {
    const std::size_t have = buf_at_ == offset ? buffered_ : 0;
    if (have >= n) return {};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n + more, length_ - offset));
    if (buf_.size() < want) buf_.resize(want);
    buf_at_ = offset;
    buffered_ = have;
    auto got = file_->read_at_most(buf_.data() + have, want - have, offset + have);
    if (!got) {
        buffered_ = 0;
        return io_fail(got.error());
    }
    buffered_ = have + *got;
    // Shorter than when the reader was opened: cut from outside since.
    if (buffered_ < n) return io_fail(IoError::unexpected_eof());
    return {};
}

IoResult<const std::uint8_t*> SegmentReader::checked(std::uint64_t offset, RecordParts parts, std::uint8_t* hb) {
    if (offset > length_ || length_ - offset < kLengthField) return io_fail(IoError::unexpected_eof());
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(kRecordHead, length_ - offset));
    const bool body = parts.key || parts.value || parts.extra;
    if (auto r = fill(offset, head, body ? body_guess_ : 0); !r) return io_fail(r.error());
    std::memset(hb, 0, kRecordHead);
    std::memcpy(hb, buf_.data(), head);
    auto rh = check_head(hb, length_, offset, path_);
    if (!rh) {
        buffered_ = 0;  // no record: nothing to read on from
        return io_fail(rh.error());
    }
    // check_head bounded the record by the file.
    const std::size_t need = body_bytes_needed(*rh, parts);
    if (need == 0) return nullptr;
    body_guess_ = need;
    if (auto r = fill(offset, kRecordHead + need, 0); !r) return io_fail(r.error());
    return buf_.data() + kRecordHead;
}

IoResult<Cell> SegmentReader::read(std::uint64_t offset, RecordParts parts) {
    std::uint8_t hb[kRecordHead];
    auto body = checked(offset, parts, hb);
    if (!body) return io_fail(body.error());
    return decode_record(hb, RecordHead(hb), *body, parts);
}

IoResult<CellHead> SegmentReader::read_head(std::uint64_t offset) {
    std::uint8_t hb[kRecordHead];
    if (auto body = checked(offset, RecordParts::head_only(), hb); !body) return io_fail(body.error());
    auto tier = stored_tier(hb[kOffTier], io::get_u64(hb + kOffCellId));
    if (!tier) return io_fail(tier.error());
    return CellHead{io::get_u64(hb + kOffOwner), io::get_u64(hb + kOffPackId), io::get_f32(hb + kOffImportance),
                    io::get_u16(hb + kOffLayer), *tier};
}

IoResult<void> SegmentReader::read_key(std::uint64_t offset, std::vector<float>& out) {
    std::uint8_t hb[kRecordHead];
    auto body = checked(offset, RecordParts::key_only(), hb);
    if (!body) return io_fail(body.error());
    if (auto tier = stored_tier(hb[kOffTier], io::get_u64(hb + kOffCellId)); !tier) return io_fail(tier.error());
    const std::uint8_t* p = *body;
    read_q4_into(p, RecordHead(hb).key_len, scales_, out);
    return {};
}

}  // namespace qmr
