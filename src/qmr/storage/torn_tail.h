// Telling a torn tail from damage in a file of records.
//
// An interrupted append leaves a torn tail: a record that runs past the end
// of the file, or (a file system can extend a file with zeros after a crash)
// a record that cannot be whole followed by nothing but zero bytes. Such a
// tail holds nothing acknowledged and is cut before the next append. Any
// other record that cannot be one this system wrote is damage: the records
// after it may be acknowledged ones, so it is reported and nothing is cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qmr/core/io_error.h"
#include "qmr/storage/file.h"

namespace qmr::io {

// "damaged record at offset {offset} in {path}: {why}", of the invalid-data
// kind.
IoError damaged_record(const std::string& path, std::uint64_t offset, std::string_view why);

// Judges the record at `offset` of `f` (`size` bytes long), whose first
// `judged` bytes showed that it cannot be whole for the reason `why`:
// success when only zero bytes follow those up to `size` (a torn tail),
// else the damaged_record error. A read failure is returned.
IoResult<void> check_torn_tail(File& f, std::uint64_t offset, std::uint64_t judged, std::uint64_t size,
                               std::string_view why);

}  // namespace qmr::io
