/*
 * Walks a tar archive with positioned reads, bounded by the size taken once at open. next first
 * skips the unread data and padding of the current entry. It then reads headers until it finds a
 * real entry, folding GNU long-name pseudo-entries into that entry's name. read hands out that
 * entry's data up to data_left_.
 */
#include "qmr/archive/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qmr::tar {

namespace {

IoError malformed(const std::string& what) { return IoError::invalid_data("malformed tar archive: " + what); }

// Example: size 1000 leaves 488 bytes in its last block and needs 24; a multiple of 512, 0
// included, needs none.
std::uint64_t padding_for(std::uint64_t size) {
    const std::uint64_t rem = size % kBlockSize;
    return rem == 0 ? 0 : kBlockSize - rem;
}

}  // namespace

IoResult<TarReader> TarReader::open(const std::string& path) {
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto size = f->size();
    if (!size) return io_fail(size.error());
    return TarReader(std::move(*f), *size);
}

// Only the first zero block is read as the end. The stored checksum may match either the unsigned
// or the signed sum.
IoResult<std::optional<Block>> TarReader::read_header() {
    if (pos_ == file_size_) return std::optional<Block>();  // ended without zero blocks
    if (file_size_ - pos_ < kBlockSize) return io_fail(malformed("truncated header"));
    Block b;
    if (auto r = file_.read_exact_at(b.data(), b.size(), pos_); !r) return io_fail(r.error());
    pos_ += kBlockSize;
    if (is_zero_block(b)) return std::optional<Block>();
    auto stored = parse_number(b, kChecksum);
    if (!stored || (*stored != checksum(b) && static_cast<std::int64_t>(*stored) != checksum_signed(b))) {
        return io_fail(malformed("header checksum mismatch"));
    }
    return std::optional<Block>(b);
}

IoResult<std::optional<Entry>> TarReader::next() {
    pos_ += data_left_ + padding_;
    data_left_ = 0;
    padding_ = 0;
    if (pos_ > file_size_) return io_fail(malformed("truncated entry"));

    std::optional<std::string> long_name;
    for (;;) {
        auto h = read_header();
        if (!h) return io_fail(h.error());
        if (!*h) return std::optional<Entry>();
        const Block& b = **h;
        auto size = parse_number(b, kSize);
        if (!size) return io_fail(malformed("bad size field"));
        const char type = static_cast<char>(b[kTypeFlag.offset]);
        const std::uint64_t room = file_size_ - pos_;
        // The check below tests size first, then pad against room - size, so size + pad is never
        // computed and cannot overflow.
        const std::uint64_t pad = padding_for(*size);
        // Data and padding must lie within the file (a cut-off last entry
        // is reported now rather than as a short read later).
        if (*size > room || pad > room - *size) return io_fail(malformed("truncated entry data"));

        // The pseudo-entry's data is read whole and skipped with its padding; a 'K' link name is
        // discarded. An 'L' name is cut at its first zero byte and held for the next real header,
        // and a later 'L' replaces an earlier one.
        if (type == static_cast<char>(TypeFlag::GnuLongName) || type == static_cast<char>(TypeFlag::GnuLongLink)) {
            if (*size > kMaxLongName) return io_fail(malformed("long name too large"));
            std::string text(static_cast<std::size_t>(*size), '\0');
            if (auto r = file_.read_exact_at(text.data(), text.size(), pos_); !r) return io_fail(r.error());
            pos_ += *size + pad;
            if (type == static_cast<char>(TypeFlag::GnuLongName)) {
                text.resize(strnlen(text.c_str(), text.size()));
                long_name = std::move(text);
            }
            continue;
        }

        Entry e;
        e.type = type;
        e.size = *size;
        if (long_name) {
            e.name = std::move(*long_name);
        } else {
            e.name = parse_text(b, kName);
            // POSIX ustar keeps the start of a long name in the prefix field.
            if (std::memcmp(b.data() + kMagic.offset, "ustar\0", kMagic.size) == 0) {
                // GNU headers carry "ustar " with a blank, so they never match here and their
                // bytes at the prefix offset are not read as a name.
                std::string prefix = parse_text(b, kPrefix);
                if (!prefix.empty()) e.name = prefix + "/" + e.name;
            }
        }
        data_left_ = *size;
        padding_ = pad;
        return std::optional<Entry>(std::move(e));
    }
}

// A failed read leaves pos_ and data_left_ unchanged.
IoResult<std::size_t> TarReader::read(void* buf, std::size_t n) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_left_));
    if (take == 0) return std::size_t{0};
    if (auto r = file_.read_exact_at(buf, take, pos_); !r) return io_fail(r.error());
    pos_ += take;
    data_left_ -= take;
    return take;
}

}  // namespace qmr::tar
