// The SLB: a bounded in-memory buffer of recently written retrieval keys,
// each one pooled vector held as INT8 codes with one scale, searched
// exhaustively and evicting the least recently used key when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/id_hash_map.h"
#include "qmr/core/ids.h"
#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {

class SLB {
public:
    // An empty buffer. Inserting a new id while `capacity` keys are held
    // evicts one first; a capacity of 0 still holds one key.
    SLB(std::size_t capacity, std::size_t dim);

    // Stores `key` (a plain vector of any length) for the cell. A held id has
    // its codes replaced and its recency refreshed; it keeps the owner it was
    // first inserted with.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key);

    // A key made ready for insert ahead of it: its length and, when that is
    // dim(), its codes and scale. Making one changes nothing, so it can be
    // done before the cell may be inserted at all. Only this buffer's own
    // prepared keys may be inserted.
    struct Prepared {
        std::size_t len = 0;
        float scale = 1.0f;
        const std::int8_t* codes = nullptr;  // dim() of them, in the caller's room
    };
    // The codes go to `room` (at least dim() bytes when key.size() is
    // dim()), which must be kept as it is until the key is inserted: keys of
    // a batch then share one allocation.
    Prepared prepare(std::span<const float> key, std::span<std::int8_t> room) const;
    // insert of the key `prepared` was made from.
    void insert(CellId cell_id, OwnerId owner, const Prepared& prepared);

    struct Entry {
        CellId cell_id;
        OwnerId owner;
        std::span<const float> key;
    };
    // insert of each entry in order, with the same outcome. When no entry's
    // id is held and the ids are distinct, the keys that the later entries
    // would evict again are never quantized or stored.
    void insert_run(std::span<const Entry> entries);
    // insert_run of the entries (ids[i], owners[i], key_of(i)). key_of is
    // asked only for the keys stored, in order, each span it gives used only
    // until it is asked again.
    template <class KeyOf>
    void insert_run(std::span<const CellId> ids, std::span<const OwnerId> owners, KeyOf&& key_of) {
        for (std::size_t i = run_start(ids); i < ids.size(); ++i) insert(ids[i], owners[i], key_of(i));
    }

    // The best k held keys for `query`, highest score first, equal scores in
    // insertion order. Only keys of the query's length are scored; a query
    // whose length is not dim(), or a buffer of dimension 0, gives no hits.
    // Every search advances the access clock once and refreshes the recency
    // of the keys it returns.
    std::vector<SearchHit> search(std::span<const float> query, std::size_t k);

    // Readies the buffer for `n` inserts of cells it does not hold: the
    // memory their slots take is written once, and the keys they would
    // evict are looked up, so that the inserts find both in cache. Changes
    // nothing else.
    void make_room(std::size_t n);
    // Starts fetching the memory an insert of the cell looks up first (a
    // hint for a run of inserts whose ids are known ahead; changes nothing).
    [[gnu::always_inline]] void prefetch(CellId cell_id) const { index_.prefetch(cell_id); }

    // Drops the cell's key; an id that is not held is ignored.
    void remove(CellId cell_id);

    std::size_t occupancy() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t dim() const { return dim_; }
    // Slots currently kept, occupied or not: freed slots are compacted away,
    // so this stays within a constant factor of occupancy().
    std::size_t slot_count() const { return cells_.size(); }

private:
    // Slots are kept as parallel arrays in creation order, the codes of slot
    // i at codes_[i * dim, (i + 1) * dim), so a search streams through one
    // block of memory. Only keys of length dim can ever be scored (a query
    // must have length dim), so a key of another length keeps no codes, only
    // the mark that it cannot match.
    std::size_t append_slot(CellId cell_id, OwnerId owner);
    // The first entry of a run of inserts of `ids` whose key stays, the
    // clock and creation numbers moved past the ones before it.
    std::size_t run_start(std::span<const CellId> ids);
    void store_key(std::size_t slot, const Prepared& key);
    void set_access(std::size_t slot, std::uint64_t access);
    // Drops the held key of the slot.
    void evict(std::size_t slot);
    void compact_if_sparse();
    // The slot's place in the recency list: taken out, or put back behind
    // every slot that precedes it.
    void unlink(std::size_t slot);
    void link(std::size_t slot);
    bool precedes(std::size_t a, std::size_t b) const {
        return last_access_[a] != last_access_[b] ? last_access_[a] < last_access_[b] : order_[a] < order_[b];
    }

    std::size_t capacity_;
    std::size_t dim_;
    std::uint64_t clock_ = 0;
    std::uint64_t next_order_ = 0;
    std::vector<std::int8_t> codes_;
    std::vector<float> scales_;
    std::vector<CellId> cells_;
    std::vector<OwnerId> owners_;
    std::vector<std::uint64_t> last_access_;
    std::vector<std::uint64_t> order_;      // creation order; survives compaction
    std::vector<std::uint8_t> occupied_;
    std::vector<std::uint8_t> matches_;     // the key has length dim
    IdHashMap<std::size_t> index_;  // held cell -> slot
    // The occupied slots as a list ordered by (last access, creation order):
    // its head is the eviction victim, the least recently used key, the
    // earliest created among equals. A key is accessed at the clock's latest
    // tick, so it joins at the tail, or just before the few later created
    // keys one search refreshed at the same tick: no node per key.
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    std::vector<std::size_t> prev_, next_;
    std::size_t head_ = kNoSlot, tail_ = kNoSlot;
};

}  // namespace qmr
