// Reads a tar archive entry by entry: GNU and POSIX ustar headers, GNU long
// names, base-256 numbers. Every header's checksum is verified; a damaged
// header, a cut-off archive or a long name above kMaxLongName bytes is an
// InvalidData error. The archive ends at its first zero block or at the end
// of the file on a block boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qmr/core/io_error.h"
#include "qmr/archive/tar_header.h"
#include "qmr/storage/file.h"

namespace qmr::tar {

struct Entry {
    std::string name;  // the long name when one was given
    char type = '0';
    std::uint64_t size = 0;  // bytes of data, as the header says

    bool is_regular_file() const { return type == '0' || type == '\0'; }
};

class TarReader {
public:
    // A name longer than this is refused rather than read into memory.
    static constexpr std::uint64_t kMaxLongName = 65536;

    static IoResult<TarReader> open(const std::string& path);

    // The next entry, skipping what is left of the current one's data;
    // nothing at the end of the archive.
    IoResult<std::optional<Entry>> next();
    // Up to n bytes of the current entry's data; 0 at its end.
    IoResult<std::size_t> read(void* buf, std::size_t n);

private:
    explicit TarReader(io::File file, std::uint64_t file_size) : file_(std::move(file)), file_size_(file_size) {}

    IoResult<std::optional<Block>> read_header();

    io::File file_;
    std::uint64_t file_size_;
    std::uint64_t pos_ = 0;        // where the next unread byte is
    std::uint64_t data_left_ = 0;  // unread data bytes of the current entry
    std::uint64_t padding_ = 0;    // padding after the current entry's data
};

}  // namespace qmr::tar
