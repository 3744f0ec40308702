#include "qmr/storage/trace_wal.h"

#include <functional>
#include <string>
#include <utility>

#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"
#include "qmr/storage/torn_tail.h"

namespace qmr {

namespace {

// Walks the records from `from` (a record boundary) up to `size`, passing
// each one with the op byte 1 to `found`, and returns the end of the last.
// Fewer bytes than a record are a torn tail; so is a record with another op
// byte when only zeros follow it. Any other op byte is damage and is
// returned, as is a read failure: the edges after it are acknowledged ones,
// and the ids they name must never be handed out again.
IoResult<std::uint64_t> walk_records(io::File& f, std::uint64_t from, std::uint64_t size,
                                     const std::function<void(const std::uint8_t*)>& found) {
    std::uint64_t pos = from;
    while (size - pos >= TraceWal::kRecordSize) {
        std::uint8_t rec[TraceWal::kRecordSize];
        if (auto r = f.read_exact_at(rec, TraceWal::kRecordSize, pos); !r) return io_fail(r.error());
        if (rec[0] != TraceWal::kOpAddEdge) {
            const std::string why = "unknown op byte " + std::to_string(rec[0]);
            if (auto r = io::check_torn_tail(f, pos, TraceWal::kRecordSize, size, why); !r) return io_fail(r.error());
            break;
        }
        found(rec);
        pos += TraceWal::kRecordSize;
    }
    return pos;
}

IoResult<std::uint64_t> find_end(const std::string& path, std::uint64_t from, std::uint64_t size) {
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    return walk_records(*f, from, size, [](const std::uint8_t*) {});
}

}  // namespace

IoResult<TraceWal> TraceWal::create(const std::string& dir) {
    if (auto r = io::create_dir_all(dir); !r) return io_fail(r.error());
    TraceWal wal(io::join_path(dir, kFileName));
    auto f = io::File::open(wal.path_, io::OpenMode::CreateAppend);
    if (!f) return io_fail(f.error());
    // Until a replay has read the records, keep at least the record grid.
    if (auto size = f->size()) wal.end_ = {*size / kRecordSize * kRecordSize, *size};
    return wal;
}

IoResult<void> TraceWal::append(const TraceEdge& edge) {
    std::vector<std::uint8_t> buf;
    buf.reserve(kRecordSize);
    io::put_u8(buf, kOpAddEdge);
    io::put_u64(buf, edge.from);
    io::put_u64(buf, edge.to);
    io::put_u8(buf, static_cast<std::uint8_t>(edge.kind));
    io::put_u64(buf, edge.created_at_unix_nanos);
    auto f = io::File::open(path_, io::OpenMode::Append);
    if (!f) return io_fail(f.error());
    return io::append_to_log(*f, end_, buf, io::SyncKind::Data, find_end);
}

IoResult<std::vector<TraceEdge>> TraceWal::replay() {
    auto f = io::File::open(path_, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto size = f->size();
    if (!size) return io_fail(size.error());
    std::vector<TraceEdge> edges;
    auto end = walk_records(*f, 0, *size, [&](const std::uint8_t* rec) {
        edges.push_back(TraceEdge{io::get_u64(rec + 1), io::get_u64(rec + 9), io::get_u64(rec + 18),
                                  static_cast<EdgeType>(rec[17])});
    });
    if (!end) return io_fail(end.error());
    end_ = {*end, *size};
    return edges;
}

IoResult<void> TraceWal::sync() const {
    auto f = io::File::open(path_, io::OpenMode::Append);
    if (!f) return io_fail(f.error());
    return f->full_sync();
}

}  // namespace qmr
