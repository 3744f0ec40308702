// A map from a u64 id to a value, for ids handed out by a counter: the ids
// in use are mostly dense from 0, so values live in an array indexed by id
// (no node or allocation per entry). Ids far beyond the count (an id named
// from outside, say) go to an ordered side map instead, so one large id never
// makes the array huge.
//
// Iteration is in ascending id order. Pointers and references to values stay
// valid only until the next insertion. The array's memory comes from Alloc
// (as Alloc<T> and Alloc<std::uint8_t>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qmr/core/vector_room.h"

namespace qmr {

template <class T, template <class> class Alloc = std::allocator>
class IdMap {
public:
    using Id = std::uint64_t;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Room in the array for ids below n.
    void reserve(std::size_t n) {
        values_.reserve(n);
        present_.reserve(n);
    }
    // Room in the array for the ids below n it would take now, grown at
    // least twofold and written once (see touch_room): done ahead of a run
    // of insertions, so that none of them moves the array or meets fresh
    // memory.
    void make_room(std::size_t n) {
        if (n <= present_.size() || !fits_array(n - 1)) return;
        touch_room(values_, n - values_.size());
        touch_room(present_, n - present_.size());
    }

    const T* find(Id id) const {
        if (id < present_.size()) return present_[id] ? &values_[id] : nullptr;
        auto it = far_.find(id);
        return it == far_.end() ? nullptr : &it->second;
    }
    T* find(Id id) { return const_cast<T*>(std::as_const(*this).find(id)); }
    bool contains(Id id) const { return find(id) != nullptr; }
    const T& at(Id id) const {
        if (const T* v = find(id)) return *v;
        throw std::out_of_range("IdMap::at");
    }
    T& at(Id id) { return const_cast<T&>(std::as_const(*this).at(id)); }

    // Inserts when absent; returns the value held and whether it is new.
    std::pair<T*, bool> try_emplace(Id id, T value) {
        if (id == present_.size() && far_.empty() && fits_array(id)) {
            // The next id, as ids from a counter come: nothing to look up.
            values_.push_back(std::move(value));
            present_.push_back(1);
            ++count_;
            return {&values_.back(), true};
        }
        if (T* held = find(id)) return {held, false};
        ++count_;
        if (fits_array(id)) {
            grow_to(id + 1);
            present_[id] = 1;
            values_[id] = std::move(value);
            return {&values_[id], true};
        }
        return {&far_.emplace(id, std::move(value)).first->second, true};
    }
    T& insert_or_assign(Id id, T value) {
        if (T* appended = append_past_end(id, std::move(value))) return *appended;
        auto [held, fresh] = try_emplace(id, value);
        if (!fresh) *held = std::move(value);
        return *held;
    }
    // insert_or_assign(id, value) for each of `ids` in turn: ids that
    // ascend from the array's end (a pack's cells, as a counter hands them
    // out) are each appended in place (see append_past_end).
    void assign_all(std::span<const Id> ids, const T& value) {
        for (Id id : ids) insert_or_assign(id, value);
    }
    // insert_or_assign(id_at(i), value_at(i)) for i < n in turn: ids the
    // array covers (see cover) are written in place, with nothing called
    // out of line.
    template <class IdAt, class ValueAt>
    void assign_each(std::size_t n, IdAt id_at, ValueAt value_at) {
        for (std::size_t i = 0; i < n; ++i) {
            const Id id = id_at(i);
            if (id >= present_.size()) {
                insert_or_assign(id, value_at(i));
                continue;
            }
            count_ += present_[id] ^ 1u;
            present_[id] = 1;
            values_[id] = value_at(i);
        }
    }
    // The value of id, inserted as T{} when absent. Otherwise than at the
    // array's end (see append_past_end), the T{} is copied from one made
    // once, as a T built on the stack to be passed on can stall the load of
    // its last bytes on the store of a narrow field.
    T& operator[](Id id) {
        if (T* appended = append_past_end(id)) return *appended;
        static const T kAbsent{};
        return *try_emplace(id, kAbsent).first;
    }

    bool erase(Id id) {
        if (id < present_.size()) {
            if (!present_[id]) return false;
            present_[id] = 0;
            values_[id] = T{};
            --count_;
            return true;
        }
        if (far_.erase(id) == 0) return false;
        --count_;
        return true;
    }
    template <class Pred>
    void erase_if(Pred pred) {
        for (Id id = 0; id < present_.size(); ++id) {
            if (present_[id] && pred(id, values_[id])) erase(id);
        }
        for (auto it = far_.begin(); it != far_.end();) {
            if (pred(it->first, it->second)) {
                it = far_.erase(it);
                --count_;
            } else {
                ++it;
            }
        }
    }
    void clear() { *this = IdMap(); }
    // Ids below n go to the array, absent until inserted: for a run of
    // insertions that would put every one of them there, so that none of
    // them grows it.
    void cover(std::size_t n) { grow_to(n); }
    // Whether an id past the array's end enters it (rather than the map
    // beside it) when inserted as the count-th entry.
    static bool array_takes(Id id, std::size_t count) { return id < kSpread * static_cast<Id>(count) + kArrayFloor; }

    // The largest id held, or nothing when empty.
    bool max_id(Id& out) const {
        if (!far_.empty()) {
            out = far_.rbegin()->first;
            return true;
        }
        for (std::size_t i = present_.size(); i-- > 0;) {
            if (present_[i]) {
                out = i;
                return true;
            }
        }
        return false;
    }

    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const IdMap, IdMap>;
        using Value = std::conditional_t<Const, const T, T>;
        using FarIt = std::conditional_t<Const, typename std::map<Id, T>::const_iterator,
                                         typename std::map<Id, T>::iterator>;

        Iter(Owner* m, std::size_t pos, FarIt far) : m_(m), pos_(pos), far_(far) { skip(); }
        std::pair<Id, Value&> operator*() const {
            if (pos_ < m_->present_.size()) return {pos_, m_->values_[pos_]};
            return {far_->first, far_->second};
        }
        Iter& operator++() {
            if (pos_ < m_->present_.size()) {
                ++pos_;
                skip();
            } else {
                ++far_;
            }
            return *this;
        }
        bool operator==(const Iter& o) const { return pos_ == o.pos_ && far_ == o.far_; }

    private:
        void skip() {
            while (pos_ < m_->present_.size() && !m_->present_[pos_]) ++pos_;
        }
        Owner* m_;
        std::size_t pos_;
        FarIt far_;
    };
    Iter<true> begin() const { return {this, 0, far_.begin()}; }
    Iter<true> end() const { return {this, present_.size(), far_.end()}; }
    Iter<false> begin() { return {this, 0, far_.begin()}; }
    Iter<false> end() { return {this, present_.size(), far_.end()}; }

    bool operator==(const IdMap& o) const {
        if (count_ != o.count_) return false;
        for (auto [id, v] : *this) {
            const T* w = o.find(id);
            if (!w || !(*w == v)) return false;
        }
        return true;
    }

private:
    // Inserts T(args...) for an id at or past the array's end that joins it,
    // with nothing beside the array (the id is then absent), and returns it;
    // null, changing nothing (args untouched), for any other id. A pass in
    // id order over ids new to the map (a scan's, an open's) thus appends
    // each in place, with nothing looked up or called out of line.
    template <class... Args>
    T* append_past_end(Id id, Args&&... args) {
        if (id < present_.size() || !far_.empty() || !fits_array(id)) return nullptr;
        if (id != present_.size()) grow_to(id);
        values_.emplace_back(std::forward<Args>(args)...);
        present_.push_back(1);
        ++count_;
        return &values_.back();
    }

    // An id joins the array while the array stays within a constant factor
    // of the entries held: ids taken every few counts (a pack's key cells
    // among its layer cells) still do.
    bool fits_array(Id id) const {
        return id < present_.size() || array_takes(id, count_);
    }
    void grow_to(std::size_t n) {
        if (n <= present_.size()) return;
        if (n == present_.size() + 1) {
            // The next id, as ids from a counter come: no call out of line.
            values_.emplace_back();
            present_.push_back(0);
        } else {
            values_.resize(n);
            present_.resize(n, 0);
        }
        // Ids the array now covers leave the side map.
        while (!far_.empty() && far_.begin()->first < n) {
            auto node = far_.extract(far_.begin());
            present_[node.key()] = 1;
            values_[node.key()] = std::move(node.mapped());
        }
    }

    static constexpr Id kArrayFloor = 1024;
    static constexpr Id kSpread = 8;

    std::vector<T, Alloc<T>> values_;
    std::vector<std::uint8_t, Alloc<std::uint8_t>> present_;
    std::map<Id, T> far_;  // ids at or above present_.size()
    std::size_t count_ = 0;
};

}  // namespace qmr
