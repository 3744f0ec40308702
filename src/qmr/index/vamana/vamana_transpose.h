// The graph kernels' 8 x 8 transpose of f32 values (see core/transpose8.h).
#pragma once

#include "qmr/core/transpose8.h"

namespace qmr::vamana {

using qmr::transpose8;

}  // namespace qmr::vamana
