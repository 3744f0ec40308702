// mem_write_pack_with_auto_link: the pack write that links the new pack to
// the owner's best matching pack. Arguments are converted and copied before
// the interpreter lock is released for the one engine call.
#include <optional>
#include <string>

#include "engine/engine_call.h"
#include "engine/layer_payloads.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

constexpr Param kAutoLinkParams[] = {
    {"owner", Kind::U64},
    {"retrieval_key", Kind::Array1D},
    {"layer_payloads", Kind::List},
    {"salience", Kind::F32},
    {"auto_link_threshold", Kind::F32, Presence::DefaultNone},
    {"text", Kind::Str, Presence::DefaultNone},
};
constexpr Signature kMemWritePackWithAutoLink{
    "Engine", "mem_write_pack_with_auto_link", Receiver::Instance, kAutoLinkParams,
    "Store one pack and link it (Follows) to the owner's best matching pack when that one scores\n"
    "at least auto_link_threshold (250.0 when None).\n\n"
    "Returns {\"pack_id\": int, \"linked_pack_ids\": [int]} with at most one linked pack. The\n"
    "arguments are those of mem_write_pack, without a salience mode. The matching read\n"
    "reinforces the matched pack. Releases the interpreter lock."};

// The key and layers are copied into owned vectors before with_engine_released, because the Python
// arrays must not be read while the interpreter lock is released. A threshold of None falls back
// to DEFAULT_AUTO_LINK_THRESHOLD. The request is moved into the engine call, and auto_link_dict
// runs only after the lock is taken back.
Ref mem_write_pack_with_auto_link(EngineObject& self, const Args& args) {
    PackWriteRequest request;
    request.owner = args.get<U64>(0);
    const ArrayRef key = args.get<F32Array>(1);
    const LayerList::type layers = args.get<LayerList>(2);
    request.salience = args.get<F32>(3);
    const float threshold = args.get_optional<F32>(4).value_or(DEFAULT_AUTO_LINK_THRESHOLD);
    request.text = args.get_optional<Str>(5);

    request.retrieval_key = copy_single_key(key);
    request.layer_payloads = copy_layers(layers);
    const AutoLinkResult result = value_or_raise(with_engine_released(
        self, [&](Engine& e) { return e.mem_write_pack_with_auto_link(std::move(request), threshold); }));
    return auto_link_dict(result);
}

}  // namespace

// Binds the function as an instance method of Engine under its signature.
const MethodEntry kMemWritePackWithAutoLinkEntry{
    &kMemWritePackWithAutoLink, method_entry<EngineObject, kMemWritePackWithAutoLink, mem_write_pack_with_auto_link>};

}  // namespace qmr::py
