/*
 * Keeps the LRU map behind a pointer whose null state means unsized, so each method checks for the
 * map first and does nothing or answers nothing without it.
 */
#include "qmr/engine/fingerprint_cache.h"

namespace qmr {

void FingerprintCache::set_capacity(std::size_t capacity) {
    if (capacity == 0) {
        cache_.reset();
    } else if (!cache_) {
        cache_ = std::make_unique<LruCache<std::uint64_t, PackId>>(capacity);
    } else if (capacity != cache_->capacity()) {
        cache_->set_capacity(capacity);
    }
}

std::optional<PackId> FingerprintCache::get(std::uint64_t fingerprint) {
    if (!cache_) return std::nullopt;
    if (const PackId* id = cache_->get(fingerprint)) return *id;
    return std::nullopt;
}

void FingerprintCache::put(std::uint64_t fingerprint, PackId pack_id) {
    if (cache_) cache_->put(fingerprint, pack_id);
}

void FingerprintCache::release(std::uint64_t fingerprint) {
    if (cache_) cache_->remove(fingerprint);
}

}  // namespace qmr
