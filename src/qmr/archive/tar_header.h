// One 512-byte tar header block in the GNU format, and the number fields
// shared by the tar writer and reader.
//
// Numbers are octal digits padded on the left with '0' and ended by one zero
// byte; a value too large for its field is written in the GNU base-256 form
// (high bit of the first byte set, the value big-endian in the rest), which
// the reader accepts too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr::tar {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kNameSize = 100;
// The name of the pseudo-entry that carries the long name of the next one.
inline constexpr std::string_view kLongLinkName = "././@LongLink";

enum class TypeFlag : char {
    RegularOld = '\0',  // a regular file in the oldest form
    Regular = '0',
    Directory = '5',
    GnuLongName = 'L',
    GnuLongLink = 'K',
};

// Field offsets and sizes within the block.
struct Field {
    std::size_t offset;
    std::size_t size;
};
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeFlag{156, 1};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kPrefix{345, 155};  // POSIX ustar only; GNU uses these bytes otherwise

using Block = std::array<std::uint8_t, kBlockSize>;

// A header block being built: all zero bytes but the GNU magic "ustar " and
// version " \0". Fields not set stay zero.
class HeaderBuilder {
public:
    HeaderBuilder();
    // The first 100 bytes of the name (a longer one goes in a long-name
    // entry first, see TarWriter).
    void set_name(std::string_view name);
    void set_mode(std::uint32_t mode) { set_number(kMode, mode); }
    void set_uid(std::uint64_t uid) { set_number(kUid, uid); }
    void set_gid(std::uint64_t gid) { set_number(kGid, gid); }
    void set_size(std::uint64_t size) { set_number(kSize, size); }
    void set_mtime(std::uint64_t mtime) { set_number(kMtime, mtime); }
    void set_type(TypeFlag t) { block_[kTypeFlag.offset] = static_cast<std::uint8_t>(t); }
    // Fills the checksum field; call last.
    const Block& finish();

private:
    void set_number(Field f, std::uint64_t v);
    Block block_{};
};

// The checksum the tar format defines: the sum of the block's bytes, taken
// unsigned, with the checksum field counted as eight blanks.
std::uint32_t checksum(const Block& b);
// The same sum with the bytes taken as signed, which some old writers used.
std::int64_t checksum_signed(const Block& b);

// A number field (octal, blank or zero terminated, or base-256); nothing
// when it is malformed.
std::optional<std::uint64_t> parse_number(const Block& b, Field f);
// A text field up to its first zero byte.
std::string parse_text(const Block& b, Field f);

inline bool is_zero_block(const Block& b) {
    for (std::uint8_t c : b) {
        if (c != 0) return false;
    }
    return true;
}

}  // namespace qmr::tar
