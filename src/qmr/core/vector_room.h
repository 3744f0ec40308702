// Room in a vector for elements about to be appended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace qmr {

// Capacity for `n` more elements of `v`. The capacity grows at least
// twofold, as appends grow it, so a call before each run of appends keeps
// their cost amortised constant instead of moving the vector every time.
template <class Vector>
void room_for(Vector& v, std::size_t n) {
    if (v.capacity() - v.size() >= n) return;
    v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

// room_for, with the memory of those n elements written once (the vector's
// elements stay as they are): the appends that follow then find it resident
// and cached. For work done ahead while it costs nothing, as while a write
// syncs.
template <class Vector>
void touch_room(Vector& v, std::size_t n) {
    static_assert(std::is_trivially_destructible_v<typename Vector::value_type>);
    room_for(v, n);
    const std::size_t size = v.size();
    v.resize(size + n);
    v.resize(size);
}

// Room for `n` elements and some growth past them, for an array filled in
// one go (at an open) and appended to afterwards: the first appends then do
// not move the whole array. Room never written takes no memory (large
// blocks are mapped, and their pages come when first touched).
constexpr std::size_t with_growth(std::size_t n) { return n + n / 8 + 64; }

}  // namespace qmr
