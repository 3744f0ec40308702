// Writes a tar archive in the GNU format to an open file: entries with
// their data padded to whole blocks, names longer than the header's name
// field as GNU long-name entries, and two zero blocks at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qmr/core/io_error.h"
#include "qmr/archive/tar_header.h"
#include "qmr/storage/file.h"

namespace qmr::tar {

class TarWriter {
public:
    explicit TarWriter(io::File& file) : out_(file, kBufferSize) {}

    // An entry named `name` whose header is `header` (type and size set,
    // among others; name and checksum are filled here) followed by `data`,
    // whose length must be the header's size.
    IoResult<void> append(std::string_view name, HeaderBuilder header, std::span<const std::uint8_t> data);
    // A directory entry for `name` with the metadata of `st`.
    IoResult<void> append_dir(std::string_view name, const io::FileStat& st);
    // A regular-file entry for `name` with the metadata of `st`, its content
    // read from `source`: exactly st.size bytes (a file that has become
    // shorter fails).
    IoResult<void> append_file(std::string_view name, const io::FileStat& st, const std::string& source);
    // The two zero blocks that end the archive, and the buffered bytes.
    IoResult<void> finish();

private:
    static constexpr std::size_t kBufferSize = 1 << 20;

    // The long-name entry when `name` does not fit the header, then the
    // header itself.
    IoResult<void> write_header(HeaderBuilder& header, std::string_view name);
    IoResult<void> pad(std::uint64_t size);
    static HeaderBuilder from_stat(const io::FileStat& st, TypeFlag type);

    io::BufferedWriter out_;
};

}  // namespace qmr::tar
