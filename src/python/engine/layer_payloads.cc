/*
 * Copies each layer index and array of a layer list into an engine payload, in list order.
 */
#include "engine/layer_payloads.h"

namespace qmr::py {

std::vector<LayerPayload> copy_layers(const LayerList::type& items) {
    std::vector<LayerPayload> out;
    out.reserve(items.size());
    for (const auto& [layer_idx, array] : items) out.push_back(LayerPayload{layer_idx, copy_single_key(array)});
    return out;
}

}  // namespace qmr::py
