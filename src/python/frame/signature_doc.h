// The docstring of a method or function: its text-signature line made from
// the parameter table, "--", an empty line, then the description. The
// interpreter reads the first part as `__text_signature__`.
#pragma once

#include <string>

#include "frame/params.h"

namespace qmr::py {

// For example "flat_to_paged(flat_kv, num_kv_heads, head_dim, block_size)\n--\n\n..."
// or "open(path, max_idle_ms=0, *, mode=None)"; instance methods start with "$self".
std::string signature_doc(const Signature& sig);

}  // namespace qmr::py
