// Result dicts: the Python form of engine records, keys inserted in a fixed
// order (Python dicts keep it). Built with the interpreter lock held, after
// the engine mutex has been released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/ref.h"
#include "qmr/engine/engine.h"
#include "qmr/engine/pack_result.h"

namespace qmr::py {

// dict[key] = value, raising (and unwinding) when the insertion fails.
void set_item(PyObject* dict, const char* key, const Ref& value);
// A Python int for an unsigned 64-bit value.
Ref py_u64(std::uint64_t v);

// Fixed-key setters: each inserts one key's value into `dict`, raising (and
// unwinding) when the insertion fails. The Ref-taking ones take over the
// caller's reference.
void set_text(PyObject* dict, const std::optional<std::string>& text);  // str from UTF-8, or None
void set_tier(PyObject* dict, std::uint8_t tier);
void set_layers(PyObject* dict, Ref layers);
void set_data(PyObject* dict, Ref array);
void set_vamana_active(PyObject* dict, bool active);

// {"pack_id", "owner", "score", "tier", "layers", "text"}; each layer a
// {"layer_idx", "data"} dict whose data is a new float32 array owning a
// copy of the layer's values. A fused read's result also carries
// "rrf_score", after "score".
Ref pack_result_dict(const PackReadResult& result, std::optional<double> rrf_score = std::nullopt);
// A new list of pack result dicts in the engine's order.
Ref pack_result_list(const std::vector<PackReadResult>& results);

// The status dict, keys in the order of EngineStatus.
Ref status_dict(const EngineStatus& status);

// --- links and fused reads

// A new list of ints.
Ref u64_list(const std::vector<std::uint64_t>& values);
// {"pack_id", "linked_pack_ids"}.
Ref auto_link_dict(const AutoLinkResult& result);

}  // namespace qmr::py
