// open_with_write_buffer, status, flush, flush_buffer, refresh and the
// counters. All of them keep the interpreter lock while they wait for the
// engine mutex and while the engine works.
#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

constexpr Param kOpenWithWriteBufferParams[] = {
    {"path", Kind::Str},
    {"max_batch_size", Kind::U64},
    {"max_idle_ms", Kind::U64, Presence::DefaultValue, false, "0"},
};
constexpr Signature kOpenWithWriteBuffer{
    "Engine", "open_with_write_buffer", Receiver::Static, kOpenWithWriteBufferParams,
    "Open an Engine whose single pack writes wait in a write buffer.\n\n"
    "Buffered packs get their ids at once and are stored together when max_batch_size of them\n"
    "wait, or on flush / flush_buffer; packs still waiting when the Engine is dropped are lost.\n"
    "max_idle_ms is kept but has no effect. Opens with the default segment size and a Vamana\n"
    "threshold of 10000."};

// A static method, so there is no self. max_idle_ms falls back to 0 when omitted, and wrap_engine
// turns the open result into an Engine object or a Python exception.
Ref open_with_write_buffer(const Args& args) {
    const std::string path = args.get<PathStr>(0);
    const std::uint64_t max_batch_size = args.get<U64>(1);
    const std::uint64_t max_idle_ms = args.get_or<U64>(2, 0);
    return wrap_engine(Engine::open_with_write_buffer(path, max_batch_size, max_idle_ms));
}

constexpr Signature kStatus{
    "Engine", "status", Receiver::Instance, {},
    "Return a dict of the engine's state, read at one moment: cell_count, pack_count,\n"
    "segment_count, slb_occupancy, slb_capacity, vamana_active, pipeline_stages,\n"
    "governance_entries, trace_edges, arena_bytes and arena_bytes_per_cell."};

// e.status() is passed straight to status_dict without value_or_raise, so this method never raises
// an engine error; all fields come from one call under the mutex.
Ref status(EngineObject& self, const Args&) {
    return status_dict(with_engine(self, [](Engine& e) { return e.status(); }));
}

constexpr Signature kFlush{"Engine", "flush", Receiver::Instance, {},
                           "Store the packs waiting in the write buffer and make the trace log durable."};
constexpr Signature kFlushBuffer{"Engine", "flush_buffer", Receiver::Instance, {},
                                 "Store the packs waiting in the write buffer (nothing without one)."};
constexpr Signature kRefresh{
    "Engine", "refresh", Receiver::Instance, {},
    "Bring memory in line with the directory: pick up cells another Engine over the same\n"
    "directory has appended, reload texts and deletions."};

// flush also makes the trace log durable, which flush_buffer does not do. Both return None on
// success and raise on an engine error.
Ref flush(EngineObject& self, const Args&) {
    value_or_raise(with_engine(self, [](Engine& e) { return e.flush(); }));
    return Ref::borrow(Py_None);
}

Ref flush_buffer(EngineObject& self, const Args&) {
    value_or_raise(with_engine(self, [](Engine& e) { return e.flush_buffer(); }));
    return Ref::borrow(Py_None);
}

// Runs under this engine's mutex only, so it picks up what another Engine over the directory
// wrote, but it cannot stop that Engine from writing in the meantime.
Ref refresh(EngineObject& self, const Args&) {
    value_or_raise(with_engine(self, [](Engine& e) { return e.refresh(); }));
    return Ref::borrow(Py_None);
}

constexpr Signature kCellCount{"Engine", "cell_count", Receiver::Instance, {}, "Return the number of stored cells."};
constexpr Signature kPackCount{"Engine", "pack_count", Receiver::Instance, {}, "Return the number of stored packs."};
constexpr Signature kHasVamana{"Engine", "has_vamana", Receiver::Instance, {},
                               "Return whether the Vamana graph stage is part of the retrieval pipeline."};
constexpr Signature kPipelineStageCount{"Engine", "pipeline_stage_count", Receiver::Instance, {},
                                        "Return the number of retrieval pipeline stages (2, or 3 with Vamana)."};

// The counts are read under the mutex, each converted with py_u64, and cannot fail with an engine
// error.
Ref cell_count(EngineObject& self, const Args&) {
    return py_u64(with_engine(self, [](Engine& e) { return e.cell_count(); }));
}

Ref pack_count(EngineObject& self, const Args&) {
    return py_u64(with_engine(self, [](Engine& e) { return e.pack_count(); }));
}

// The bool maps to a borrowed True or False singleton, so no new object is made.
Ref has_vamana(EngineObject& self, const Args&) {
    return Ref::borrow(with_engine(self, [](Engine& e) { return e.has_vamana(); }) ? Py_True : Py_False);
}

Ref pipeline_stage_count(EngineObject& self, const Args&) {
    return py_u64(with_engine(self, [](Engine& e) { return e.pipeline_stage_count(); }));
}

}  // namespace

// Only this entry uses function_entry, since open_with_write_buffer needs no instance; all the
// others bind to an EngineObject.
const MethodEntry kOpenWithWriteBufferEntry{&kOpenWithWriteBuffer,
                                            function_entry<kOpenWithWriteBuffer, open_with_write_buffer>};
const MethodEntry kStatusEntry{&kStatus, method_entry<EngineObject, kStatus, status>};
const MethodEntry kFlushEntry{&kFlush, method_entry<EngineObject, kFlush, flush>};
const MethodEntry kFlushBufferEntry{&kFlushBuffer, method_entry<EngineObject, kFlushBuffer, flush_buffer>};
const MethodEntry kRefreshEntry{&kRefresh, method_entry<EngineObject, kRefresh, refresh>};
const MethodEntry kCellCountEntry{&kCellCount, method_entry<EngineObject, kCellCount, cell_count>};
const MethodEntry kPackCountEntry{&kPackCount, method_entry<EngineObject, kPackCount, pack_count>};
const MethodEntry kHasVamanaEntry{&kHasVamana, method_entry<EngineObject, kHasVamana, has_vamana>};
const MethodEntry kPipelineStageCountEntry{&kPipelineStageCount,
                                           method_entry<EngineObject, kPipelineStageCount, pipeline_stage_count>};

}  // namespace qmr::py
