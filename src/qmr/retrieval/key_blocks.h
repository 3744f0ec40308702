// Vectors of one length held interleaved in blocks of eight, the layout the
// block kernels read: value j of slot s at
// block (s / 8), position j * 8 + s % 8.
//
// Blocks live in chunks of CHUNK_BLOCKS blocks. A copy of a KeyBlocks shares
// its chunks with the original until either side writes to one: the writer
// then takes a private copy of that chunk alone. So two stages that hold the
// same vectors in the same slots (the flat stage and the per-token stage's
// pooled keys after a load) keep them once, and a later append or overwrite
// copies one chunk, not the whole table. Callers serialise writes; reads of a
// shared chunk need no lock, since a chunk is never written while shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "qmr/retrieval/interleave_kernel.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

class KeyBlocks {
public:
    // Blocks per chunk: a multiple of the kernels' 32-block calls, so a
    // chunk boundary never splits one.
    static constexpr std::size_t CHUNK_BLOCKS = 1024;
    static constexpr std::size_t CHUNK_SLOTS = CHUNK_BLOCKS * F32_LANES;

    explicit KeyBlocks(std::size_t len = 0) : len_(len) {}

    std::size_t len() const { return len_; }
    std::size_t slots() const { return slots_; }

    // Room for `slots` slots in all: chunks started from here on are
    // allocated whole where that many slots will fill them.
    void reserve(std::size_t slots);
    // Readies the blocks the next `n` appends will fill (allocated and
    // zeroed now, past the last slot), so that those appends allocate and
    // touch no fresh memory. Reads see no change.
    void make_room(std::size_t n);
    // Puts `key` (len() values) in a new last slot.
    void append(std::span<const float> key);
    // Puts the F32_LANES keys at `keys` (len() values each, one after the
    // other) in new last slots, as that many appends would, while slots() is
    // a multiple of F32_LANES: their block is written once, whole, and never
    // cleared first.
    void append_block(const float* keys);
    // Overwrites slot `slot` < slots().
    void write(std::size_t slot, std::span<const float> key);
    float value(std::size_t slot, std::size_t j) const;
    // Value 0 of slot `slot` < slots(); value j is F32_LANES x j further on.
    const float* slot_data(std::size_t slot) const { return chunks_[slot / CHUNK_SLOTS]->data() + index(slot, 0); }
    // Drops the last slot; its lanes read 0 again, as in a fresh block.
    void pop_back();

    // Appends in two steps, so that the keys can be written where nothing
    // counts them yet and counted later at little cost (or not at all):
    // write_ahead puts `key` in slot slots() + ahead, past the last slot, in
    // memory make_room(n > ahead) readied since the blocks last changed
    // (else a FatalCheck); take_ahead(n) then makes the next n slots, all
    // written ahead, the last ones, as n appends of their keys would, and
    // drop_ahead(n) clears them to 0 again instead. In between, the blocks
    // are neither read nor copied: the lanes past the last slot need not
    // read 0 there.
    void write_ahead(std::size_t ahead, std::span<const float> key);
    void take_ahead(std::size_t n);
    void drop_ahead(std::size_t n);

    // Calls run(first_slot, blocks, n_blocks) for each chunk in slot order:
    // the chunk's blocks that hold slots, contiguous, the first holding slot
    // first_slot. Lanes past the last slot are 0.
    template <class Run>
    void for_each_run(Run&& run) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const std::size_t first = c * CHUNK_SLOTS;
            const std::size_t n = std::min(CHUNK_SLOTS, slots_ - first);
            run(first, chunks_[c]->data(), (n + F32_LANES - 1) / F32_LANES);
        }
    }

    // Whether the chunk holding `slot` is shared with another KeyBlocks.
    bool shares_chunk_of(std::size_t slot) const { return chunks_[slot / CHUNK_SLOTS].use_count() > 1; }

private:
    // A chunk's values. Those from size() to capacity() always read 0: a
    // small chunk's memory comes zeroed (calloc) and a shrink clears what it
    // drops. So a chunk grows within its capacity without writing, and
    // append writes each value once instead of clearing its block first. A
    // large chunk takes its pages from an open PageStock (and hands them back
    // there), else from malloc; what they held is cleared as the size
    // reaches it, block by block just before the block is written, rather
    // than all at once (which would pass over the whole chunk once more, and
    // make the first append after a copy-on-write pay for all of it).
    class Chunk {
    public:
        Chunk() = default;
        // A copy with the same capacity.
        Chunk(const Chunk& o);
        Chunk& operator=(const Chunk&) = delete;
        ~Chunk();

        float* data() { return data_; }
        const float* data() const { return data_; }
        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        float operator[](std::size_t i) const { return data_[i]; }
        // Past kStockedBytes the memory comes from an open PageStock only
        // with `stocked`.
        void reserve(std::size_t n, bool stocked = true);
        // New values read 0; with `touch`, their pages are written now.
        void resize(std::size_t n, bool touch = false);
        // Grows the size to n <= capacity() without clearing: the caller
        // writes every new value right away.
        void extend_written(std::size_t n) {
            size_ = n;
            clean_ = std::max(clean_, n);
        }

    private:
        // Frees data_, by the way it was allocated.
        void release();

        float* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
        std::size_t mapped_ = 0;  // bytes of data_'s mapping; 0 for the heap's memory
        // Values from size_ to clean_ read 0; those from clean_ to
        // capacity_ may hold anything until resize clears them.
        std::size_t clean_ = 0;
    };
    static_assert(INTERLEAVE_VECTORS == F32_LANES, "a block interleaves F32_LANES keys");
    std::size_t index(std::size_t slot, std::size_t j) const {
        return (slot % CHUNK_SLOTS / F32_LANES) * len_ * F32_LANES + j * F32_LANES + slot % F32_LANES;
    }
    // The chunk holding `slot`, copied first when it is shared.
    Chunk& own_chunk(std::size_t slot);
    // Adds the chunk that slot `slot`, the first of a chunk, starts.
    void start_chunk(std::size_t slot);
    // Value 0 of slot `slot` >= slots(), in the memory make_room readied.
    float* ahead_data(std::size_t slot);
    static void grow_chunk(Chunk& chunk, std::size_t floats, std::size_t whole, bool touch);

    std::size_t len_;
    std::size_t slots_ = 0;
    std::size_t reserved_ = 0;
    std::vector<std::shared_ptr<Chunk>> chunks_;
    // Chunks make_room readied for the slots past the last chunk, in order;
    // append takes them up as it reaches them.
    std::vector<std::shared_ptr<Chunk>> spare_;
};

}  // namespace qmr
