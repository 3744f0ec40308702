// Pages that large arrays hand back, kept for the arrays built next.
//
// An open builds large arrays that live a short while (what its scan keeps
// for the pass after it) and then large arrays that last (the key blocks,
// the graph's tables). A page fresh from the system costs a fault: the
// kernel allocates, clears and accounts it, and takes it back again at
// unmap. A page the process already holds costs neither. While a PageStock
// is open on a thread, the anonymous mappings released there go to the
// stock instead of back to the system, and mappings taken there come from
// the stock first; when the stock closes it unmaps what is left, so the
// memory held afterwards is what it would have been without it.
//
// Only the thread that opened a stock uses it; mappings taken from it may
// be released anywhere (outside an open stock they are unmapped).
#pragma once

#include <cstddef>
#include <vector>

namespace qmr {

class PageStock {
public:
    // Opens the stock of this thread, unless one is open already: then this
    // one does nothing, and the stock closes with the one that opened it.
    PageStock();
    ~PageStock();
    PageStock(const PageStock&) = delete;
    PageStock& operator=(const PageStock&) = delete;

    // Whether a stock is open on this thread.
    static bool is_open();

    // A mapping taken for `bytes` (a multiple of the page size, above 0).
    struct Taken {
        void* data;
        std::size_t bytes;  // of the mapping, at least the bytes asked for
        // The first `held` bytes come from the stock and hold whatever was
        // written there; the rest reads 0.
        std::size_t held;
    };
    // With `whole`, a whole mapping of the stock (grown to `bytes` when
    // smaller), for an array that can use more room than it asked for;
    // otherwise exactly `bytes`: cut from the front of one, or, when none is
    // that large, made of as many as it takes, moved side by side (so that
    // pages the stock holds in many small mappings still serve one large
    // array). A fresh mapping when the stock is empty or closed. Throws
    // std::bad_alloc when no memory can be had.
    //
    // A mapping made of several can be neither grown nor moved (mremap
    // works within one), so one handed back is only ever cut again, never
    // taken `whole` nor moved beside others.
    static Taken take(std::size_t bytes, bool whole);
    // Hands back a mapping of `bytes` (whole pages) taken from take or
    // mmap, of which only the first `used` bytes were ever written: to the
    // stock when one is open, else to the system.
    static void give(void* data, std::size_t bytes, std::size_t used);

    static std::size_t page_size();

private:
    struct Range {
        char* data;
        std::size_t bytes;
        // Part of a mapping take made of several (see pieced_).
        bool pieced;
    };
    // Takes `bytes` (no range holding as many) from the ranges that are not
    // pieced, moved to the front of a fresh mapping; null when the stock
    // cannot note one more pieced mapping.
    Taken gather(std::size_t bytes);
    // Whether [data, data + bytes) overlaps a mapping gather made.
    bool in_pieced(const char* data, std::size_t bytes) const;
    // A mapping of `bytes` fresh from the system.
    static Taken fresh(std::size_t bytes);

    std::vector<Range> ranges_;
    // The mappings gather made while the stock is open.
    std::vector<Range> pieced_;
    bool opened_ = false;
};

}  // namespace qmr
