// The maintenance controls, which work on the object's maintenance handle
// and never take the engine mutex, and compact, which runs a compaction
// with the interpreter lock released.
#include <memory>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/convert.h"
#include "qmr/core/seconds.h"

namespace qmr::py {

namespace {

// Both last-run times are optional; an absent one becomes None and a present one a Python int.
Ref py_optional_u64(const std::optional<std::uint64_t>& v) { return v ? py_u64(*v) : Ref::borrow(Py_None); }

constexpr Param kStartMaintenanceParams[] = {
    {"sweep_interval_secs", Kind::Double, Presence::DefaultValue, false, "3600.0"},
    {"compaction_interval_secs", Kind::Double, Presence::DefaultValue, false, "21600.0"},
    {"eviction_threshold", Kind::F32, Presence::DefaultValue, false, "15.0"},
    {"hours_per_tick", Kind::F32, Presence::DefaultValue, false, "1.0"},
};
constexpr Signature kStartMaintenance{
    "Engine", "start_maintenance", Receiver::Instance, kStartMaintenanceParams,
    "Start the background maintenance thread: every sweep_interval_secs it ages governance by\n"
    "hours_per_tick, evicts Draft packs below eviction_threshold and runs due scheduled\n"
    "actions; every compaction_interval_secs it compacts the segments. The first sweep and\n"
    "compaction come one interval after the start. Raises RuntimeError when maintenance is\n"
    "already running."};

// An interval in seconds: finite, not negative, below 2^64.
std::chrono::nanoseconds interval(double secs, const char* name) {
    // The bound is 2^64, so an interval fits an unsigned 64-bit count of seconds before it is
    // turned into nanoseconds.
    const std::optional<SplitSeconds> split = split_seconds(secs, 18446744073709551616.0 /* 2^64 */);
    // NaN, infinity, a negative value or one at or above 2^64 raises ValueError, with the
    // parameter's name in the message.
    if (!split) {
        raise(PyExc_ValueError,
              std::string(name) + " must be a finite number of seconds, at least 0 and below 2^64");
    }
    return split->as_nanoseconds();
}

Ref start_maintenance(EngineObject& self, const Args& args) {
    const double sweep_secs = args.get_or<Double>(0, 3600.0);
    const double compaction_secs = args.get_or<Double>(1, 21600.0);
    MaintenanceConfig config;
    config.eviction_threshold = args.get_or<F32>(2, 15.0f);
    config.hours_per_tick = args.get_or<F32>(3, 1.0f);
    // The running check comes before the intervals are checked, so a second start with a bad
    // interval raises RuntimeError, not ValueError. A stopped handle passes this check and is
    // replaced below.
    if (self.maintenance && self.maintenance->running()) raise(PyExc_RuntimeError, "maintenance already running");
    config.sweep_interval = interval(sweep_secs, "sweep_interval_secs");
    config.compaction_interval = interval(compaction_secs, "compaction_interval_secs");
    // enabled is set only after both intervals have passed their checks.
    config.enabled = true;
    // The new handle is made and spawned while self.maintenance still holds the old one, so the
    // old counters stay readable until the move below.
    auto handle = std::make_unique<MaintenanceHandle>(config);
    handle->spawn(self.shared);
    // The previous handle's thread has ended or was stopped: its release
    // returns at once.
    self.maintenance = std::move(handle);
    return Ref::borrow(Py_None);
}

constexpr Signature kStopMaintenance{
    "Engine", "stop_maintenance", Receiver::Instance, {},
    "Stop the maintenance thread and wait for it to end (it finishes the sweep or compaction\n"
    "it is running). Its counters stay readable through maintenance_status."};

Ref stop_maintenance(EngineObject& self, const Args&) {
    // With no handle the call does nothing; the handle is kept after stop so maintenance_status
    // can still read its counters.
    if (self.maintenance) self.maintenance->stop();
    return Ref::borrow(Py_None);
}

constexpr Signature kIsMaintenanceRunning{"Engine", "is_maintenance_running", Receiver::Instance, {},
                                          "Return whether the maintenance thread is running."};

Ref is_maintenance_running(EngineObject& self, const Args&) {
    // False when maintenance was never started, or when its handle has stopped.
    return Ref::borrow(self.maintenance && self.maintenance->running() ? Py_True : Py_False);
}

constexpr Signature kMaintenanceStatus{
    "Engine", "maintenance_status", Receiver::Instance, {},
    "Return the counters of the latest maintenance run: {sweep_count, compaction_count,\n"
    "total_packs_evicted, total_bytes_reclaimed, last_sweep_epoch_secs,\n"
    "last_compaction_epoch_secs} (the times None until the first of each)."};

Ref maintenance_status(EngineObject& self, const Args&) {
    // With no handle, the dict is built from a default-constructed MaintenanceStatus.
    const MaintenanceStatus s = self.maintenance ? self.maintenance->status() : MaintenanceStatus{};
    Ref dict = checked(PyDict_New());
    // The counters come from one status() snapshot, so they describe the same moment of the latest
    // run.
    set_item(dict.get(), "sweep_count", py_u64(s.sweep_count));
    set_item(dict.get(), "compaction_count", py_u64(s.compaction_count));
    set_item(dict.get(), "total_packs_evicted", py_u64(s.total_packs_evicted));
    set_item(dict.get(), "total_bytes_reclaimed", py_u64(s.total_bytes_reclaimed));
    set_item(dict.get(), "last_sweep_epoch_secs", py_optional_u64(s.last_sweep_epoch_secs));
    set_item(dict.get(), "last_compaction_epoch_secs", py_optional_u64(s.last_compaction_epoch_secs));
    return dict;
}

constexpr Signature kCompact{
    "Engine", "compact", Receiver::Instance, {},
    "Rewrite sealed segments that hold mostly deleted cells and return {segments_compacted,\n"
    "cells_moved, bytes_reclaimed}."};

Ref compact(EngineObject& self, const Args&) {
    // The interpreter lock is released for the compaction; the report is turned into a dict after
    // the lock is taken back.
    const CompactionReport report =
        value_or_raise(with_engine_released(self, [](Engine& e) { return e.compact(); }));
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "segments_compacted", py_u64(report.segments_compacted));
    set_item(dict.get(), "cells_moved", py_u64(report.cells_moved));
    set_item(dict.get(), "bytes_reclaimed", py_u64(report.bytes_reclaimed));
    return dict;
}

}  // namespace

// These entries register compact and the maintenance controls in the Engine method table.
const MethodEntry kCompactEntry{&kCompact, method_entry<EngineObject, kCompact, compact>};
const MethodEntry kStartMaintenanceEntry{&kStartMaintenance,
                                         method_entry<EngineObject, kStartMaintenance, start_maintenance, true>};
const MethodEntry kStopMaintenanceEntry{&kStopMaintenance,
                                        method_entry<EngineObject, kStopMaintenance, stop_maintenance, true>};
const MethodEntry kIsMaintenanceRunningEntry{
    &kIsMaintenanceRunning, method_entry<EngineObject, kIsMaintenanceRunning, is_maintenance_running>};
const MethodEntry kMaintenanceStatusEntry{&kMaintenanceStatus,
                                          method_entry<EngineObject, kMaintenanceStatus, maintenance_status>};

}  // namespace qmr::py
