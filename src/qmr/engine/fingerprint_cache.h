// The fingerprint cache: a caller's u64 request fingerprint mapped to the
// pack id last written for it, so a repeated request can skip its write.
//
// Unsized (holding nothing, ignoring puts) until a capacity above 0 is set.
// Memory only; not told about deletions, so it may name a deleted pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qmr/core/ids.h"
#include "qmr/core/lru_cache.h"

namespace qmr {

class FingerprintCache {
public:
    // 0 drops the cache and its entries; otherwise creates it, or shrinks it
    // by dropping least recently used entries (growing keeps them all).
    void set_capacity(std::size_t capacity);

    // The pack id stored for the fingerprint, which becomes the most
    // recently used entry; nothing when unsized or absent.
    std::optional<PackId> get(std::uint64_t fingerprint);
    // Stores the pack id as the most recently used entry, evicting the least
    // recently used one from a full cache; no effect when unsized.
    void put(std::uint64_t fingerprint, PackId pack_id);
    // Drops the fingerprint's entry if there is one.
    void release(std::uint64_t fingerprint);

    std::size_t size() const { return cache_ ? cache_->size() : 0; }
    // 0 when unsized.
    std::size_t capacity() const { return cache_ ? cache_->capacity() : 0; }

private:
    // Held by pointer: the LRU map cannot move, the engine must.
    std::unique_ptr<LruCache<std::uint64_t, PackId>> cache_;
};

}  // namespace qmr
