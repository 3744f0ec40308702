// mem_read_multi_layer, mem_read_pack_with_trace_boost and
// mem_read_pack_with_trace_boost_and_follow: queries are copied before the
// interpreter lock is released; result dicts are built after it is taken
// back.
#include <optional>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// get_or uses this value when rrf_k is omitted, so it must match the "60" default text in
// kMultiLayerParams.
constexpr std::uint32_t kDefaultRrfK = 60;

// owner may be omitted and then reads as no owner; rrf_k falls back to kDefaultRrfK.
constexpr Param kMultiLayerParams[] = {
    {"query_keys", Kind::List},
    {"k", Kind::U64},
    {"owner", Kind::U64, Presence::DefaultNone},
    {"rrf_k", Kind::U32, Presence::DefaultValue, false, "60"},
};
constexpr Signature kMemReadMultiLayer{
    "Engine", "mem_read_multi_layer", Receiver::Instance, kMultiLayerParams,
    "Read packs for several query keys (one per layer, say) and fuse the rankings.\n\n"
    "Each key reads 2k packs; a pack at 0-based position r of a list gains 1/(r + rrf_k + 1).\n"
    "Returns at most k pack result dicts, best fused score first, each with \"rrf_score\" after\n"
    "\"score\" (the score from the first list that held the pack). query_keys is a sequence of\n"
    "1-D float32 arrays (any layout); an empty one returns []. Releases the interpreter lock."};

Ref mem_read_multi_layer(EngineObject& self, const Args& args) {
    // Each ArrayRef refers to a Python array object, so its data is copied into keys below before
    // the interpreter lock is released.
    const std::vector<ArrayRef> key_arrays = args.get<ListOf<F32Array>>(0);
    const std::uint64_t k = args.get<U64>(1);
    const std::optional<OwnerId> owner = args.get_optional<U64>(2);
    const std::uint32_t rrf_k = args.get_or<U32>(3, kDefaultRrfK);
    // An empty key list returns [] before the engine is locked, so k, owner and rrf_k are never
    // passed to the engine in that case.
    if (key_arrays.empty()) return checked(PyList_New(0));
    std::vector<std::vector<float>> keys;
    keys.reserve(key_arrays.size());
    // copy_in_index_order yields a contiguous vector in index order whatever the array's strides,
    // which is why any layout is accepted.
    for (const ArrayRef& a : key_arrays) keys.push_back(copy_in_index_order(a));

    // keys, k, owner and rrf_k live on this stack frame and outlive the released section;
    // value_or_raise raises the engine's error only after the interpreter lock is taken back.
    const std::vector<FusedPackResult> fused = value_or_raise(
        with_engine_released(self, [&](Engine& e) { return e.mem_read_multi_layer(keys, k, owner, rrf_k); }));
    Ref list = checked(PyList_New(0));
    // Ranking follows the signature's formula: with rrf_k 60, a pack at position 0 in one list and
    // position 2 in another scores 1/61 + 1/63 ≈ 0.0323, ahead of a pack at position 0 in only one
    // list (≈ 0.0164).
    for (const FusedPackResult& f : fused) {
        // The dict is held by a temporary Ref for the length of the append; a negative return
        // raises the pending Python error.
        if (PyList_Append(list.get(), pack_result_dict(f.result, f.rrf_score).get()) < 0) throw_python_error();
    }
    return list;
}

constexpr Param kTraceBoostParams[] = {
    {"query_key", Kind::Array1D},
    {"k", Kind::U64},
    {"owner", Kind::U64, Presence::RequiredOrNone},
    {"boost_factor", Kind::F32},
};

// The two trace-boosted reads differ only in the engine operation.
using BoostedRead = Result<std::vector<PackReadResult>> (Engine::*)(std::span<const float>, std::size_t,
                                                                      std::optional<OwnerId>, float);

template <BoostedRead Read>
Ref trace_boosted(EngineObject& self, const Args& args) {
    const ArrayRef query_array = args.get<F32Array>(0);
    const std::uint64_t k = args.get<U64>(1);
    const std::optional<OwnerId> owner = args.get_optional<U64>(2);
    const float boost_factor = args.get<F32>(3);
    // The query is copied out of the Python array while the interpreter lock is still held; the
    // engine then works on the copy.
    const std::vector<float> query = copy_single_key(query_array);
    const std::vector<PackReadResult> results = value_or_raise(
        with_engine_released(self, [&](Engine& e) { return (e.*Read)(query, k, owner, boost_factor); }));
    // The result list is built after with_engine_released returns, with the interpreter lock held
    // again.
    return pack_result_list(results);
}

constexpr Signature kMemReadPackWithTraceBoost{
    "Engine", "mem_read_pack_with_trace_boost", Receiver::Instance, kTraceBoostParams,
    "Like mem_read_pack, but a pack with n links scores (n * boost_factor + 1) times higher.\n\n"
    "The boost is applied to the best max(5k, 10) packs before the k best are kept; each of\n"
    "them is reinforced. owner None reads across all owners. Releases the interpreter lock."};

constexpr Signature kMemReadPackWithTraceBoostAndFollow{
    "Engine", "mem_read_pack_with_trace_boost_and_follow", Receiver::Instance, kTraceBoostParams,
    "mem_read_pack_with_trace_boost, followed by the packs linked to its results.\n\n"
    "Linked packs are followed one hop, whatever their owner, each listed once after the\n"
    "boosted results with score 0.0. Releases the interpreter lock."};

}  // namespace

const MethodEntry kMemReadMultiLayerEntry{&kMemReadMultiLayer,
                                          method_entry<EngineObject, kMemReadMultiLayer, mem_read_multi_layer>};
// The two entries differ only in the Engine member that trace_boosted calls.
const MethodEntry kMemReadPackWithTraceBoostEntry{
    &kMemReadPackWithTraceBoost,
    method_entry<EngineObject, kMemReadPackWithTraceBoost, trace_boosted<&Engine::mem_read_pack_with_trace_boost>>};
const MethodEntry kMemReadPackWithTraceBoostAndFollowEntry{
    &kMemReadPackWithTraceBoostAndFollow,
    method_entry<EngineObject, kMemReadPackWithTraceBoostAndFollow,
                 trace_boosted<&Engine::mem_read_pack_with_trace_boost_and_follow>>};

}  // namespace qmr::py
