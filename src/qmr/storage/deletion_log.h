// Deleted pack ids: an append-only file of u64 ids, held in memory as a set.
// A deleted id stays deleted for the life of the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "qmr/core/ids.h"
#include "qmr/core/io_error.h"
#include "qmr/storage/log_file.h"

namespace qmr {

class DeletionLog {
public:
    DeletionLog(DeletionLog&&) noexcept = default;
    DeletionLog& operator=(DeletionLog&&) noexcept = default;
    // Makes a cut still owed (see finish_cut), so that the records of a
    // failed append are not read as acknowledged by the next open.
    ~DeletionLog() { (void)finish_cut(); }

    static constexpr const char* kFileName = "deletion_log.bin";

    // An absent or unstatable file gives an empty set; a read failure is
    // returned.
    static IoResult<DeletionLog> open(const std::string& dir);

    // Writes the id and fully syncs it; the set changes only after the sync.
    IoResult<void> append(PackId pack_id);

    // Reads the file again; on failure the set is left as it was.
    IoResult<void> reload();

    // Cuts off an id whose append failed and could not be undone at once,
    // so that no reader of the file takes it for a deletion (see
    // io::finish_cut). Called before the file is read again.
    IoResult<void> finish_cut() { return io::finish_cut(path_, end_); }

    bool contains(PackId pack_id) const { return deleted_.contains(pack_id); }
    const std::unordered_set<PackId>& deleted() const { return deleted_; }
    const std::string& path() const { return path_; }

private:
    explicit DeletionLog(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::unordered_set<PackId> deleted_;
    // End of the last whole id; 1 to 7 torn bytes after it are cut before the
    // next append so later ids stay on the 8-byte grid.
    io::LogEnd end_;
};

}  // namespace qmr
