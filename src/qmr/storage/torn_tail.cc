/*
 * Decides whether a record that cannot be whole is a torn tail or damage by reading everything
 * after it. The rest of the file is read in fixed 64 KiB chunks, so memory stays bounded however
 * long the tail is.
 */
#include "qmr/storage/torn_tail.h"

#include <algorithm>
#include <vector>

namespace qmr::io {

IoError damaged_record(const std::string& path, std::uint64_t offset, std::string_view why) {
    return IoError::invalid_data("damaged record at offset " + std::to_string(offset) + " in " + path + ": " +
                                 std::string(why));
}

IoResult<void> check_torn_tail(File& f, std::uint64_t offset, std::uint64_t judged, std::uint64_t size,
                               std::string_view why) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> buf;
    // The scan starts after the judged bytes, clamped to the file size. For offset 100, judged 26
    // and size 110, the start is min(126, 110) = 110, the loop never runs, and the record counts
    // as a torn tail.
    for (std::uint64_t pos = std::min(offset + judged, size); pos < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - pos));
        buf.resize(n);
        if (auto r = f.read_exact_at(buf.data(), n, pos); !r) return r;
        // One nonzero byte anywhere after the record is enough to call it damage.
        if (std::any_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b != 0; }))
            return io_fail(damaged_record(f.path(), offset, why));
        pos += n;
    }
    return {};
}

}  // namespace qmr::io
