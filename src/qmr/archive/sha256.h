// SHA-256 fed incrementally, so a large file is digested chunk by chunk
// rather than held in memory whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmr {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& o) noexcept;
    Sha256& operator=(Sha256&& o) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t n);
    // The digest of everything fed so far; the object is spent afterwards.
    Digest finish();

    // 64 lower-case hexadecimal digits, two per byte in byte order.
    static std::string hex(const Digest& d);

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

}  // namespace qmr
