#include "qmr/storage/synaptic_store.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"
#include "qmr/storage/torn_tail.h"

namespace qmr {

namespace {

// Bytes after the length field before the matrices: id, owner, rank,
// d_model, scale, last_used, quality.
constexpr std::uint64_t kFixed = 8 + 8 + 4 + 4 + 2 + 8 + 4;
// Bytes of the fixed part that the index walk needs: length, id, owner,
// rank, d_model.
constexpr std::size_t kWalkHead = 4 + 8 + 8 + 4 + 4;
constexpr const char* kShapeMismatch = "length does not match rank x d_model";

// The length field a well-formed record of this shape carries; values above
// u32 range mean no such record can exist.
std::uint64_t expected_length(std::uint32_t rank, std::uint32_t d_model) {
    const unsigned __int128 values = static_cast<unsigned __int128>(rank) * d_model;
    const unsigned __int128 len = kFixed + values * 4;
    if (len > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(len);
}

// Walks the records of the file from `from` (a record boundary) up to `size`,
// passing each whole record's (id, owner, offset) to `found`, and returns the
// end of the last one. A record needs its whole fixed part and a length that
// matches its shape. Fewer bytes than that part, or a record running past the
// end, are a torn tail; so is a length that disagrees with the shape when only
// zeros follow. Any other disagreement is damage and is returned, as is a
// read failure.
IoResult<std::uint64_t> walk_records(io::File& f, std::uint64_t from, std::uint64_t size,
                                     const std::function<void(const SynapticStore::IndexEntry&)>& found) {
    std::uint64_t pos = from;
    while (size - pos >= kWalkHead) {
        std::uint8_t head[kWalkHead];
        if (auto r = f.read_exact_at(head, kWalkHead, pos); !r) return io_fail(r.error());
        const std::uint64_t len = io::get_u32(head);
        const std::uint32_t rank = io::get_u32(head + 20);
        const std::uint32_t d_model = io::get_u32(head + 24);
        if (len != expected_length(rank, d_model)) {
            if (auto r = io::check_torn_tail(f, pos, kWalkHead, size, kShapeMismatch); !r) return io_fail(r.error());
            break;
        }
        if (len > size - pos - 4) break;
        found(SynapticStore::IndexEntry{io::get_u64(head + 4), io::get_u64(head + 12), pos});
        pos += 4 + len;
    }
    return pos;
}

IoResult<std::uint64_t> find_end(const std::string& path, std::uint64_t from, std::uint64_t size) {
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    return walk_records(*f, from, size, [](const SynapticStore::IndexEntry&) {});
}

}  // namespace

IoResult<SynapticStore> SynapticStore::open(const std::string& dir) {
    if (auto r = io::create_dir_all(dir); !r) return io_fail(r.error());
    SynapticStore store(io::join_path(dir, kFileName));
    {
        auto f = io::File::open(store.path_, io::OpenMode::CreateAppend);
        if (!f) return io_fail(f.error());
    }
    auto f = io::File::open(store.path_, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto size = f->size();
    if (!size) return io_fail(size.error());

    // Damage or a read failure fails the open: an index without the records
    // after it would hide acknowledged adapters.
    auto end = walk_records(*f, 0, *size, [&](const IndexEntry& e) { store.entries_.push_back(e); });
    if (!end) return io_fail(end.error());
    store.end_ = {*end, *size};
    return store;
}

IoResult<void> SynapticStore::append(const SynapsisEntry& e) {
    const std::uint64_t len = expected_length(e.rank, e.d_model);
    if (len > std::numeric_limits<std::uint32_t>::max()) {
        return io_fail(IoError::invalid_input("record too large"));
    }
    const std::uint64_t values = std::uint64_t{e.rank} * e.d_model;
    if (e.lora_a.size() != values || e.lora_b.size() != values) {
        // Such a record could not be read back, and it would hide every
        // record after it.
        return io_fail(IoError::invalid_input("adapter matrices do not hold rank x d_model values"));
    }

    std::vector<std::uint8_t> buf;
    buf.reserve(static_cast<std::size_t>(4 + len));
    io::put_u32(buf, static_cast<std::uint32_t>(len));
    io::put_u64(buf, e.id);
    io::put_u64(buf, e.owner);
    io::put_u32(buf, e.rank);
    io::put_u32(buf, e.d_model);
    io::put_u16(buf, e.scale);
    io::put_u64(buf, e.last_used);
    io::put_f32(buf, e.quality);
    io::put_bytes(buf, e.lora_a.data(), e.lora_a.size() * 2);
    io::put_bytes(buf, e.lora_b.data(), e.lora_b.size() * 2);

    auto f = io::File::open(path_, io::OpenMode::Append);
    if (!f) return io_fail(f.error());
    if (auto r = io::append_to_log(*f, end_, buf, io::SyncKind::Data, find_end); !r) return r;
    entries_.push_back(IndexEntry{e.id, e.owner, *end_.valid_end - buf.size()});
    return {};
}

IoResult<std::vector<SynapsisEntry>> SynapticStore::load_for_owner(OwnerId owner) const {
    std::vector<std::uint64_t> offsets;
    for (const auto& ie : entries_) {
        if (ie.owner == owner) offsets.push_back(ie.offset);
    }
    std::vector<SynapsisEntry> out;
    if (offsets.empty()) return out;

    auto f = io::File::open(path_, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto size = f->size();
    if (!size) return io_fail(size.error());
    for (std::uint64_t off : offsets) {
        // The length is checked against the record's shape and the file
        // before anything is allocated for it.
        if (off > *size || *size - off < kWalkHead) return io_fail(IoError::unexpected_eof());
        std::uint8_t head[kWalkHead];
        if (auto r = f->read_exact_at(head, kWalkHead, off); !r) return io_fail(r.error());
        const std::uint64_t len = io::get_u32(head);
        const std::uint32_t rank = io::get_u32(head + 20);
        const std::uint32_t d_model = io::get_u32(head + 24);
        if (len != expected_length(rank, d_model)) return io_fail(io::damaged_record(path_, off, kShapeMismatch));
        if (len > *size - off - 4) return io_fail(IoError::unexpected_eof());

        std::vector<std::uint8_t> rec(static_cast<std::size_t>(len));
        if (auto r = f->read_exact_at(rec.data(), rec.size(), off + 4); !r) return io_fail(r.error());
        const std::uint8_t* p = rec.data();
        SynapsisEntry e;
        e.id = io::get_u64(p);
        e.owner = io::get_u64(p + 8);
        e.rank = rank;
        e.d_model = d_model;
        e.scale = io::get_u16(p + 24);
        e.last_used = io::get_u64(p + 26);
        e.quality = io::get_f32(p + 34);
        const std::size_t values = static_cast<std::size_t>(std::uint64_t{rank} * d_model);
        e.lora_a.resize(values);
        e.lora_b.resize(values);
        if (values) {
            std::memcpy(e.lora_a.data(), p + kFixed, values * 2);
            std::memcpy(e.lora_b.data(), p + kFixed + values * 2, values * 2);
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qmr
