/*
 * Turns engine records into new Python dicts and lists: pack read results with nested per-layer
 * dicts holding float32 copies, engine status, and auto-link results. Each builder creates a
 * container, fills it through set_item or the fixed-key setters, and returns the owning Ref. Any
 * failed Python call throws, so a partly built object is released by its Ref while unwinding. Keys
 * are inserted in a fixed order, which the resulting dict keeps.
 */
#include "engine/result_dicts.h"

#include "frame/array.h"
#include "frame/errors.h"

namespace qmr::py {

void set_item(PyObject* dict, const char* key, const Ref& value) {
    // PyDict_SetItemString adds its own reference to the value, so the caller's Ref still owns its
    // reference and releases it as usual.
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

Ref py_u64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }

namespace {

// One layer as {"layer_idx", "data"}; data is a copy, so the array does not depend on the engine's
// buffer after the call.
Ref layer_dict(const PackLayer& layer) {
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "layer_idx", checked(PyLong_FromLong(layer.layer_idx)));
    set_data(dict.get(), f32_array_copy(layer.data));
    return dict;
}

}  // namespace

void set_text(PyObject* dict, const std::optional<std::string>& text) {
    if (!text) {
        // A missing text still gets the key with None, so every pack dict has the same key set.
        set_item(dict, "text", Ref::borrow(Py_None));
        return;
    }
    // The decoding is strict, so bytes that are not valid UTF-8 raise UnicodeDecodeError rather
    // than being replaced.
    set_item(dict, "text",
             checked(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict")));
}

void set_tier(PyObject* dict, std::uint8_t tier) { set_item(dict, "tier", checked(PyLong_FromLong(tier))); }

void set_layers(PyObject* dict, Ref layers) { set_item(dict, "layers", layers); }

void set_data(PyObject* dict, Ref array) { set_item(dict, "data", array); }

void set_vamana_active(PyObject* dict, bool active) { set_item(dict, "vamana_active", Ref::borrow(active ? Py_True : Py_False)); }

Ref pack_result_dict(const PackReadResult& result, std::optional<double> rrf_score) {
    // The layer list is built before the outer dict, so a failure in a layer happens before any
    // pack keys exist.
    Ref layers = checked(PyList_New(0));
    for (const PackLayer& layer : result.layers) {
        // The temporary layer Ref lives until the end of this statement; PyList_Append takes its
        // own reference, so the list keeps the dict after the temporary is released.
        if (PyList_Append(layers.get(), layer_dict(layer).get()) < 0) throw_python_error();
    }
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "pack_id", py_u64(result.pack_id));
    set_item(dict.get(), "owner", py_u64(result.owner));
    set_item(dict.get(), "score", checked(PyFloat_FromDouble(static_cast<double>(result.score))));
    // The key is added only when a fused score is given, so other reads have no rrf_score key; it
    // lands after score and before tier.
    if (rrf_score) set_item(dict.get(), "rrf_score", checked(PyFloat_FromDouble(*rrf_score)));
    set_tier(dict.get(), static_cast<std::uint8_t>(result.tier));
    // The list's Ref is moved in, because set_layers takes its Ref by value.
    set_layers(dict.get(), std::move(layers));
    set_text(dict.get(), result.text);
    return dict;
}

Ref pack_result_list(const std::vector<PackReadResult>& results) {
    Ref list = checked(PyList_New(0));
    for (const PackReadResult& r : results) {
        // Results keep the order of the input vector.
        if (PyList_Append(list.get(), pack_result_dict(r).get()) < 0) throw_python_error();
    }
    return list;
}

Ref status_dict(const EngineStatus& s) {
    Ref dict = checked(PyDict_New());
    PyObject* d = dict.get();
    set_item(d, "cell_count", py_u64(s.cell_count));
    set_item(d, "pack_count", py_u64(s.pack_count));
    set_item(d, "segment_count", py_u64(s.segment_count));
    set_item(d, "slb_occupancy", py_u64(s.slb_occupancy));
    set_item(d, "slb_capacity", py_u64(s.slb_capacity));
    set_vamana_active(d, s.vamana_active);
    set_item(d, "pipeline_stages", py_u64(s.pipeline_stages));
    set_item(d, "governance_entries", py_u64(s.governance_entries));
    set_item(d, "trace_edges", py_u64(s.trace_edges));
    set_item(d, "arena_bytes", py_u64(s.arena_bytes));
    set_item(d, "arena_bytes_per_cell", py_u64(s.arena_bytes_per_cell));
    return dict;
}

Ref u64_list(const std::vector<std::uint64_t>& values) {
    // The list is created at full size with empty slots, so every slot must be filled before the
    // list reaches Python.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_u64(values[i]).release());
    return list;
}

Ref auto_link_dict(const AutoLinkResult& result) {
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "pack_id", py_u64(result.pack_id));
    set_item(dict.get(), "linked_pack_ids", u64_list(result.linked_pack_ids));
    return dict;
}

}  // namespace qmr::py
