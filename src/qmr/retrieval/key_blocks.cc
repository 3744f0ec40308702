#include "qmr/retrieval/key_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qmr/core/fatal.h"
#include "qmr/core/page_stock.h"
#include "qmr/retrieval/interleave_kernel.h"

namespace qmr {

KeyBlocks::Chunk::Chunk(const Chunk& o) {
    reserve(o.capacity_);
    if (o.size_ > 0) std::memcpy(data_, o.data_, o.size_ * sizeof(float));
    size_ = o.size_;
    clean_ = std::max(clean_, size_);
}

namespace {

// Chunks from this size on take their pages from an open PageStock, else
// from malloc, uncleared.
constexpr std::size_t kStockedBytes = 64 * 1024;

}  // namespace

KeyBlocks::Chunk::~Chunk() { release(); }

void KeyBlocks::Chunk::release() {
    if (mapped_ > 0) {
        PageStock::give(data_, mapped_, mapped_);
    } else {
        std::free(data_);
    }
}

void KeyBlocks::Chunk::reserve(std::size_t n, bool stocked) {
    if (n <= capacity_) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(float)) throw std::bad_alloc();
    float* p = nullptr;
    std::size_t mapped = 0;
    std::size_t clean = n;
    if (n * sizeof(float) >= kStockedBytes && stocked && PageStock::is_open()) {
        const std::size_t page = PageStock::page_size();
        const PageStock::Taken t = PageStock::take((n * sizeof(float) + page - 1) / page * page, false);
        p = static_cast<float*>(t.data);
        mapped = t.bytes;
        // Past the values copied below, the pages may hold anything.
        clean = size_;
    } else if (n * sizeof(float) >= kStockedBytes) {
        // Not calloc: a block the heap hands out again would be cleared
        // whole here, where resize clears only what the size reaches.
        p = static_cast<float*>(std::malloc(n * sizeof(float)));
        if (!p) throw std::bad_alloc();
        clean = size_;
    } else {
        p = static_cast<float*>(std::calloc(n, sizeof(float)));
        if (!p) throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(float));
    release();
    data_ = p;
    capacity_ = n;
    mapped_ = mapped;
    clean_ = clean;
}

void KeyBlocks::Chunk::resize(std::size_t n, bool touch) {
    if (n > capacity_) reserve(n);
    if (n > clean_) {
        std::memset(data_ + clean_, 0, (n - clean_) * sizeof(float));
        clean_ = n;
    }
    if (n < size_) std::memset(data_ + n, 0, (size_ - n) * sizeof(float));
    if (touch && n > size_) std::memset(data_ + size_, 0, (n - size_) * sizeof(float));
    size_ = n;
}

void KeyBlocks::reserve(std::size_t slots) { reserved_ = std::max(reserved_, slots); }

KeyBlocks::Chunk& KeyBlocks::own_chunk(std::size_t slot) {
    std::shared_ptr<Chunk>& chunk = chunks_[slot / CHUNK_SLOTS];
    if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
}

// Gives `chunk` at least `floats` values, the new ones 0 (their pages
// written now with `touch`). Past its reserved room a chunk takes its whole
// size at once: growing it step by step would copy its keys again at each
// step.
void KeyBlocks::grow_chunk(Chunk& chunk, std::size_t floats, std::size_t whole, bool touch) {
    if (chunk.size() >= floats) return;
    if (floats > chunk.capacity()) chunk.reserve(std::max(floats, whole));
    chunk.resize(floats, touch);
}

void KeyBlocks::make_room(std::size_t n) {
    const std::size_t block = len_ * F32_LANES;
    if (n == 0 || block == 0) return;
    const std::size_t end = slots_ + n;
    for (std::size_t first = slots_ / CHUNK_SLOTS * CHUNK_SLOTS; first < end; first += CHUNK_SLOTS) {
        const std::size_t c = first / CHUNK_SLOTS;
        Chunk* chunk = nullptr;
        if (c < chunks_.size()) {
            chunk = &own_chunk(first);
        } else {
            const std::size_t s = c - chunks_.size();
            if (spare_.size() <= s) spare_.resize(s + 1);
            // A spare shared by a copy of this KeyBlocks is left to it.
            if (!spare_[s] || spare_[s].use_count() > 1) spare_[s] = std::make_shared<Chunk>();
            chunk = spare_[s].get();
        }
        const std::size_t blocks = (std::min(end - first, CHUNK_SLOTS) + F32_LANES - 1) / F32_LANES;
        grow_chunk(*chunk, blocks * block, CHUNK_BLOCKS * block, true);
    }
}

void KeyBlocks::start_chunk(std::size_t slot) {
    if (!spare_.empty()) {
        chunks_.push_back(std::move(spare_.front()));
        spare_.erase(spare_.begin());
        return;
    }
    // A chunk is allocated whole where reserved slots reach into it, so the
    // appends after them (the first write after an open) do not move it. A
    // stock's pages are resident: only a chunk the reserved slots fill takes
    // them; the last one takes memory whose pages come as they are written.
    const std::size_t want = std::min(CHUNK_SLOTS, std::max(reserved_, slot + 1) - slot);
    auto chunk = std::make_shared<Chunk>();
    if (reserved_ > slot) {
        chunk->reserve(CHUNK_BLOCKS * len_ * F32_LANES, want == CHUNK_SLOTS);
    } else {
        chunk->reserve((want + F32_LANES - 1) / F32_LANES * len_ * F32_LANES);
    }
    chunks_.push_back(std::move(chunk));
}

void KeyBlocks::append(std::span<const float> key) {
    const std::size_t slot = slots_;
    const std::size_t in_chunk = slot % CHUNK_SLOTS;
    if (in_chunk == 0) start_chunk(slot);
    Chunk& chunk = own_chunk(slot);
    grow_chunk(chunk, (in_chunk / F32_LANES + 1) * len_ * F32_LANES, CHUNK_BLOCKS * len_ * F32_LANES, false);
    ++slots_;
    float* base = chunk.data() + index(slot, 0);
    // One store per value, each to another lane group: unrolled, the loop's
    // own work no longer outweighs the stores (an open appends every key).
#pragma GCC unroll 8
    for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = key[j];
}

void KeyBlocks::append_block(const float* keys) {
    const std::size_t slot = slots_;
    const std::size_t in_chunk = slot % CHUNK_SLOTS;
    if (in_chunk == 0) start_chunk(slot);
    Chunk& chunk = own_chunk(slot);
    const std::size_t block = len_ * F32_LANES;
    const std::size_t end = (in_chunk / F32_LANES + 1) * block;
    // A chunk's size covers whole blocks: one short of `end` ends where this
    // block starts, so every value the growth adds is written below.
    if (chunk.size() < end) {
        if (end > chunk.capacity()) chunk.reserve(std::max(end, CHUNK_BLOCKS * block));
        chunk.extend_written(end);
    }
    slots_ += F32_LANES;
    interleave_block(keys, len_, chunk.data() + index(slot, 0));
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

float* KeyBlocks::ahead_data(std::size_t slot) {
    const std::size_t c = slot / CHUNK_SLOTS;
    const std::shared_ptr<Chunk>* chunk = nullptr;
    if (c < chunks_.size()) {
        chunk = &chunks_[c];
    } else if (c - chunks_.size() < spare_.size()) {
        chunk = &spare_[c - chunks_.size()];
    }
    const std::size_t floats = (slot % CHUNK_SLOTS / F32_LANES + 1) * len_ * F32_LANES;
    if (chunk == nullptr || !*chunk || chunk->use_count() > 1 || (*chunk)->size() < floats)
        throw FatalCheck("key blocks written ahead of the room made for them");
    return (*chunk)->data() + index(slot, 0);
}

void KeyBlocks::write_ahead(std::size_t ahead, std::span<const float> key) {
    float* base = ahead_data(slots_ + ahead);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = key[j];
}

void KeyBlocks::take_ahead(std::size_t n) {
    // make_room sized every chunk the slots reach, and readied the chunks
    // past the last one as spares, which start_chunk takes in order.
    for (std::size_t k = 0; k < n; ++k) {
        if (slots_ % CHUNK_SLOTS == 0) start_chunk(slots_);
        ++slots_;
    }
}

void KeyBlocks::drop_ahead(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        float* base = ahead_data(slots_ + k);
        for (std::size_t j = 0; j < len_; ++j) base[j * F32_LANES] = 0.0f;
    }
}

}  // namespace qmr
