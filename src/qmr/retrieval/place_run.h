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
};

}  // namespace qmr
