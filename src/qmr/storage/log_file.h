// Shared steps of the append-only logs: finding out whether a log file is
// there, and appending one encoded batch so that a torn record never sits
// between whole ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qmr/core/io_error.h"
#include "qmr/storage/file.h"

namespace qmr::io {

enum class LogPresence { Present, Absent, Unknown };

// Present when the file's metadata can be read, Absent when it does not
// exist, Unknown on any other failure.
LogPresence log_presence(const std::string& path);

enum class SyncKind { Data, Full };

// Appends `bytes` to the open log `f` (opened in an append mode) and syncs
// it. When `valid_end` is known and the file is longer, the torn tail beyond
// it is cut first. On success `valid_end` becomes the new end; on failure the
// file is cut back to where the batch began (best effort: should that fail,
// `valid_end` still marks the spot, and the next append cuts there).
IoResult<void> append_to_log(File& f, std::optional<std::uint64_t>& valid_end, const std::vector<std::uint8_t>& bytes,
                             SyncKind sync);

}  // namespace qmr::io
