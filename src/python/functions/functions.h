// The module's stateless functions, in the order the module adds them.
#pragma once

#include "frame/method_table.h"

namespace qmr::py {

extern const MethodEntry kFindChunkBoundaryEntry;
extern const MethodEntry kFlatToPagedEntry;
extern const MethodEntry kPagedToFlatEntry;
extern const MethodEntry kFlatToPagedTorchEntry;

}  // namespace qmr::py
