// The Python class CheckpointRepository: labelled snapshot archives of
// engines below one root directory. The object holds only the repository
// (its root path); its methods are in checkpoint_methods.cc.
#pragma once

#include "frame/borrow.h"
#include "frame/method_table.h"
#include "qmr/engine/checkpoint.h"

namespace qmr::py {

struct CheckpointRepositoryObject {
    PyObject_HEAD
    BorrowState borrow;
    CheckpointRepository repo;

    // The class, made once per process on first use.
    static PyTypeObject* type();
};

// checkpoint_methods.cc, in the order the class lists them.
extern const MethodEntry kCheckpointSaveEntry;
extern const MethodEntry kCheckpointListEntry;
extern const MethodEntry kCheckpointLatestEntry;
extern const MethodEntry kCheckpointRestoreLatestEntry;

}  // namespace qmr::py
