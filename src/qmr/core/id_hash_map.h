// A hash map from a u64 id to a value, for sparse ids (a cell id every few
// counts, say) where IdMap's array would be mostly holes: one open-addressed
// table of (id, value) slots with linear probing, so there is no node or
// allocation per entry. Removal shifts the following entries back instead of
// leaving tombstones, so lookups stay short after many removals.
//
// Iteration order is unspecified (it depends on the history of insertions and
// removals). Pointers and references to values stay valid only until the next
// insertion or removal. The table's memory comes from Alloc, as does
// insert_run's scratch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qmr {

template <class T, template <class> class Alloc = std::allocator>
class IdHashMap {
public:
    using Id = std::uint64_t;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Room for n entries without growing.
    void reserve(std::size_t n) {
        std::size_t cap = used_.size();
        if (fits(n, cap)) return;
        if (cap == 0) cap = kMinCapacity;
        while (!fits(n, cap)) cap *= 2;
        rehash(cap);
    }

    const T* find(Id id) const {
        if (count_ == 0) return nullptr;
        for (std::size_t i = home(id);; i = (i + 1) & mask()) {
            if (!used_[i]) return nullptr;
            if (slots_[i].id == id) return &slots_[i].value;
        }
    }
    T* find(Id id) { return const_cast<T*>(std::as_const(*this).find(id)); }
    bool contains(Id id) const { return find(id) != nullptr; }
    // Starts fetching the memory a lookup or insert of `id` reads first, so
    // that a run of them can overlap their cache misses; changes nothing.
    // Always inlined: a call to it alone would be dropped as doing nothing.
    [[gnu::always_inline]] void prefetch(Id id) const {
        if (used_.empty()) return;
        const std::size_t i = home(id);
        __builtin_prefetch(used_.data() + i);
        __builtin_prefetch(slots_.data() + i);
    }
    const T& at(Id id) const {
        if (const T* v = find(id)) return *v;
        throw std::out_of_range("IdHashMap::at");
    }
    T& at(Id id) { return const_cast<T&>(std::as_const(*this).at(id)); }

    // Inserts when absent; returns the value held and whether it is new.
    std::pair<T*, bool> try_emplace(Id id, T value) {
        // One probe finds the id or the free slot it would take; only a
        // table that must grow is probed again.
        std::size_t i = 0;
        if (!used_.empty()) {
            for (i = home(id); used_[i]; i = (i + 1) & mask()) {
                if (slots_[i].id == id) return {&slots_[i].value, false};
            }
        }
        if (!fits(count_ + 1, used_.size())) {
            reserve(count_ + 1);
            for (i = home(id); used_[i]; i = (i + 1) & mask()) {
            }
        }
        used_[i] = 1;
        slots_[i] = {id, std::move(value)};
        ++count_;
        return {&slots_[i].value, true};
    }
    // The value of id, inserted as T{} when absent.
    T& operator[](Id id) { return *try_emplace(id, T{}).first; }

    // try_emplace(id_of(i), value_of(i)) for each i in [0, n) in turn, with
    // held(i) called for each entry whose id was held already (by the map or
    // by an earlier entry); held is called in order among the entries of one
    // id, not across ids. A long run is placed in the order of the entries'
    // home slots instead (a stable counting pass over the top bits of the
    // hash), so that the table is written a small region at a time, front to
    // back, rather than at random: every lookup afterwards gives what the
    // plain run would have left.
    template <class IdOf, class ValueOf, class Held>
    void insert_run(std::size_t n, IdOf&& id_of, ValueOf&& value_of, Held&& held) {
        if (n == 0) return;
        reserve(count_ + n);
        const unsigned table_bits = 64 - shift_;
        if (n < kRunMin || table_bits <= kRegionBits) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!try_emplace(id_of(i), value_of(i)).second) held(i);
            }
            return;
        }
        // Bucket b holds the entries whose home slots lie in the b-th region
        // of 2^kRegionBits slots, in input order.
        const unsigned bucket_bits = std::min(table_bits - kRegionBits, kMaxBucketBits);
        const unsigned bucket_shift = 64 - bucket_bits;
        std::vector<std::size_t, Alloc<std::size_t>> starts((std::size_t{1} << bucket_bits) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++starts[(hash(id_of(i)) >> bucket_shift) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        struct Entry {
            Id id;
            std::size_t i;
        };
        std::vector<Entry, SlotAlloc<Entry>> order(n);
        // Each bucket is written front to back, but the buckets at random:
        // each one's next lines are fetched a little ahead of its writes.
        for (std::size_t i = 0; i < n; ++i) {
            const Id id = id_of(i);
            const std::size_t at = starts[hash(id) >> bucket_shift]++;
            if (at + kScatterAhead < n) __builtin_prefetch(order.data() + at + kScatterAhead, 1);
            order[at] = {id, i};
        }
        // starts[b] is now where bucket b ends. The first writes to a region
        // would each wait for memory: the next region's slots are fetched
        // while this one's entries are placed, spread over them.
        const std::size_t buckets = starts.size() - 1;
        const std::size_t region_bytes = (slots_.size() / buckets) * sizeof(Slot);
        std::size_t placed = 0;
        for (std::size_t b = 0, e = 0; b < buckets; ++b) {
            const std::size_t end = starts[b];
            if (e == end) continue;
            const char* ahead = reinterpret_cast<const char*>(slots_.data()) + ((b + 1) % buckets) * region_bytes;
            const char* const ahead_end = ahead + region_bytes;
            const std::size_t per_entry = (region_bytes / kLine + (end - e) - 1) / (end - e);
            for (; e < end; ++e) {
                for (std::size_t k = 0; k < per_entry && ahead < ahead_end; ++k, ahead += kLine)
                    __builtin_prefetch(ahead, 1);
                const auto [id, i] = order[e];
                std::size_t s = home(id);
                for (; used_[s]; s = (s + 1) & mask()) {
                    if (slots_[s].id == id) break;
                }
                if (used_[s]) {
                    held(i);
                    continue;
                }
                used_[s] = 1;
                slots_[s] = {id, value_of(i)};
                ++placed;
            }
        }
        count_ += placed;
    }

    bool erase(Id id) {
        if (count_ == 0) return false;
        std::size_t hole = home(id);
        for (;; hole = (hole + 1) & mask()) {
            if (!used_[hole]) return false;
            if (slots_[hole].id == id) break;
        }
        // Entries after the hole whose probe passed through it move back into
        // it, so every entry stays reachable from its home slot without gaps.
        for (std::size_t j = (hole + 1) & mask(); used_[j]; j = (j + 1) & mask()) {
            const std::size_t h = home(slots_[j].id);
            // Distance walked from home to j, against the distance to the hole.
            if (((j - h) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = std::move(slots_[j]);
                hole = j;
            }
        }
        used_[hole] = 0;
        slots_[hole] = {};
        --count_;
        return true;
    }
    void clear() { *this = IdHashMap(); }

    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const IdHashMap, IdHashMap>;
        using Value = std::conditional_t<Const, const T, T>;

        Iter(Owner* m, std::size_t pos) : m_(m), pos_(pos) { skip(); }
        std::pair<Id, Value&> operator*() const { return {m_->slots_[pos_].id, m_->slots_[pos_].value}; }
        Iter& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        bool operator==(const Iter& o) const { return pos_ == o.pos_; }

    private:
        void skip() {
            while (pos_ < m_->used_.size() && !m_->used_[pos_]) ++pos_;
        }
        Owner* m_;
        std::size_t pos_;
    };
    Iter<true> begin() const { return {this, 0}; }
    Iter<true> end() const { return {this, used_.size()}; }
    Iter<false> begin() { return {this, 0}; }
    Iter<false> end() { return {this, used_.size()}; }

private:
    static constexpr std::size_t kMinCapacity = 16;
    // insert_run: shorter runs are inserted one by one; a region of the
    // table (2^kRegionBits slots) is small enough to stay in cache while its
    // entries are placed, and the counting pass keeps at most
    // 2^kMaxBucketBits output streams.
    static constexpr std::size_t kRunMin = 4096;
    static constexpr unsigned kRegionBits = 12;
    static constexpr unsigned kMaxBucketBits = 10;
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kScatterAhead = 8;

    // At most 4/5 of the slots in use keeps probe runs short.
    static bool fits(std::size_t n, std::size_t cap) { return n == 0 || (cap != 0 && n <= cap / 5 * 4); }
    std::size_t mask() const { return used_.size() - 1; }
    // Fibonacci hashing: ids taken at a fixed stride still spread over the
    // table.
    static std::uint64_t hash(Id id) { return id * 0x9E3779B97F4A7C15ull; }
    std::size_t home(Id id) const { return static_cast<std::size_t>(hash(id) >> shift_); }
    void rehash(std::size_t cap) {
        Slots old_slots(cap);
        Used old_used(cap, 0);
        old_slots.swap(slots_);
        old_used.swap(used_);
        shift_ = 64;
        for (std::size_t c = cap; c > 1; c /= 2) --shift_;
        for (std::size_t i = 0; i < old_used.size(); ++i) {
            if (!old_used[i]) continue;
            std::size_t j = home(old_slots[i].id);
            while (used_[j]) j = (j + 1) & mask();
            used_[j] = 1;
            slots_[j] = std::move(old_slots[i]);
        }
    }

    struct Slot {
        Id id;
        T value;
    };
    // Alloc, but a value made without arguments is default-initialized: a
    // table's slots (and insert_run's scratch) are not cleared, since only
    // the slots used_ marks are ever read.
    template <class U>
    struct SlotAlloc : Alloc<U> {
        using value_type = U;
        template <class V>
        struct rebind {
            using other = SlotAlloc<V>;
        };
        SlotAlloc() = default;
        template <class V>
        SlotAlloc(const SlotAlloc<V>&) noexcept {}
        template <class V>
        void construct(V* p) {
            ::new (static_cast<void*>(p)) V;
        }
        template <class V, class... Args>
        void construct(V* p, Args&&... args) {
            ::new (static_cast<void*>(p)) V(std::forward<Args>(args)...);
        }
        friend bool operator==(const SlotAlloc&, const SlotAlloc&) { return true; }
    };
    using Slots = std::vector<Slot, SlotAlloc<Slot>>;
    using Used = std::vector<std::uint8_t, Alloc<std::uint8_t>>;
    Slots slots_;
    Used used_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

}  // namespace qmr
