/*
 * Loads and extends the file of deleted pack ids. open builds a log for the directory's file and
 * fills it through reload, which counts only whole 8-byte ids. append writes one id through
 * io::append_to_log with a full sync, and only then adds it to the set.
 */
#include "qmr/storage/deletion_log.h"

#include <utility>
#include <vector>

#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"

namespace qmr {

IoResult<DeletionLog> DeletionLog::open(const std::string& dir) {
    DeletionLog log(io::join_path(dir, kFileName));
    if (auto r = log.reload(); !r) return io_fail(r.error());
    return log;
}

IoResult<void> DeletionLog::reload() {
    if (auto none = io::end_without_file(path_)) {
        deleted_.clear();
        end_ = *none;
        return {};
    }
    auto data = io::read_file(path_);
    if (!data) return io_fail(data.error());
    std::unordered_set<PackId> ids;
    // Rounds down to whole ids: 19 bytes give 16, so two ids, with 3 torn bytes left over.
    const std::size_t whole = data->size() / 8 * 8;
    for (std::size_t pos = 0; pos < whole; pos += 8) ids.insert(io::get_u64(data->data() + pos));
    deleted_ = std::move(ids);
    // Keeps both the end of the last whole id and the file size, so the torn bytes can be cut
    // before the next append.
    end_ = {whole, data->size()};
    return {};
}

IoResult<void> DeletionLog::append(PackId pack_id) {
    std::vector<std::uint8_t> buf;
    buf.reserve(8);
    io::put_u64(buf, pack_id);
    auto f = io::File::open(path_, io::OpenMode::CreateAppend);
    if (!f) return io_fail(f.error());
    // Ids another handle appended are whole 8-byte records; a torn id after them is cut.
    auto find_end = [](const std::string&, std::uint64_t from, std::uint64_t size) -> IoResult<std::uint64_t> {
        // With from 16 and size 35, this gives 16 + 19 / 8 * 8 = 32.
        return from + (size - from) / 8 * 8;
    };
    if (auto r = io::append_to_log(*f, end_, buf, io::SyncKind::Full, find_end); !r) return r;
    deleted_.insert(pack_id);
    return {};
}

}  // namespace qmr
