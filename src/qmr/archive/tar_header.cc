/*
 * Builds and decodes single 512-byte tar header blocks. HeaderBuilder starts from a zeroed block
 * carrying the GNU magic, and its setters write names and numbers into fixed fields. finish sums
 * the filled block, so it must follow every setter. The free functions read the same fields back
 * and compute both checksum variants for the reader.
 */
#include "qmr/archive/tar_header.h"

#include <algorithm>
#include <cstring>

namespace qmr::tar {

HeaderBuilder::HeaderBuilder() {
    std::memcpy(block_.data() + kMagic.offset, "ustar ", kMagic.size);
    block_[kVersion.offset] = ' ';
    block_[kVersion.offset + 1] = '\0';
}

void HeaderBuilder::set_name(std::string_view name) {
    const std::size_t n = std::min(name.size(), kName.size);
    std::memcpy(block_.data() + kName.offset, name.data(), n);
}

// A field of size s holds s-1 octal digits and a zero byte, so the 12-byte size field takes values
// up to 2^33-1 in octal. 2^34 is written in base-256 instead: 0x80 in byte 0, 0x04 in byte 7, and
// zeros elsewhere. The digits*3 >= 64 test keeps the shift defined.
void HeaderBuilder::set_number(Field f, std::uint64_t v) {
    std::uint8_t* p = block_.data() + f.offset;
    const std::size_t digits = f.size - 1;
    // Octal fits when v < 8^digits.
    if (digits * 3 >= 64 || v < (std::uint64_t{1} << (digits * 3))) {
        for (std::size_t i = digits; i-- > 0;) {
            p[i] = static_cast<std::uint8_t>('0' + (v & 7));
            v >>= 3;
        }
        p[digits] = 0;
        return;
    }
    std::memset(p, 0, f.size);
    for (std::size_t i = f.size; i-- > 1 && v != 0;) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    p[0] = 0x80;
}

// The checksum field is blanked first to match how checksum counts it. The sum is at most 512 *
// 255 = 130560, below the 2^21 limit of seven octal digits, so it is always written in octal.
const Block& HeaderBuilder::finish() {
    std::memset(block_.data() + kChecksum.offset, ' ', kChecksum.size);
    set_number(kChecksum, checksum(block_));
    return block_;
}

std::uint32_t checksum(const Block& b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
        sum += in_field ? ' ' : b[i];
    }
    return sum;
}

std::int64_t checksum_signed(const Block& b) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
        sum += in_field ? ' ' : static_cast<std::int8_t>(b[i]);
    }
    return sum;
}

// Example: "0001750" and a zero byte in an 8-byte field reads as 1000. Blanks and zero bytes alone
// read as 0. Any other byte after the digits makes the field malformed, as does a value over 64
// bits.
std::optional<std::uint64_t> parse_number(const Block& b, Field f) {
    const std::uint8_t* p = b.data() + f.offset;
    if (p[0] & 0x80) {
        // Base-256: a set sign bit (0xFF) means a negative number, which no
        // field here may hold.
        if (p[0] != 0x80) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 1; i < f.size; ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size && p[i] == ' ') ++i;  // leading blanks
    std::uint64_t v = 0;
    bool any = false;
    for (; i < f.size && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 61) return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    for (; i < f.size; ++i) {
        if (p[i] != ' ' && p[i] != 0) return std::nullopt;  // only terminators may follow
    }
    if (!any) return std::uint64_t{0};
    return v;
}

std::string parse_text(const Block& b, Field f) {
    const char* p = reinterpret_cast<const char*>(b.data() + f.offset);
    return std::string(p, strnlen(p, f.size));
}

}  // namespace qmr::tar
