// The Python class ReadResult: one cell read result, a read-only snapshot
// made only by the cell reads.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/ref.h"
#include "qmr/engine/cell_result.h"

namespace qmr::py {

struct ReadResultObject {
    PyObject_HEAD
    std::uint64_t cell_id;
    std::uint64_t owner;
    std::uint16_t layer;
    float score;
    std::uint8_t tier;
    float importance;
    std::vector<float> key;
    std::vector<float> value;

    // The class, made once per process on first use.
    static PyTypeObject* type();
};

// A new ReadResult taking over the result's key and value; `importance` is
// the cell's governance importance just after the read (0 without an entry).
Ref make_read_result(CellReadResult&& result, float importance);

}  // namespace qmr::py
