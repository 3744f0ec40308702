// store_synapsis and load_synapsis: LoRA adapter weights per owner, kept in
// half precision by the engine's adapter store (stored through the engine,
// loaded from the store directly under the engine mutex). Neither releases
// the interpreter lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"
#include "qmr/core/half.h"
#include "qmr/core/synaptic_bank.h"

namespace qmr::py {

namespace {

// Refuses a matrix whose length is not rank x d_model, before anything is
// converted or stored.
void check_matrix_length(const char* name, std::size_t length, std::uint32_t rank, std::uint32_t d_model) {
    // The product is taken in 64 bits, so rank 65536 with d_model 65536 gives 4294967296 instead
    // of wrapping to 0. The message shows both factors, as in "lora_a length 4000 != rank(8) *
    // d_model(512) = 4096".
    const std::uint64_t expected = std::uint64_t{rank} * std::uint64_t{d_model};
    if (length == expected) return;
    raise(PyExc_ValueError, std::string(name) + " length " + std::to_string(length) + " != rank(" +
                                std::to_string(rank) + ") * d_model(" + std::to_string(d_model) +
                                ") = " + std::to_string(expected));
}

// out is sized first, and floats_to_halves fills it in place, so both vectors have the same
// length.
std::vector<std::uint16_t> to_halves(const std::vector<float>& values) {
    std::vector<std::uint16_t> out(values.size());
    floats_to_halves(values, out);
    return out;
}

// Each stored half is widened back to float, so the arrays returned hold exactly the stored values
// and not the originals.
Ref widened(const std::vector<std::uint16_t>& halves) {
    std::vector<float> out;
    out.reserve(halves.size());
    for (std::uint16_t h : halves) out.push_back(half_to_float(h));
    return f32_array_from(std::move(out));
}

constexpr Param kStoreSynapsisParams[] = {
    {"id", Kind::U64},
    {"owner", Kind::U64},
    {"lora_a", Kind::Array1D},
    {"lora_b", Kind::Array1D},
    {"scale", Kind::F32},
    {"rank", Kind::U32},
    {"d_model", Kind::U32},
    {"last_used", Kind::U64, Presence::DefaultNone},
    {"quality", Kind::F32, Presence::DefaultNone},
};
constexpr Signature kStoreSynapsis{
    "Engine", "store_synapsis", Receiver::Instance, kStoreSynapsisParams,
    "Store one LoRA adapter for an owner, durably.\n\n"
    "lora_a and lora_b are 1-D float32 arrays of rank * d_model values each; they and the scale\n"
    "are kept in half precision (rounded to nearest, ties to even). last_used and quality are\n"
    "kept as 0 and 0.0 when None. Storing an id again adds another adapter."};

// Every argument is converted and both arrays are copied before either length is checked, and both
// checks come before any half conversion or store. A wrong lora_b therefore stores nothing, even
// when lora_a is correct. last_used and quality default to 0 and 0.0.
Ref store_synapsis(EngineObject& self, const Args& args) {
    const std::uint64_t id = args.get<U64>(0);
    const OwnerId owner = args.get<U64>(1);
    const ArrayRef lora_a_array = args.get<F32Array>(2);
    const ArrayRef lora_b_array = args.get<F32Array>(3);
    const float scale = args.get<F32>(4);
    const std::uint32_t rank = args.get<U32>(5);
    const std::uint32_t d_model = args.get<U32>(6);
    const std::uint64_t last_used = args.get_optional<U64>(7).value_or(0);
    const float quality = args.get_optional<F32>(8).value_or(0.0f);

    const std::vector<float> lora_a = copy_single_key(lora_a_array);
    const std::vector<float> lora_b = copy_single_key(lora_b_array);
    check_matrix_length("lora_a", lora_a.size(), rank, d_model);
    check_matrix_length("lora_b", lora_b.size(), rank, d_model);
    // Both matrices and the scale are narrowed to half precision here; quality is passed as a
    // float.
    const SynapsisEntry entry = SynapsisEntry::make(id, owner, to_halves(lora_a), to_halves(lora_b),
                                                    float_to_half(scale), rank, d_model, last_used, quality);
    // The store runs under the engine mutex with the interpreter lock held. Its result is dropped;
    // only a failure matters, and it becomes a Python exception.
    value_or_raise(with_engine(self, [&](Engine& e) { return e.store_adapter(entry); }));
    return Ref::borrow(Py_None);
}

constexpr Param kLoadSynapsisParams[] = {{"owner", Kind::U64}};
constexpr Signature kLoadSynapsis{
    "Engine", "load_synapsis", Receiver::Instance, kLoadSynapsisParams,
    "Return the owner's adapters in the order they were stored, each a dict with id, owner,\n"
    "rank, d_model, scale, last_used, quality, lora_a and lora_b (1-D float32 arrays of the\n"
    "stored half values). An owner without adapters gives []."};

// scale is widened from its half form, while quality is returned as stored, without any half
// conversion.
Ref adapter_dict(const SynapsisEntry& entry) {
    Ref dict = checked(PyDict_New());
    auto set = [&](const char* key, Ref value) {
        set_item(dict.get(), key, value);
    };
    set("id", py_u64(entry.id));
    set("owner", py_u64(entry.owner));
    set("rank", checked(PyLong_FromUnsignedLong(entry.rank)));
    set("d_model", checked(PyLong_FromUnsignedLong(entry.d_model)));
    set("scale", checked(PyFloat_FromDouble(half_to_float(entry.scale))));
    set("last_used", py_u64(entry.last_used));
    set("quality", checked(PyFloat_FromDouble(entry.quality)));
    set("lora_a", widened(entry.lora_a));
    set("lora_b", widened(entry.lora_b));
    return dict;
}

// The store is read directly under the engine mutex, and its I/O error is wrapped as
// EngineError::Io. The list is created at full length, and PyList_SET_ITEM takes over the
// reference that each released dict hands it.
Ref load_synapsis(EngineObject& self, const Args& args) {
    const OwnerId owner = args.get<U64>(0);
    const std::vector<SynapsisEntry> entries =
        value_or_raise(with_engine(self, [&](Engine& e) -> Result<std::vector<SynapsisEntry>> {
            auto loaded = e.synaptic_store().load_for_owner(owner);
            if (!loaded) return fail(EngineError::Io(loaded.error()));
            return std::move(*loaded);
        }));
    Ref out = checked(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), adapter_dict(entries[i]).release());
    }
    return out;
}

}  // namespace

// Both entries bind their functions as instance methods of Engine.
const MethodEntry kStoreSynapsisEntry{&kStoreSynapsis, method_entry<EngineObject, kStoreSynapsis, store_synapsis>};
const MethodEntry kLoadSynapsisEntry{&kLoadSynapsis, method_entry<EngineObject, kLoadSynapsis, load_synapsis>};

}  // namespace qmr::py
