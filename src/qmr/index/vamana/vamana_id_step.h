// The node of each cell id for a graph whose node ids step evenly from the
// first: ids first, first + step, first + 2 * step, ..., as a store lays out
// its cells' ids while none between them is gone. Node (id - first) / step,
// found by arithmetic alone where a rank of the ids would look each one up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmr/core/ids.h"

namespace qmr::vamana {

class IdStep {
public:
    // The `count` ids first + step * i; step from 1 to 2^32 - 1.
    IdStep(CellId first, CellId step, std::uint64_t count)
        : first_(first), step_(step), count_(count), inverse_(1.0 / static_cast<double>(step)) {}

    // When each of the n ids (little-endian u64s at `in`, as a graph file
    // holds them) is one of the ids and below 2^32 - 1, writes the node of
    // each to out, in order, and gives true; otherwise gives false, out
    // left unspecified.
    bool nodes_of(const std::uint8_t* in, std::size_t n, std::uint32_t* out) const;
    CellId step() const { return step_; }
    // The id of a node that nodes_of gave.
    CellId id_of(std::uint32_t node) const { return first_ + step_ * node; }

    // The forms behind nodes_of, the same results both: one id at a time,
    // and eight at a time (only where cpu_has_avx512_dq()).
    bool nodes_of_scalar(const std::uint8_t* in, std::size_t n, std::uint32_t* out) const;
    bool nodes_of_avx512(const std::uint8_t* in, std::size_t n, std::uint32_t* out) const;

private:
    CellId first_;
    CellId step_;
    std::uint64_t count_;
    // The quotient of an id's distance from the first by the step, rounded
    // to the nearest integer, is exact for a distance that is a multiple of
    // the step below 2^32 (its error stays below 2^-20); any other distance
    // fails the check that quotient times step gives it back.
    double inverse_;
};

}  // namespace qmr::vamana
