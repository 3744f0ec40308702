// A test-only extension module `_frame_probe` that drives the parts of the
// method frame the module functions do not reach yet: every argument kind,
// defaults and keyword-only parameters, the three copy rules, the receiver
// check and borrow state, the interpreter-lock release and the mapping of
// C++ exceptions. Built beside `_native`, never installed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "engine/engine_call.h"
#include "frame/array.h"
#include "frame/convert.h"
#include "frame/gil.h"
#include "frame/method_table.h"
#include "qmr/core/fatal.h"

namespace qmr::py {
namespace {

Ref list_of_floats(const std::vector<float>& values) {
    Ref out = checked(PyList_New(0));
    for (float f : values) {
        Ref item = checked(PyFloat_FromDouble(f));
        if (PyList_Append(out.get(), item.get()) < 0) throw_python_error();
    }
    return out;
}

Ref or_none(const std::optional<std::uint64_t>& v) {
    return v ? checked(PyLong_FromUnsignedLongLong(*v)) : Ref::borrow(Py_None);
}

// scalars(u8, u16, u32, i64, d, f, b, opt, maybe=None, *, tag, count=7)
constexpr Param kScalarParams[] = {
    {"u8", Kind::U8},
    {"u16", Kind::U16},
    {"u32", Kind::U32},
    {"i64", Kind::I64},
    {"d", Kind::Double},
    {"f", Kind::F32},
    {"b", Kind::Bool},
    {"opt", Kind::U64, Presence::RequiredOrNone},
    {"maybe", Kind::U64, Presence::DefaultNone},
    {"tag", Kind::Str, Presence::Required, true},
    {"count", Kind::U64, Presence::DefaultValue, true, "7"},
};
constexpr Signature kScalars{"", "scalars", Receiver::None, kScalarParams, "Every scalar kind, converted."};

Ref scalars(const Args& a) {
    const auto u8 = a.get<U8>(0);
    const auto u16 = a.get<U16>(1);
    const auto u32 = a.get<U32>(2);
    const auto i64 = a.get<I64>(3);
    const auto d = a.get<Double>(4);
    const auto f = a.get<F32>(5);
    const auto b = a.get<Bool>(6);
    const auto opt = a.get_optional<U64>(7);
    const auto maybe = a.get_optional<U64>(8);
    const auto tag = a.get<Str>(9);
    const auto count = a.get_or<U64>(10, 7);
    return checked(Py_BuildValue("(IIIL d d O N N s# K)", unsigned{u8}, unsigned{u16}, u32, static_cast<long long>(i64),
                                 d, static_cast<double>(f), b ? Py_True : Py_False, or_none(opt).release(),
                                 or_none(maybe).release(), tag.data(), static_cast<Py_ssize_t>(tag.size()),
                                 static_cast<unsigned long long>(count)));
}

// layers(layer_payloads): [(index, [values])] after the single-key copy.
constexpr Param kLayerParams[] = {{"layer_payloads", Kind::List}};
constexpr Signature kLayers{"", "layers", Receiver::None, kLayerParams, "A layer list, copied."};

Ref layers(const Args& a) {
    const auto items = a.get<LayerList>(0);
    Ref out = checked(PyList_New(0));
    for (const auto& [index, array] : items) {
        Ref values = list_of_floats(copy_single_key(array));
        Ref pair = checked(Py_BuildValue("(IO)", unsigned{index}, values.get()));
        if (PyList_Append(out.get(), pair.get()) < 0) throw_python_error();
    }
    return out;
}

// key_list(keys): each key in index order, whatever its layout.
constexpr Param kKeyListParams[] = {{"keys", Kind::List}};
constexpr Signature kKeyList{"", "key_list", Receiver::None, kKeyListParams, "A list of keys, copied."};

Ref key_list(const Args& a) {
    const auto keys = a.get<ListOf<F32Array>>(0);
    Ref out = checked(PyList_New(0));
    for (const auto& key : keys) {
        Ref values = list_of_floats(copy_in_index_order(key));
        if (PyList_Append(out.get(), values.get()) < 0) throw_python_error();
    }
    return out;
}

// matrix(m): (rows, cols, row-major values).
constexpr Param kMatrixParams[] = {{"m", Kind::Array2D}};
constexpr Signature kMatrix{"", "matrix", Receiver::None, kMatrixParams, "A matrix, copied."};

Ref matrix(const Args& a) {
    const Matrix m = copy_matrix(a.get<F32Matrix>(0));
    Ref values = list_of_floats(m.values);
    return checked(Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(m.rows), static_cast<Py_ssize_t>(m.cols), values.get()));
}

// sleep_without_gil(ms, fail=None): sleeps with the interpreter lock
// released; `fail` throws "fatal", "alloc" or "other" inside the release.
constexpr Param kSleepParams[] = {{"ms", Kind::U32}, {"fail", Kind::Str, Presence::DefaultNone}};
constexpr Signature kSleep{"", "sleep_without_gil", Receiver::None, kSleepParams, "Sleep without the lock."};

Ref sleep_without_gil(const Args& a) {
    const auto ms = a.get<U32>(0);
    const std::string fail = a.get_optional<Str>(1).value_or("");
    without_gil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (fail == "fatal") fatal_check(false, "probe check failed");
        if (fail == "alloc") throw std::bad_alloc();
        if (fail == "other") throw std::runtime_error("probe runtime error");
    });
    return Ref::borrow(Py_None);
}

// sleep_with_gil(ms): the same sleep keeping the interpreter lock.
constexpr Param kSleepWithParams[] = {{"ms", Kind::U32}};
constexpr Signature kSleepWith{"", "sleep_with_gil", Receiver::None, kSleepWithParams, "Sleep with the lock."};

Ref sleep_with_gil(const Args& a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(a.get<U32>(0)));
    return Ref::borrow(Py_None);
}

// The engine Python object behind an argument, checked by its type name (the
// Engine type object belongs to _native; its layout is shared).
EngineObject& engine_arg(PyObject* obj) {
    if (std::string_view(Py_TYPE(obj)->tp_name) != "builtins.Engine") raise_wrong_type(obj, "Engine");
    return *reinterpret_cast<EngineObject*>(obj);
}

// fail_inside_engine(engine, fail): runs an operation on an _native.Engine
// that throws "fatal" or "alloc" while it holds the engine mutex with the
// interpreter lock released, as a failing engine operation would.
constexpr Param kFailInsideParams[] = {{"engine", Kind::Object}, {"fail", Kind::Str}};
constexpr Signature kFailInside{"", "fail_inside_engine", Receiver::None, kFailInsideParams,
                                "Fail inside an engine call."};

Ref fail_inside_engine(const Args& a) {
    EngineObject& engine = engine_arg(a.raw(0));
    const std::string fail = a.get<Str>(1);
    Result<std::uint64_t> cells = with_engine_released(engine, [&](Engine& e) -> Result<std::uint64_t> {
        if (fail == "fatal") fatal_check(false, "probe check failed inside the engine");
        if (fail == "alloc") throw std::bad_alloc();
        return e.cell_count();
    });
    return checked(PyLong_FromUnsignedLongLong(value_or_raise(std::move(cells))));
}

// One holder of an engine mutex at a time, released from another thread.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool release_requested = false;
    std::atomic<bool> held{false};
} g_hold;

// hold_engine(engine, timeout_ms): takes the engine mutex with the
// interpreter lock released, as the heavy calls do, and keeps it until
// release_engine() is called or the timeout passes. Returns (released,
// unlocked_at): whether release_engine() ended the hold, and the monotonic
// clock in nanoseconds (time.monotonic_ns) just before the mutex is let go.
constexpr Param kHoldParams[] = {{"engine", Kind::Object}, {"timeout_ms", Kind::U32}};
constexpr Signature kHold{"", "hold_engine", Receiver::None, kHoldParams, "Hold an engine's mutex."};

Ref hold_engine(const Args& a) {
    EngineObject& engine = engine_arg(a.raw(0));
    const auto timeout = std::chrono::milliseconds(a.get<U32>(1));
    {
        const std::lock_guard lock(g_hold.m);
        g_hold.release_requested = false;
    }
    std::int64_t unlocked_at = 0;
    const bool released = value_or_raise(with_engine_released(engine, [&](Engine&) -> Result<bool> {
        std::unique_lock lock(g_hold.m);
        g_hold.held = true;
        const bool by_request = g_hold.cv.wait_for(lock, timeout, [] { return g_hold.release_requested; });
        g_hold.held = false;
        unlocked_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        return by_request;
    }));
    return checked(Py_BuildValue("(OL)", released ? Py_True : Py_False, static_cast<long long>(unlocked_at)));
}

constexpr Signature kEngineHeld{"", "engine_held", Receiver::None, {}, "Whether hold_engine holds a mutex."};
Ref engine_held(const Args&) { return Ref::borrow(g_hold.held ? Py_True : Py_False); }

constexpr Signature kRelease{"", "release_engine", Receiver::None, {}, "End the hold of hold_engine."};
Ref release_engine(const Args&) {
    {
        const std::lock_guard lock(g_hold.m);
        g_hold.release_requested = true;
    }
    g_hold.cv.notify_all();
    return Ref::borrow(Py_None);
}

// A class whose methods run under the receiver check and the borrow state.
struct Probe {
    PyObject_HEAD
    BorrowState borrow;
    static PyTypeObject* type();
};

constexpr Param kCallbackParams[] = {{"callback", Kind::Object}};
constexpr Signature kShared{"Probe", "shared", Receiver::Instance, kCallbackParams, "Call back under a shared borrow."};
constexpr Signature kExclusive{"Probe", "exclusive", Receiver::Instance, kCallbackParams,
                               "Call back under an exclusive borrow."};

Ref call_back(Probe&, const Args& a) { return checked(PyObject_CallNoArgs(a.raw(0))); }

MethodTable& probe_methods() {
    static MethodTable table{
        {&kShared, method_entry<Probe, kShared, call_back>},
        {&kExclusive, method_entry<Probe, kExclusive, call_back, true>},
    };
    return table;
}

PyTypeObject* Probe::type() {
    static PyTypeObject* made = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
            {Py_tp_methods, probe_methods().defs()},
            {0, nullptr},
        };
        PyType_Spec spec{"_frame_probe.Probe", sizeof(Probe), 0, Py_TPFLAGS_DEFAULT, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return made;
}

MethodTable& functions() {
    static MethodTable table{
        {&kScalars, function_entry<kScalars, scalars>},
        {&kLayers, function_entry<kLayers, layers>},
        {&kKeyList, function_entry<kKeyList, key_list>},
        {&kMatrix, function_entry<kMatrix, matrix>},
        {&kSleep, function_entry<kSleep, sleep_without_gil>},
        {&kSleepWith, function_entry<kSleepWith, sleep_with_gil>},
        {&kFailInside, function_entry<kFailInside, fail_inside_engine>},
        {&kHold, function_entry<kHold, hold_engine>},
        {&kEngineHeld, function_entry<kEngineHeld, engine_held>},
        {&kRelease, function_entry<kRelease, release_engine>},
    };
    return table;
}

int exec_probe(PyObject* module) {
    return guarded([&] {
        PyTypeObject* type = Probe::type();
        if (type == nullptr) throw_python_error();
        if (PyObject_SetAttrString(module, "Probe", reinterpret_cast<PyObject*>(type)) < 0) throw_python_error();
        if (PyObject_SetAttrString(module, "InternalFailure", internal_failure_type()) < 0) throw_python_error();
        const Ref name = checked(PyModule_GetNameObject(module));
        for (std::size_t i = 0; i < functions().size(); ++i) {
            PyMethodDef* def = &functions().defs()[i];
            Ref fn = checked(PyCFunction_NewEx(def, module, name.get()));
            if (PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) throw_python_error();
        }
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_probe)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_frame_probe", "Drives the method frame in tests.", 0, nullptr, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qmr::py

PyMODINIT_FUNC PyInit__frame_probe() { return PyModuleDef_Init(&qmr::py::kModule); }
