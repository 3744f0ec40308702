// mem_write and mem_write_batch: every argument (the whole batch) is
// converted and copied before the interpreter lock is released for the one
// engine call.
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

constexpr Param kMemWriteParams[] = {
    {"owner", Kind::U64},
    {"layer", Kind::U16},
    {"key", Kind::Array1D},
    {"value", Kind::Array1D},
    {"salience", Kind::F32},
    {"parent_cell_id", Kind::U64, Presence::RequiredOrNone},
};
constexpr Signature kMemWrite{
    "Engine", "mem_write", Receiver::Instance, kMemWriteParams,
    "Store one key/value cell outside any pack and return its cell id.\n\n"
    "key and value are 1-D float32 arrays; key may be a plain key or an encoded per-token key.\n"
    "salience (0..100) sets the cell's starting importance. parent_cell_id (None for none)\n"
    "records a CausedBy edge from the new cell to that cell. The cell is searchable by mem_read\n"
    "at once; pack reads never return it. Prefer the pack API for new code. Releases the\n"
    "interpreter lock while the engine works."};

Ref mem_write(EngineObject& self, const Args& args) {
    const OwnerId owner = args.get<U64>(0);
    const std::uint16_t layer = args.get<U16>(1);
    const ArrayRef key_array = args.get<F32Array>(2);
    const ArrayRef value_array = args.get<F32Array>(3);
    const float salience = args.get<F32>(4);
    const std::optional<CellId> parent = args.get_optional<U64>(5);
    std::vector<float> key = copy_single_key(key_array);
    std::vector<float> value = copy_single_key(value_array);
    return py_u64(value_or_raise(with_engine_released(self, [&](Engine& e) {
        return e.mem_write(owner, layer, std::move(key), std::move(value), salience, parent);
    })));
}

constexpr Param kMemWriteBatchParams[] = {{"requests", Kind::List}};
constexpr Signature kMemWriteBatch{
    "Engine", "mem_write_batch", Receiver::Instance, kMemWriteBatchParams,
    "Store many cells with one data sync; return their cell ids in request order.\n\n"
    "requests is a list of (owner, layer, key, value, salience, parent_cell_id) tuples as for\n"
    "mem_write; items after the sixth are ignored. Every request is converted before anything\n"
    "is written: the first bad one raises and nothing is stored. Releases the interpreter lock."};

// Any object, held for the call; the method checks it itself.
struct AnyObject : Converter<Ref, Kind::Object> {
    static Ref convert(PyObject* obj) { return Ref::borrow(obj); }
};

// Item `i` of a request tuple; a missing one raises the interpreter's
// IndexError.
Ref request_item(PyObject* tuple, Py_ssize_t i) { return checked(PySequence_GetItem(tuple, i)); }

// One request tuple, its six items converted by position and then its key
// and value copied. Errors carry no argument name.
CellWriteRequest cell_request(PyObject* item) {
    if (!PyTuple_Check(item)) raise_wrong_type(item, "tuple");
    CellWriteRequest r;
    r.owner = U64::convert(request_item(item, 0).get());
    r.layer = U16::convert(request_item(item, 1).get());
    const ArrayRef key = F32Array::convert(request_item(item, 2).get());
    const ArrayRef value = F32Array::convert(request_item(item, 3).get());
    r.salience = F32::convert(request_item(item, 4).get());
    r.parent = NoneOr<U64>::convert(request_item(item, 5).get());
    r.key = copy_single_key(key);
    r.value = copy_single_key(value);
    return r;
}

Ref mem_write_batch(EngineObject& self, const Args& args) {
    const std::vector<Ref> items = args.get<ListOf<AnyObject>>(0);
    std::vector<CellWriteRequest> requests;
    requests.reserve(items.size());
    for (const Ref& item : items) requests.push_back(cell_request(item.get()));
    // An empty list reaches the engine too, which answers it with no ids.
    const std::vector<CellId> ids = value_or_raise(
        with_engine_released(self, [&](Engine& e) { return e.mem_write_batch(std::move(requests)); }));
    return u64_list(ids);
}

}  // namespace

const MethodEntry kMemWriteEntry{&kMemWrite, method_entry<EngineObject, kMemWrite, mem_write>};
const MethodEntry kMemWriteBatchEntry{&kMemWriteBatch, method_entry<EngineObject, kMemWriteBatch, mem_write_batch>};

}  // namespace qmr::py
