#include "qmr/core/page_stock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "qmr/core/page_array.h"

namespace qmr {
namespace {

// Whether the page at `p` is mapped in this process.
bool mapped(const void* p) {
    const std::size_t page = PageStock::page_size();
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
    unsigned char resident = 0;
    return ::mincore(start, page, &resident) == 0;
}

// Fills an array of a few megabytes and gives where its values lie.
const void* fill_and_drop() {
    PageArray<std::uint64_t> a;
    for (std::uint64_t i = 0; i < 500000; ++i) a.push_back(i);
    return a.data();
}

// The pages of an array dropped while a stock is open stay mapped for the
// next array taken there, until the stock that opened closes: then they go
// back to the system, as they do at once without a stock. A stock opened
// inside another one leaves everything to the outer one.
TEST(PageStock, KeepsDroppedPagesForTheNextArrayUntilItCloses) {
    const void* first = nullptr;
    {
        PageStock outer;
        {
            PageStock inner;
            first = fill_and_drop();
        }
        EXPECT_TRUE(mapped(first));
        PageArray<std::uint64_t> next;
        next.push_back(7);
        EXPECT_EQ(static_cast<const void*>(next.data()), first);
        EXPECT_EQ(next[0], 7u);
    }
    EXPECT_FALSE(mapped(first));
    EXPECT_FALSE(mapped(fill_and_drop()));
}

// An array that took written pages from the stock hands all of them back,
// not only those it wrote itself: they are resident either way, and the
// next array takes them without faulting them in again.
TEST(PageStock, KeepsTheWrittenPagesAnArrayTookBeyondItsOwn) {
    PageStock stock;
    const auto* first = static_cast<const std::uint64_t*>(fill_and_drop());
    const std::uint64_t* last_written = first + 499999;
    {
        PageArray<std::uint64_t> few;
        few.push_back(1);
        ASSERT_EQ(few.data(), first);
    }
    EXPECT_TRUE(mapped(last_written));
    PageArray<std::uint64_t> next;
    next.push_back(2);
    EXPECT_EQ(next.data(), first);
}

}  // namespace
}  // namespace qmr
