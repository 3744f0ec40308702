/*
 * Writes GNU tar entries through a BufferedWriter. Each append method takes a header, and
 * write_header puts out any long-name entry and then the header. The data follows, and pad fills
 * its last block. finish must come last, because bytes may sit in the buffer until its flush.
 */
#include "qmr/archive/tar_writer.h"

#include <algorithm>
#include <vector>

namespace qmr::tar {

namespace {

constexpr std::size_t kCopyChunk = 65536;
const std::uint8_t kZeros[kBlockSize] = {};

}  // namespace

// Example: a 150-byte name becomes a pseudo-entry of size 151, the name plus its zero byte, padded
// by 361 bytes to one block. The real header's name field then keeps the first 100 bytes. A name
// of exactly 100 bytes fits without a terminator.
IoResult<void> TarWriter::write_header(HeaderBuilder& header, std::string_view name) {
    if (name.size() > kNameSize) {
        // GNU long name: a pseudo-entry whose data is the name and a zero
        // byte; the real header keeps the name's first 100 bytes.
        HeaderBuilder link;
        link.set_name(kLongLinkName);
        link.set_mode(0);
        link.set_uid(0);
        link.set_gid(0);
        link.set_size(name.size() + 1);
        link.set_mtime(0);
        link.set_type(TypeFlag::GnuLongName);
        const Block& b = link.finish();
        if (auto r = out_.write(b.data(), b.size()); !r) return r;
        if (auto r = out_.write(name.data(), name.size()); !r) return r;
        if (auto r = out_.write(kZeros, 1); !r) return r;
        if (auto r = pad(name.size() + 1); !r) return r;
    }
    header.set_name(name);
    const Block& b = header.finish();
    return out_.write(b.data(), b.size());
}

IoResult<void> TarWriter::pad(std::uint64_t size) {
    const std::size_t rem = static_cast<std::size_t>(size % kBlockSize);
    if (rem == 0) return {};
    return out_.write(kZeros, kBlockSize - rem);
}

// A negative mtime is written as 0, and a directory's size as 0 whatever st reports.
HeaderBuilder TarWriter::from_stat(const io::FileStat& st, TypeFlag type) {
    HeaderBuilder h;
    h.set_mode(st.mode);
    h.set_uid(st.uid);
    h.set_gid(st.gid);
    h.set_mtime(st.mtime < 0 ? 0 : static_cast<std::uint64_t>(st.mtime));
    h.set_size(type == TypeFlag::Directory ? 0 : st.size);
    h.set_type(type);
    return h;
}

IoResult<void> TarWriter::append(std::string_view name, HeaderBuilder header, std::span<const std::uint8_t> data) {
    if (auto r = write_header(header, name); !r) return r;
    if (auto r = out_.write(data.data(), data.size()); !r) return r;
    return pad(data.size());
}

IoResult<void> TarWriter::append_dir(std::string_view name, const io::FileStat& st) {
    HeaderBuilder h = from_stat(st, TypeFlag::Directory);
    return write_header(h, name);
}

// The source is opened before the header is written, so a file that cannot be opened adds nothing.
// A 150000-byte file is copied in chunks of 65536, 65536 and 18928 bytes and padded by 16. An
// empty one allocates no buffer and writes only its header.
IoResult<void> TarWriter::append_file(std::string_view name, const io::FileStat& st, const std::string& source) {
    auto in = io::File::open(source, io::OpenMode::Read);
    if (!in) return io_fail(in.error());
    HeaderBuilder h = from_stat(st, TypeFlag::Regular);
    if (auto r = write_header(h, name); !r) return r;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, kCopyChunk)));
    for (std::uint64_t left = st.size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (auto r = in->read_exact(chunk.data(), n); !r) return r;
        if (auto r = out_.write(chunk.data(), n); !r) return r;
        left -= n;
    }
    return pad(st.size);
}

IoResult<void> TarWriter::finish() {
    if (auto r = out_.write(kZeros, kBlockSize); !r) return r;
    if (auto r = out_.write(kZeros, kBlockSize); !r) return r;
    return out_.flush();
}

}  // namespace qmr::tar
