// mem_write_pack, mem_write_batch_packs and mem_write_pack_tokens: every
// argument is converted and copied (and a salience mode applied) before the
// interpreter lock is released for the one engine call.
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/layer_payloads.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "engine/salience.h"
#include "frame/array.h"
#include "frame/convert.h"
#include "qmr/retrieval/key_view.h"

namespace qmr::py {

namespace {

using LayerItems = LayerList::type;
// (owner, retrieval_key, layer_payloads, salience, text)
using PackTuple = TupleOf<U64, F32Array, LayerList, F32, NoneOr<Str>>;

// Positions match the args.get indices in mem_write_pack, from owner at 0 to salience_mode at 5.
// text and salience_mode may be omitted and then arrive as None.
constexpr Param kWritePackParams[] = {
    {"owner", Kind::U64},
    {"retrieval_key", Kind::Array1D},
    {"layer_payloads", Kind::List},
    {"salience", Kind::F32},
    {"text", Kind::Str, Presence::DefaultNone},
    {"salience_mode", Kind::Str, Presence::DefaultNone},
};
constexpr Signature kMemWritePack{
    "Engine", "mem_write_pack", Receiver::Instance, kWritePackParams,
    "Store one pack for an owner and return its pack id.\n\n"
    "retrieval_key is a 1-D float32 array (a plain key or an encoded per-token key);\n"
    "layer_payloads a list of (layer_idx, 1-D float32 array) pairs. salience (0..100) sets the\n"
    "pack's starting importance; salience_mode \"l2\" or \"max\" derives it from the key values\n"
    "after the first 64 instead (\"none\" keeps the given one). With a write buffer the pack is\n"
    "queued and stored with its batch. Releases the interpreter lock while the engine works."};

// Every input is copied into request while the interpreter lock is held. Only the lambda passed to
// with_engine_released runs without the lock, and it touches no Python objects.
Ref mem_write_pack(EngineObject& self, const Args& args) {
    PackWriteRequest request;
    request.owner = args.get<U64>(0);
    const ArrayRef key = args.get<F32Array>(1);
    const LayerItems layers = args.get<LayerList>(2);
    const float salience = args.get<F32>(3);
    request.text = args.get_optional<Str>(4);
    const std::optional<std::string> mode = args.get_optional<Str>(5);

    request.retrieval_key = copy_single_key(key);
    // Must follow the key copy, because the mode measures request.retrieval_key; the given
    // salience is passed along for the case where no mode replaces it.
    request.salience = salience_from_mode(mode, request.retrieval_key, salience);
    request.layer_payloads = copy_layers(layers);
    // request is moved into the engine call and is not read again afterwards.
    return py_u64(value_or_raise(
        with_engine_released(self, [&](Engine& e) { return e.mem_write_pack(std::move(request)); })));
}

constexpr Param kWriteBatchPacksParams[] = {{"packs", Kind::List}};
constexpr Signature kMemWriteBatchPacks{
    "Engine", "mem_write_batch_packs", Receiver::Instance, kWriteBatchPacksParams,
    "Store many packs in one batch with one data sync; return their ids in input order.\n\n"
    "packs is a list of (owner, retrieval_key, layer_payloads, salience, text) tuples, text\n"
    "None for none; there is no salience mode here. Packs waiting in a write buffer are stored\n"
    "first. An empty list returns [] without touching the engine. Releases the interpreter lock."};

Ref mem_write_batch_packs(EngineObject& self, const Args& args) {
    auto packs = args.get<ListOf<PackTuple>>(0);
    std::vector<PackWriteRequest> requests;
    requests.reserve(packs.size());
    // The structured bindings follow PackTuple order. text is moved out because the parsed tuple
    // is not used after this loop.
    for (auto& [owner, key, layers, salience, text] : packs) {
        requests.push_back(PackWriteRequest{owner, copy_single_key(key), copy_layers(layers), salience, std::move(text)});
    }
    // An empty batch returns a new empty list before with_engine_released, so the engine is never
    // entered for it.
    if (requests.empty()) return checked(PyList_New(0));
    const std::vector<PackId> ids = value_or_raise(
        with_engine_released(self, [&](Engine& e) { return e.mem_write_batch_packs(std::move(requests)); }));
    return u64_list(ids);
}

constexpr Param kWritePackTokensParams[] = {
    {"owner", Kind::U64},
    {"token_matrix", Kind::Array2D},
    {"layer_payloads", Kind::List},
    {"salience", Kind::F32},
    {"text", Kind::Str, Presence::DefaultNone},
    {"salience_mode", Kind::Str, Presence::DefaultNone},
};
constexpr Signature kMemWritePackTokens{
    "Engine", "mem_write_pack_tokens", Receiver::Instance, kWritePackTokensParams,
    "Store one pack whose retrieval key is a per-token matrix; return its pack id.\n\n"
    "token_matrix is a 2-D float32 array of n_tokens rows of dim values (any layout); the engine\n"
    "encodes it as a per-token key. salience_mode \"l2\" or \"max\" measures the matrix values.\n"
    "An empty matrix is refused by the engine. Releases the interpreter lock."};

Ref mem_write_pack_tokens(EngineObject& self, const Args& args) {
    const OwnerId owner = args.get<U64>(0);
    const ArrayRef matrix_array = args.get<F32Matrix>(1);
    const LayerItems layers = args.get<LayerList>(2);
    float salience = args.get<F32>(3);
    std::optional<std::string> text = args.get_optional<Str>(4);
    const std::optional<std::string> mode = args.get_optional<Str>(5);

    Matrix matrix = copy_matrix(matrix_array);
    // Salience is recomputed only for a mode other than "none" on a matrix that has at least one
    // value. For example, a 3x4 matrix gives 12 values, and the mode measures those 12 behind the
    // encoded header. An empty matrix keeps the given salience, and the engine refuses it.
    if (mode && *mode != "none" && matrix.rows > 0 && matrix.cols > 0) {
        // Measured over the encoded key, whose values after the header are
        // exactly the matrix values; the key itself is built by the engine.
        salience = salience_from_mode(mode, encode_token_key(matrix.values, matrix.cols), salience);
    }
    // Payloads are copied while the lock is held. The lambda moves them and text into the engine,
    // so neither may be used after this call.
    std::vector<LayerPayload> payloads = copy_layers(layers);
    return py_u64(value_or_raise(with_engine_released(self, [&](Engine& e) {
        // The shape is passed separately because matrix.values is a flat buffer of rows*cols
        // floats.
        return e.mem_write_pack_tokens(owner, matrix.values, matrix.rows, matrix.cols, std::move(payloads), salience,
                                       std::move(text));
    })));
}

}  // namespace

// These definitions satisfy the extern declarations in methods.h and bind each Signature to its
// handler.
const MethodEntry kMemWritePackEntry{&kMemWritePack, method_entry<EngineObject, kMemWritePack, mem_write_pack>};
const MethodEntry kMemWriteBatchPacksEntry{&kMemWriteBatchPacks,
                                           method_entry<EngineObject, kMemWriteBatchPacks, mem_write_batch_packs>};
const MethodEntry kMemWritePackTokensEntry{&kMemWritePackTokens,
                                           method_entry<EngineObject, kMemWritePackTokens, mem_write_pack_tokens>};

}  // namespace qmr::py
