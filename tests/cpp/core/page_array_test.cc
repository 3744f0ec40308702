#include "qmr/core/page_array.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace qmr {
namespace {

// Values of a size that divides no page, one that does, and single bytes.
using Odd = std::array<std::uint8_t, 40>;

template <class T>
T value_of(std::size_t i) {
    T v{};
    if constexpr (std::is_arithmetic_v<T>) {
        v = static_cast<T>(i * 2654435761u);
    } else {
        for (std::size_t b = 0; b < v.size(); ++b) v[b] = static_cast<std::uint8_t>(i * 31 + b);
    }
    return v;
}

// Pushes and appends (of values, and of their bytes at any alignment)
// through many growths of the mapping hold every value given, in order, as
// a vector does; a moved-from array is empty.
template <class T>
void check_growth() {
    PageArray<T> a;
    std::vector<T> want;
    for (std::size_t i = 0; i < 100000; ++i) {
        if (i % 1000 == 999) {
            std::vector<T> run;
            for (std::size_t j = 0; j < 1 + i % 300; ++j) run.push_back(value_of<T>(i * 7 + j));
            if (i % 2000 == 999) {
                a.append(run.data(), run.size());
            } else {
                // The same values as bytes one past an aligned address.
                std::vector<std::uint8_t> bytes(1 + run.size() * sizeof(T));
                std::memcpy(bytes.data() + 1, run.data(), run.size() * sizeof(T));
                a.append_bytes(bytes.data() + 1, run.size());
            }
            want.insert(want.end(), run.begin(), run.end());
        } else {
            a.push_back(value_of<T>(i));
            want.push_back(value_of<T>(i));
        }
    }
    a.append(nullptr, 0);
    ASSERT_EQ(a.size(), want.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), want.begin()));
    PageArray<T> b = std::move(a);
    EXPECT_TRUE(a.empty());
    ASSERT_EQ(b.size(), want.size());
    EXPECT_TRUE(b.back() == want.back());
    a = std::move(b);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), want.begin()));
}

// Fills a stock with pages that hold something: arrays of several sizes,
// written and dropped while it is open.
void stock_written_pages() {
    for (std::size_t n : {std::size_t{100}, std::size_t{5000}, std::size_t{300000}}) {
        PageArray<std::uint32_t> a;
        for (std::size_t i = 0; i < n; ++i) a.push_back(0xA5A5A5A5u);
    }
}

// Alike whether the mappings come fresh from the system or from an open
// stock whose pages hold what earlier arrays wrote (there, arrays dropped
// inside the test go back to the stock and come out again for the next).
TEST(PageArray, HoldsWhatWasAddedThroughEveryGrowth) {
    for (const bool stocked : {false, true}) {
        SCOPED_TRACE(stocked ? "from a stock" : "fresh");
        std::optional<PageStock> stock;
        if (stocked) {
            stock.emplace();
            stock_written_pages();
        }
        check_growth<std::uint8_t>();
        check_growth<float>();
        check_growth<Odd>();
    }
}

}  // namespace
}  // namespace qmr
