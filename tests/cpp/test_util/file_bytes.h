// Raw file access for tests that build or inspect stored bytes directly.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qmr::test {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes through stream iterators; a path that cannot be opened gives
// an empty vector, just as an empty file does.
inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const Bytes& b, bool append = false) {
    // Truncates unless append is set, in which case the bytes go after the existing contents;
    // binary mode keeps bytes untranslated.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& s) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << s;
}

// Little-endian field builders for golden bytes.
inline void le(Bytes& b, std::uint64_t v, int width) {
    // Appends the low `width` bytes of v, least significant first: le(b, 0x0102, 4) appends 02 01
    // 00 00.
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace qmr::test
