// mem_read_pack, load_pack_by_id and mem_read_pack_batch: queries are copied
// before the interpreter lock is released; result dicts are built after it
// is taken back.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

constexpr Param kReadPackParams[] = {
    {"query_key", Kind::Array1D},
    {"k", Kind::U64},
    {"owner", Kind::U64, Presence::RequiredOrNone},
};
constexpr Signature kMemReadPack{
    "Engine", "mem_read_pack", Receiver::Instance, kReadPackParams,
    "Return the k packs that best match query_key, highest score first.\n\n"
    "query_key is a 1-D float32 array; owner None reads across all owners. Each result is a\n"
    "dict with pack_id, owner, score, tier, layers (dicts of layer_idx and a new float32 data\n"
    "array) and text. Reading reinforces each returned pack's importance. Releases the\n"
    "interpreter lock while the engine works."};

Ref mem_read_pack(EngineObject& self, const Args& args) {
    const ArrayRef query_array = args.get<F32Array>(0);
    const std::uint64_t k = args.get<U64>(1);
    const std::optional<OwnerId> owner = args.get_optional<U64>(2);
    const std::vector<float> query = copy_single_key(query_array);
    const std::vector<PackReadResult> results =
        value_or_raise(with_engine_released(self, [&](Engine& e) { return e.mem_read_pack(query, k, owner); }));
    return pack_result_list(results);
}

constexpr Param kLoadPackParams[] = {{"pack_id", Kind::U64}};
constexpr Signature kLoadPackById{
    "Engine", "load_pack_by_id", Receiver::Instance, kLoadPackParams,
    "Return one pack by id as a pack result dict (score 0.0).\n\n"
    "An unknown id raises RuntimeError. Reinforces the pack's importance. Releases the\n"
    "interpreter lock while the engine works."};

Ref load_pack_by_id(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    const PackReadResult result =
        value_or_raise(with_engine_released(self, [&](Engine& e) { return e.load_pack_by_id(pack_id); }));
    return pack_result_dict(result);
}

constexpr Param kReadPackBatchParams[] = {
    {"queries", Kind::List},
    {"k", Kind::Object},
    {"owner", Kind::Object},
};
constexpr Signature kMemReadPackBatch{
    "Engine", "mem_read_pack_batch", Receiver::Instance, kReadPackBatchParams,
    "Run mem_read_pack for each query in one engine call; return one result list per query.\n\n"
    "queries is a sequence of 1-D float32 arrays (any layout); k an int or a list of ints, one\n"
    "per query; owner None, an int, or a list of None and ints, one per query. No other engine\n"
    "call runs between the reads. Releases the interpreter lock once for the whole batch."};

constexpr const char* kBadK = "k must be an int or a list[int]";
constexpr const char* kBadOwner = "owner must be int | None | list[int | None]";

// An int in the u64 range, or nothing; an exception other than the
// conversion's own type and range errors passes through.
std::optional<std::uint64_t> u64_or_nothing(PyObject* obj) {
    if (!PyIndex_Check(obj)) return std::nullopt;
    try {
        return U64::convert(obj);
    } catch (const PyErrorAlreadySet&) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError))
            throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

// One value per query from `obj`: a single value for all, or a sequence
// (never a str) of `n`, each item read by `item` (nothing = bad item).
template <class T, class Item>
std::vector<T> per_query(PyObject* obj, std::size_t n, const char* bad, const char* name, Item item) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise(PyExc_ValueError, bad);
    // The items are taken first, into a list of our own: converting one runs
    // Python code (__index__) that may change the caller's sequence. A
    // sequence that cannot be iterated (a 0-d NumPy array) is as bad as a
    // non-sequence; other errors of the iteration pass through.
    std::vector<Ref> items;
    const Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        raise(PyExc_ValueError, bad);
    }
    while (Ref next = Ref::steal(PyIter_Next(it.get()))) items.push_back(std::move(next));
    if (PyErr_Occurred()) throw_python_error();
    const std::size_t len = items.size();
    std::vector<T> out;
    out.reserve(len);
    for (const Ref& held : items) {
        std::optional<T> v = item(held.get());
        if (!v) raise(PyExc_ValueError, bad);
        out.push_back(*v);
    }
    if (len != n) {
        raise(PyExc_ValueError, std::string(name) + " list length " + std::to_string(len) +
                                    " does not match queries length " + std::to_string(n));
    }
    return out;
}

// An int gives one value for every query; anything else that is not one is
// taken as a sequence of per-query values. A NumPy integer array offers an
// integer index too (for its 0-d form), so the int test comes first and a
// failed one falls through to the sequence.
std::vector<std::uint64_t> batch_k(PyObject* obj, std::size_t n) {
    if (const std::optional<std::uint64_t> k = u64_or_nothing(obj)) return std::vector<std::uint64_t>(n, *k);
    return per_query<std::uint64_t>(obj, n, kBadK, "k", u64_or_nothing);
}

std::vector<std::optional<OwnerId>> batch_owner(PyObject* obj, std::size_t n) {
    if (obj == Py_None) return std::vector<std::optional<OwnerId>>(n);
    if (const std::optional<std::uint64_t> owner = u64_or_nothing(obj)) {
        return std::vector<std::optional<OwnerId>>(n, *owner);
    }
    return per_query<std::optional<OwnerId>>(
        obj, n, kBadOwner, "owner", [](PyObject* item) -> std::optional<std::optional<OwnerId>> {
            if (item == Py_None) return std::optional<OwnerId>{};
            const std::optional<std::uint64_t> owner = u64_or_nothing(item);
            if (!owner) return std::nullopt;
            return std::optional<OwnerId>{*owner};
        });
}

Ref mem_read_pack_batch(EngineObject& self, const Args& args) {
    const std::vector<ArrayRef> query_arrays = args.get<ListOf<F32Array>>(0);
    if (query_arrays.empty()) return checked(PyList_New(0));
    const std::size_t n = query_arrays.size();
    const std::vector<std::uint64_t> ks = batch_k(args.raw(1), n);
    const std::vector<std::optional<OwnerId>> owners = batch_owner(args.raw(2), n);
    std::vector<std::vector<float>> queries;
    queries.reserve(n);
    for (const ArrayRef& q : query_arrays) queries.push_back(copy_in_index_order(q));

    const auto all = value_or_raise(with_engine_released(self, [&](Engine& e) {
        Result<std::vector<std::vector<PackReadResult>>> out{std::in_place};
        out->reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto one = e.mem_read_pack(queries[i], ks[i], owners[i]);
            if (!one) return Result<std::vector<std::vector<PackReadResult>>>(fail(one.error()));
            out->push_back(std::move(*one));
        }
        return out;
    }));
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pack_result_list(all[i]).release());
    return list;
}

}  // namespace

const MethodEntry kMemReadPackEntry{&kMemReadPack, method_entry<EngineObject, kMemReadPack, mem_read_pack>};
const MethodEntry kLoadPackByIdEntry{&kLoadPackById, method_entry<EngineObject, kLoadPackById, load_pack_by_id>};
const MethodEntry kMemReadPackBatchEntry{&kMemReadPackBatch,
                                         method_entry<EngineObject, kMemReadPackBatch, mem_read_pack_batch>};

}  // namespace qmr::py
