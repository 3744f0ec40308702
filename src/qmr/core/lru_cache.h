// A bounded map that forgets its least recently used entry first.
//
// Every operation is one hash-map step plus one list splice. Nothing is
// reserved from the capacity: memory follows the entries held, so a capacity
// may be anything up to SIZE_MAX. A capacity of 0 holds nothing.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace qmr {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

    // Moves and copies would leave the index pointing into another list.
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    std::size_t capacity() const { return capacity_; }

    // The value held for `key`, which becomes the most recently used entry;
    // null when absent. The pointer stays valid until the entry is removed,
    // replaced or evicted.
    V* get(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    // Whether `key` is held; the recency order is not changed.
    bool contains(const K& key) const { return index_.contains(key); }

    // Stores `value` for `key` as the most recently used entry. A held key
    // has its value replaced; a new key in a full cache first evicts the
    // least recently used entry.
    void put(const K& key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (capacity_ == 0) return;
        if (index_.size() >= capacity_) evict_one();
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    // Drops the entry of `key`; returns whether there was one.
    bool remove(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }

    // Changes the capacity, evicting least recently used entries until at
    // most `capacity` remain.
    void set_capacity(std::size_t capacity) {
        capacity_ = capacity;
        while (index_.size() > capacity_) evict_one();
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

    // The keys from the most to the least recently used.
    template <class Fn>
    void for_each_recent_first(Fn fn) const {
        for (const auto& [k, v] : order_) fn(k, v);
    }

private:
    using Order = std::list<std::pair<K, V>>;

    void evict_one() {
        if (order_.empty()) return;
        index_.erase(order_.back().first);
        order_.pop_back();
    }

    std::size_t capacity_;
    Order order_;  // most recently used first
    std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace qmr
