#include "qmr/storage/trace_wal.h"

#include <utility>

#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"

namespace qmr {

namespace {

// The end of the records a replay reaches from `from` on: whole records with
// the op byte 1.
IoResult<std::uint64_t> find_end(const std::string& path, std::uint64_t from, std::uint64_t size) {
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    std::uint64_t pos = from;
    while (size - pos >= TraceWal::kRecordSize) {
        std::uint8_t op = 0;
        if (auto r = f->read_exact_at(&op, 1, pos); !r) return io_fail(r.error());
        if (op != TraceWal::kOpAddEdge) break;
        pos += TraceWal::kRecordSize;
    }
    return pos;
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
    std::uint64_t pos = 0;
    while (*size - pos >= kRecordSize) {
        std::uint8_t rec[kRecordSize];
        // A read failure is returned, not taken for the end of the log: the
        // edges after it are acknowledged ones, and the ids they name must
        // never be handed out again.
        if (auto r = f->read_exact_at(rec, kRecordSize, pos); !r) return io_fail(r.error());
        if (rec[0] != kOpAddEdge) break;
        edges.push_back(TraceEdge{io::get_u64(rec + 1), io::get_u64(rec + 9), io::get_u64(rec + 18),
                                  static_cast<EdgeType>(rec[17])});
        pos += kRecordSize;
    }
    end_ = {pos, *size};
    return edges;
}

IoResult<void> TraceWal::sync() const {
    auto f = io::File::open(path_, io::OpenMode::Append);
    if (!f) return io_fail(f.error());
    return f->full_sync();
}

}  // namespace qmr
