// The layer list of the pack writes, copied into engine payloads.
#pragma once

#include <vector>

#include "frame/array.h"
#include "qmr/engine/pack_request.h"

namespace qmr::py {

// The layer arrays in list order, each by the single-key copy rule.
std::vector<LayerPayload> copy_layers(const LayerList::type& items);

}  // namespace qmr::py
