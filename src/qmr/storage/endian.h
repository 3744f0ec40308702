// Little-endian encoding of integers and floats into byte buffers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qmr::io {

// The assert makes every memcpy below yield little-endian bytes, so on a big-endian host the build
// fails instead of writing bytes in reverse order.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

inline void put_u8(std::vector<std::uint8_t>& b, std::uint8_t v) { b.push_back(v); }

template <class T>
inline void put_le(std::vector<std::uint8_t>& b, T v) {
    // Copying through a local array appends the value's sizeof(T) raw bytes in host order, which
    // the assert fixes as little-endian; for example, put_u32(b, 0x01020304) appends 04 03 02 01.
    std::uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    b.insert(b.end(), tmp, tmp + sizeof(T));
}
inline void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) { put_le(b, v); }
inline void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) { put_le(b, v); }
inline void put_u64(std::vector<std::uint8_t>& b, std::uint64_t v) { put_le(b, v); }
inline void put_f32(std::vector<std::uint8_t>& b, float v) { put_le(b, v); }
inline void put_bytes(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}

// Stores v at p (no bounds: the caller sized the buffer).
template <class T>
inline void store_le(std::uint8_t* p, T v) {
    // Writing through memcpy rather than a cast keeps an unaligned p legal.
    std::memcpy(p, &v, sizeof(T));
}

template <class T>
inline T get_le(const std::uint8_t* p) {
    // p must point at sizeof(T) readable bytes, since nothing here checks a length; memcpy lets p
    // be unaligned.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return get_le<std::uint16_t>(p); }
inline std::uint32_t get_u32(const std::uint8_t* p) { return get_le<std::uint32_t>(p); }
inline std::uint64_t get_u64(const std::uint8_t* p) { return get_le<std::uint64_t>(p); }
inline float get_f32(const std::uint8_t* p) { return get_le<float>(p); }

// Bounds-checked reader over a byte span: every get fails (returns false)
// rather than reading past the end.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    explicit ByteReader(const std::vector<std::uint8_t>& v) : p_(v.data()), n_(v.size()) {}

    // This cannot underflow, because pos_ only advances after a check that remaining() covers the
    // step, which keeps pos_ <= n_.
    std::size_t remaining() const { return n_ - pos_; }
    std::size_t position() const { return pos_; }

    template <class T>
    bool get(T& out) {
        // On a short span nothing is consumed and out is left untouched, so the caller can report
        // the error at position().
        if (remaining() < sizeof(T)) return false;
        std::memcpy(&out, p_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool bytes(void* out, std::size_t n) {
        if (remaining() < n) return false;
        // When n is 0 the copy is skipped, so out may be null for an empty read.
        if (n) std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace qmr::io
