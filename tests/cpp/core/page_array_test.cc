#include "qmr/core/page_array.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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

// Pushes and appends through many growths of the mapping hold every value
// given, in order, as a vector does; a moved-from array is empty.
template <class T>
void check_growth() {
    PageArray<T> a;
    std::vector<T> want;
    for (std::size_t i = 0; i < 100000; ++i) {
        if (i % 1000 == 999) {
            std::vector<T> run;
            for (std::size_t j = 0; j < 1 + i % 300; ++j) run.push_back(value_of<T>(i * 7 + j));
            a.append(run.data(), run.size());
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

TEST(PageArray, HoldsWhatWasAddedThroughEveryGrowth) {
    check_growth<std::uint8_t>();
    check_growth<float>();
    check_growth<Odd>();
}

}  // namespace
}  // namespace qmr
