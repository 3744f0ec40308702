#include "qmr/core/page_stock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace qmr {

namespace {

// The stock open on this thread, if any.
thread_local PageStock* t_open = nullptr;

// Ranges a stock holds at most; past that, what is handed back is unmapped
// (so handing back never allocates).
constexpr std::size_t kMaxRanges = 64;

}  // namespace

PageStock::PageStock() {
    if (t_open) return;
    ranges_.reserve(kMaxRanges);
    pieced_.reserve(kMaxRanges);
    opened_ = true;
    t_open = this;
}

PageStock::~PageStock() {
    if (!opened_) return;
    for (const Range& r : ranges_) ::munmap(r.data, r.bytes);
    t_open = nullptr;
}

bool PageStock::is_open() { return t_open != nullptr; }

std::size_t PageStock::page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

PageStock::Taken PageStock::take(std::size_t bytes, bool whole) {
    if (PageStock* s = t_open; s && !s->ranges_.empty()) {
        // The smallest range that holds `bytes`, else the largest, grown;
        // one that is pieced only to be cut.
        const std::size_t none = s->ranges_.size();
        std::size_t fit = none, largest = none;
        for (std::size_t i = 0; i < s->ranges_.size(); ++i) {
            const Range& r = s->ranges_[i];
            if (r.bytes >= bytes && (fit == none || r.bytes < s->ranges_[fit].bytes)) fit = i;
            if (!r.pieced && (largest == none || r.bytes > s->ranges_[largest].bytes)) largest = i;
        }
        if (!whole && fit == none) {
            if (const Taken t = s->gather(bytes); t.data) return t;
        }
        const std::size_t pick = whole || fit == none ? largest : fit;
        if (pick == none) return fresh(bytes);
        Range& r = s->ranges_[pick];
        if (!whole && r.bytes > bytes) {
            const Taken t{r.data, bytes, bytes};
            r.data += bytes;
            r.bytes -= bytes;
            return t;
        }
        Taken t{r.data, r.bytes, r.bytes};
        if (r.bytes < bytes) {
            // On failure the range stays as it was, in the stock, and a
            // fresh mapping serves: a range can be several mappings the stock
            // does not know as pieced (one a stock on another thread made).
            void* p = ::mremap(r.data, r.bytes, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return fresh(bytes);
            t = Taken{p, bytes, r.bytes};
        }
        s->ranges_.erase(s->ranges_.begin() + static_cast<std::ptrdiff_t>(pick));
        return t;
    }
    return fresh(bytes);
}

PageStock::Taken PageStock::gather(std::size_t bytes) {
    if (pieced_.size() == kMaxRanges) return {nullptr, 0, 0};
    // Pages moved in replace the fresh mapping's own, which are never
    // touched: they cost no fault.
    const Taken into = fresh(bytes);
    char* const area = static_cast<char*>(into.data);
    std::size_t at = 0;
    // The largest ranges first, so that the fewest are moved.
    while (at < bytes) {
        std::size_t pick = ranges_.size();
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            if (!ranges_[i].pieced && (pick == ranges_.size() || ranges_[i].bytes > ranges_[pick].bytes)) pick = i;
        }
        if (pick == ranges_.size()) break;
        Range& r = ranges_[pick];
        const std::size_t n = std::min(r.bytes, bytes - at);
        // A move within one mapping either happens whole or not at all; the
        // range stays where it was when it does not.
        if (::mremap(r.data, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, area + at) == MAP_FAILED) break;
        at += n;
        if (n == r.bytes) {
            ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(pick));
        } else {
            r.data += n;
            r.bytes -= n;
        }
    }
    if (at > 0) pieced_.push_back({area, bytes, true});
    return {area, bytes, at};
}

bool PageStock::in_pieced(const char* data, std::size_t bytes) const {
    for (const Range& p : pieced_) {
        if (data < p.data + p.bytes && p.data < data + bytes) return true;
    }
    return false;
}

PageStock::Taken PageStock::fresh(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return {p, bytes, 0};
}

void PageStock::give(void* data, std::size_t bytes, std::size_t used) {
    if (!data) return;
    PageStock* s = t_open;
    // Pages past the last one written were never touched: nothing to keep.
    const std::size_t page = page_size();
    std::size_t keep = s && s->ranges_.size() < kMaxRanges ? (used + page - 1) / page * page : 0;
    if (keep > bytes) keep = bytes;
    if (keep < bytes) ::munmap(static_cast<char*>(data) + keep, bytes - keep);
    if (keep > 0) {
        char* const at = static_cast<char*>(data);
        s->ranges_.push_back({at, keep, s->in_pieced(at, keep)});
    }
}

}  // namespace qmr
