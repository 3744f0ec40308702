// How Engine methods reach the engine: through the engine mutex, either
// keeping the interpreter lock while they wait and work, or (the heavy
// calls) releasing it first. A poisoned engine raises RuntimeError
// "engine lock poisoned" without calling the engine; an exception that
// leaves the operation while the mutex is held poisons it.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/engine_type.h"
#include "frame/errors.h"
#include "frame/gil.h"

namespace qmr::py {

// Runs `op(Engine&)` holding the engine mutex and the interpreter lock.
template <class F>
auto with_engine(EngineObject& self, F&& op) -> std::invoke_result_t<F&, Engine&> {
    auto guard = self.shared->lock_engine();
    if (!guard) raise(PyExc_RuntimeError, guard.error().message());
    return op(**guard);
}

// Runs `op(Engine&)` holding the engine mutex with the interpreter lock
// released: the wait for the mutex and the work run without it. An extra
// reference keeps the engine alive meanwhile; it is dropped after the mutex
// and before the interpreter lock is taken back. `op` must not touch any
// Python object.
template <class F>
auto with_engine_released(EngineObject& self, F&& op) -> std::invoke_result_t<F&, Engine&> {
    using R = std::invoke_result_t<F&, Engine&>;
    std::optional<R> out;
    std::shared_ptr<SharedEngine> extra = self.shared;
    {
        GilReleased released;
        const std::shared_ptr<SharedEngine> held = std::move(extra);
        auto guard = held->lock_engine();
        if (guard) out.emplace(op(**guard));
    }
    if (!out) raise(PyExc_RuntimeError, EngineLockPoisoned::kMessage);
    return std::move(*out);
}

// The engine operation's error, or its value.
template <class T>
T value_or_raise(Result<T>&& result) {
    if (!result) raise_engine_error(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qmr::py
