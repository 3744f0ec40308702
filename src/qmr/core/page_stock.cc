#include "qmr/core/page_stock.h"

#include <sys/mman.h>
#include <unistd.h>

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
        // The smallest range that holds `bytes`, else the largest, grown.
        std::size_t fit = s->ranges_.size(), largest = 0;
        for (std::size_t i = 0; i < s->ranges_.size(); ++i) {
            const std::size_t n = s->ranges_[i].bytes;
            if (n >= bytes && (fit == s->ranges_.size() || n < s->ranges_[fit].bytes)) fit = i;
            if (n > s->ranges_[largest].bytes) largest = i;
        }
        const std::size_t pick = whole || fit == s->ranges_.size() ? largest : fit;
        Range& r = s->ranges_[pick];
        if (!whole && r.bytes > bytes) {
            const Taken t{r.data, bytes, bytes};
            r.data += bytes;
            r.bytes -= bytes;
            return t;
        }
        Taken t{r.data, r.bytes, r.bytes};
        if (r.bytes < bytes) {
            // On failure the range stays as it was, in the stock.
            void* p = ::mremap(r.data, r.bytes, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
            t = Taken{p, bytes, r.bytes};
        }
        s->ranges_.erase(s->ranges_.begin() + static_cast<std::ptrdiff_t>(pick));
        return t;
    }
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
    if (keep > 0) s->ranges_.push_back({static_cast<char*>(data), keep});
}

}  // namespace qmr
