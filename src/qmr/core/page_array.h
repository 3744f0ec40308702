// A growable array of plain values held in an anonymous mapping of its own,
// unmapped when the array goes.
//
// For large arrays that live only a short while (what a scan keeps for the
// pass that follows it): growing moves the mapping's pages (mremap) instead
// of copying them into new memory, so every page is touched once; the pages
// go back to the system the moment the array is dropped, where freed malloc
// memory could stay resident in the heap; and malloc's own choices for later
// requests (which it tunes by the sizes of mappings freed) stay as they were.
// While a PageStock is open, the mapping comes from it and goes back to it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "qmr/core/page_stock.h"

namespace qmr {

template <class T>
class PageArray {
    static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

public:
    PageArray() = default;
    PageArray(PageArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          bytes_(std::exchange(o.bytes_, 0)),
          touched_(std::exchange(o.touched_, 0)) {}
    PageArray& operator=(PageArray&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            bytes_ = std::exchange(o.bytes_, 0);
            touched_ = std::exchange(o.touched_, 0);
        }
        return *this;
    }
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;
    ~PageArray() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }

    void push_back(const T& v) {
        if ((size_ + 1) * sizeof(T) > bytes_) grow(size_ + 1);
        data_[size_++] = v;
    }
    // Appends n values copied from `values` (null when n is 0).
    void append(const T* values, std::size_t n) {
        if (n == 0) return;
        if ((size_ + n) * sizeof(T) > bytes_) grow(size_ + n);
        std::memcpy(data_ + size_, values, n * sizeof(T));
        size_ += n;
    }
    // Appends n values copied from the bytes at `bytes` (n * sizeof(T) of
    // them, of any alignment).
    void append_bytes(const void* bytes, std::size_t n) {
        if (n == 0) return;
        if ((size_ + n) * sizeof(T) > bytes_) grow(size_ + n);
        std::memcpy(static_cast<void*>(data_ + size_), bytes, n * sizeof(T));
        size_ += n;
    }

private:
    // Room for at least `need` values: the mapping at least doubles, so
    // appends cost amortised constant time.
    void grow(std::size_t need) {
        const std::size_t page = PageStock::page_size();
        if (need > static_cast<std::size_t>(-1) / sizeof(T) / 2) throw std::bad_alloc();
        std::size_t want = std::max({need * sizeof(T), 2 * bytes_, page});
        want = (want + page - 1) / page * page;
        if (!data_) {
            // Values are written before they are read: what the pages held
            // does not matter.
            const PageStock::Taken t = PageStock::take(want, true);
            data_ = static_cast<T*>(t.data);
            bytes_ = t.bytes;
            touched_ = t.held;
            return;
        }
        void* p = ::mremap(data_, bytes_, want, MREMAP_MAYMOVE);
        if (p != MAP_FAILED) {
            data_ = static_cast<T*>(p);
            bytes_ = want;
            return;
        }
        // Pages a stock moved together from several mappings cannot be
        // grown (see PageStock::take): the values move to a new mapping.
        const PageStock::Taken t = PageStock::take(want, true);
        std::memcpy(t.data, data_, size_ * sizeof(T));
        PageStock::give(data_, bytes_, std::max(touched_, size_ * sizeof(T)));
        touched_ = std::max(t.held, size_ * sizeof(T));
        data_ = static_cast<T*>(t.data);
        bytes_ = t.bytes;
    }
    void release() {
        // Pages another array wrote before this one took them are resident
        // as much as those it wrote itself: the stock keeps both.
        PageStock::give(data_, bytes_, std::max(touched_, size_ * sizeof(T)));
        data_ = nullptr;
        size_ = 0;
        bytes_ = 0;
        touched_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;  // of the mapping
    // Bytes at the front of the mapping that held data when it came from
    // the stock (PageStock::Taken::held): resident, though never written here.
    std::size_t touched_ = 0;
};

}  // namespace qmr
