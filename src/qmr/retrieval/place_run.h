// The slots a load has put keys in but not yet entered in its place map:
// `count` consecutive slots of the group of keys of length `len`, from
// `first`. Entered in one bulk pass when the run ends, rather than one
// hash insert per key.
#pragma once

#include <cstddef>

namespace qmr {

struct PlaceRun {
    std::size_t len = 0;
    std::size_t first = 0;
    std::size_t count = 0;

    // Whether slots of length `l` cannot join the run (it holds slots of
    // another length): it must be entered first.
    bool other_length(std::size_t l) const { return count != 0 && l != len; }
    // Adds slot `slot` of length `l`, the one after the run's last (or the
    // first of a new run); not other_length(l).
    void add(std::size_t l, std::size_t slot) {
        if (count == 0) *this = {l, slot, 0};
        ++count;
    }
};

}  // namespace qmr
