#include "qmr/core/page_stock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <thread>
#include <vector>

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

// Hands the stock mappings of the given page counts, written, and gives
// their bytes.
std::size_t stock_mappings(std::initializer_list<std::size_t> pages) {
    std::size_t stocked = 0;
    for (std::size_t n : pages) {
        const std::size_t bytes = n * PageStock::page_size();
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        std::memset(p, 0xA5, bytes);
        PageStock::give(p, bytes, bytes);
        stocked += bytes;
    }
    return stocked;
}

// Pages the stock holds in mappings each smaller than what is asked for
// are moved side by side into one: what they held stays readable up to
// `held`, the rest reads zero, and every byte of it can be written.
TEST(PageStock, GathersSmallMappingsForALargerOne) {
    for (const std::size_t extra : {0, 9}) {
        SCOPED_TRACE(extra);
        PageStock stock;
        const std::size_t stocked = stock_mappings({3, 17, 5, 40});
        const std::size_t bytes = stocked + extra * PageStock::page_size();
        const PageStock::Taken t = PageStock::take(bytes, false);
        ASSERT_EQ(t.bytes, bytes);
        EXPECT_EQ(t.held, stocked);
        auto* b = static_cast<unsigned char*>(t.data);
        EXPECT_TRUE(std::all_of(b, b + t.held, [](unsigned char v) { return v == 0xA5; }));
        EXPECT_TRUE(std::all_of(b + t.held, b + t.bytes, [](unsigned char v) { return v == 0; }));
        std::memset(b, 0x3C, t.bytes);
        PageStock::give(t.data, t.bytes, t.bytes);
    }
}

// A gathered mapping handed back is several to mremap, which cannot grow
// it: it is only cut again, and an array taken whole after it (which grows
// through mremap) gets other pages.
TEST(PageStock, NeverGrowsAGatheredMapping) {
    PageStock stock;
    const std::size_t page = PageStock::page_size();
    const std::size_t stocked = stock_mappings({3, 17});
    const PageStock::Taken gathered = PageStock::take(stocked + page, false);
    PageStock::give(gathered.data, gathered.bytes, gathered.bytes);
    stock_mappings({2});
    PageArray<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < 8 * gathered.bytes / sizeof(std::uint64_t); ++i) grown.push_back(i);
    for (std::uint64_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], i);
    const PageStock::Taken cut = PageStock::take(2 * page, false);
    EXPECT_EQ(cut.data, gathered.data);
    std::memset(cut.data, 1, cut.bytes);
    PageStock::give(cut.data, cut.bytes, cut.bytes);
}

// A stock knows only the mappings it gathered itself: one gathered on
// another thread and handed back here looks like any other. An array that
// takes it still grows, its values moved to new pages.
TEST(PageStock, ArraysGrowOutOfAMappingGatheredElsewhere) {
    PageStock::Taken gathered{};
    std::thread([&] {
        PageStock stock;
        const std::size_t stocked = stock_mappings({3, 17});
        gathered = PageStock::take(stocked, false);
    }).join();
    PageStock stock;
    PageStock::give(gathered.data, gathered.bytes, gathered.bytes);
    PageArray<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < 8 * gathered.bytes / sizeof(std::uint64_t); ++i) grown.push_back(i);
    for (std::uint64_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], i);
    // grown handed the mapping back; taken whole for more than it holds,
    // it cannot grow either, and fresh pages serve.
    const std::vector<std::uint64_t> many(2 * gathered.bytes / sizeof(std::uint64_t), 42);
    PageArray<std::uint64_t> at_once;
    at_once.append(many.data(), many.size());
    EXPECT_TRUE(std::equal(many.begin(), many.end(), at_once.begin(), at_once.end()));
}

}  // namespace
}  // namespace qmr
