// Shared steps of the append-only logs: finding out whether a log file is
// there, and appending one encoded batch so that a torn record never sits
// between whole ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmr/core/io_error.h"
#include "qmr/storage/file.h"

namespace qmr::io {

enum class LogPresence { Present, Absent, Unknown };

// Present when the file's metadata can be read, Absent when it does not
// exist, Unknown on any other failure.
LogPresence log_presence(const std::string& path);

enum class SyncKind { Data, Full };

// Whether a handle owes its log a cut. Moving hands the debt over, so that
// only one handle ever makes the cut.
struct OwedCut {
    bool owed = false;

    OwedCut() = default;
    OwedCut(const OwedCut&) = default;
    OwedCut& operator=(const OwedCut&) = default;
    OwedCut(OwedCut&& other) noexcept : owed(std::exchange(other.owed, false)) {}
    OwedCut& operator=(OwedCut&& other) noexcept {
        owed = std::exchange(other.owed, false);
        return *this;
    }
};

// What one handle knows about the end of its log file.
struct LogEnd {
    // End of the last whole record; nullopt when unknown (then nothing is
    // ever cut).
    std::optional<std::uint64_t> valid_end;
    // The file's length when valid_end was last established. Another handle
    // over the same directory may append meanwhile: a different length means
    // the bytes after valid_end are no longer the ones this handle judged.
    std::uint64_t seen_size = 0;
    // Set while the bytes of a failed append stand in the file because they
    // could not be cut off again: read back, they would count as records.
    OwedCut cut{};
};

// For a reload of a log that may be missing: the end to start from when there
// is no file to read ({0, 0} when it does not exist, unknown when its metadata
// cannot be read, so nothing is cut), or nullopt when it is present and must
// be read.
std::optional<LogEnd> end_without_file(const std::string& path);

// The end of the whole records of the log at `path` from offset `from` (a
// record boundary) up to `size`, before a torn tail; damage and read failures
// are returned.
using FindLogEnd = std::function<IoResult<std::uint64_t>(const std::string& path, std::uint64_t from, std::uint64_t size)>;

// Appends `bytes` to the open log `f` (opened in an append mode) and syncs
// it. A torn tail after the last whole record is cut first; when the file
// changed length since this handle last looked, `find_end` locates the end
// of the whole records again, so records another handle appended are kept;
// when that fails (damage, a read failure) nothing is written.
// On success `end` describes the new end; on failure the file is cut back to
// where the batch began (best effort: should that fail, `end` still marks the
// spot, and the next append cuts there).
IoResult<void> append_to_log(File& f, LogEnd& end, const std::vector<std::uint8_t>& bytes, SyncKind sync,
                             const FindLogEnd& find_end);

// Cuts the bytes of a failed append that `end` still owes a cut, unless the
// file changed length since (another handle appended after them). Whoever
// reads the log through this handle calls it first, and the handle's
// destructor tries once more; on failure the cut stays owed and the log must
// not be read.
IoResult<void> finish_cut(const std::string& path, LogEnd& end);

}  // namespace qmr::io
