/*
 * Gives OpenSSL's EVP SHA-256 context single ownership behind a move-only class. The constructor
 * allocates and initializes the context and stops the process if it cannot. `update` and `finish`
 * hash through it, and `hex` formats the 32-byte result.
 */
#include "qmr/archive/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "qmr/core/fatal.h"

namespace qmr {

namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // If initialization fails, the half-made context is freed and set to null, so the single check
    // below covers both failures.
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    fatal_check(ctx != nullptr, "SHA-256 unavailable");
    ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

// The moved-from object holds null. Freeing null is a no-op in OpenSSL, so its destructor does
// nothing.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        EVP_MD_CTX_free(ctx_of(ctx_));
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t n) {
    // Zero-length input is skipped without calling OpenSSL, since it would not change the digest.
    if (n == 0) return;
    fatal_check(EVP_DigestUpdate(ctx_of(ctx_), data, n) == 1, "SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    // Fails unless OpenSSL reports exactly 32 bytes, the size of `Digest`.
    fatal_check(EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) == 1 && len == out.size(),
                "SHA-256 final failed");
    return out;
}

std::string Sha256::hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (std::uint8_t b : d) {
        // High nibble first, so byte 0xA5 becomes "a5".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

}  // namespace qmr
