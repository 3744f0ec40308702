// Reads a cell's stored key back from storage for a search.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

// A one-operation callback: the stored key of a cell as written (after the
// storage's 4-bit round trip), or nothing when the cell cannot be read. A
// stage uses a fetcher only during the call that receives it and never keeps
// it.
class KeyFetcher {
public:
    using Fn = std::function<std::optional<std::vector<float>>(CellId)>;

    explicit KeyFetcher(Fn fn) : fn_(std::move(fn)) {}

    std::optional<std::vector<float>> fetch(CellId cell_id) const { return fn_(cell_id); }

private:
    Fn fn_;
};

// The owner stored with a cell, or nothing when the cell cannot be read; a
// search uses it only during the call that receives it.
using OwnerLookup = std::function<std::optional<OwnerId>(CellId)>;

}  // namespace qmr
