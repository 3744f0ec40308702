// The Python class Engine: the object layout, its type and the ways an
// object is made around an opened engine.
#pragma once

#include <memory>

#include "frame/borrow.h"
#include "frame/method_table.h"
#include "frame/ref.h"
#include "qmr/engine/maintenance.h"
#include "qmr/engine/shared_engine.h"

namespace qmr::py {

// An Engine object: the shared engine (this object's reference to the engine
// behind its mutex), the maintenance handle and the borrow state of the
// object.
struct EngineObject {
    PyObject_HEAD
    BorrowState borrow;
    std::shared_ptr<SharedEngine> shared;
    // Absent until start_maintenance; kept after a stop (with its counters)
    // until the next start replaces it.
    std::unique_ptr<MaintenanceHandle> maintenance;

    // The class, made once per process on first use.
    static PyTypeObject* type();
};

// A new Engine object around an opened engine, or RuntimeError with the
// open's error text (no object is made then).
Ref wrap_engine(Result<Engine>&& opened);

}  // namespace qmr::py
