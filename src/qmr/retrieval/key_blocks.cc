#include "qmr/retrieval/key_blocks.h"

namespace qmr {

void KeyBlocks::reserve(std::size_t slots) { reserved_ = std::max(reserved_, slots); }

KeyBlocks::Chunk& KeyBlocks::own_chunk(std::size_t slot) {
    std::shared_ptr<Chunk>& chunk = chunks_[slot / CHUNK_SLOTS];
    if (chunk.use_count() > 1) {
        auto copy = std::make_shared<Chunk>();
        copy->reserve(chunk->capacity());
        copy->assign(chunk->begin(), chunk->end());
        chunk = std::move(copy);
    }
    return *chunk;
}

void KeyBlocks::append(std::span<const float> key) {
    const std::size_t slot = slots_;
    const std::size_t in_chunk = slot % CHUNK_SLOTS;
    if (in_chunk == 0) {
        // A chunk the reserved slots will fill is allocated whole; the last
        // one only as far as they reach, growing as usual past that.
        const std::size_t want = std::min(CHUNK_SLOTS, std::max(reserved_, slot + 1) - slot);
        auto chunk = std::make_shared<Chunk>();
        chunk->reserve((want + F32_LANES - 1) / F32_LANES * len_ * F32_LANES);
        chunks_.push_back(std::move(chunk));
    }
    Chunk& chunk = own_chunk(slot);
    if (in_chunk % F32_LANES == 0) chunk.resize(chunk.size() + len_ * F32_LANES, 0.0f);
    ++slots_;
    float* base = chunk.data() + index(slot, 0);
    for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = key[j];
}

void KeyBlocks::write(std::size_t slot, std::span<const float> key) {
    Chunk& chunk = own_chunk(slot);
    float* base = chunk.data() + index(slot, 0);
    for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = key[j];
}

float KeyBlocks::value(std::size_t slot, std::size_t j) const { return (*chunks_[slot / CHUNK_SLOTS])[index(slot, j)]; }

void KeyBlocks::pop_back() {
    const std::size_t last = slots_ - 1;
    --slots_;
    const std::size_t in_chunk = last % CHUNK_SLOTS;
    if (in_chunk == 0) {
        chunks_.pop_back();
        return;
    }
    Chunk& chunk = own_chunk(last);
    float* base = chunk.data() + index(last, 0);
    for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = 0.0f;
    if (in_chunk % F32_LANES == 0) chunk.resize(chunk.size() - len_ * F32_LANES);
}

}  // namespace qmr
