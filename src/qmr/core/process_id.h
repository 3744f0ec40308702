// The id of the calling process, for code that must notice it runs in a
// process forked from the one that set it up.
#pragma once

#include <sys/types.h>

namespace qmr {

// getpid(), asked of the kernel once per process rather than on every call.
// The answer is kept in a page the kernel clears in every child a fork makes
// (however it was made: fork, _Fork or a raw clone, which run no fork
// handlers), so a child asks again and never sees its parent's id. Where the
// kernel cannot clear such a page, every call asks. Safe from any thread.
pid_t current_process_id();

}  // namespace qmr
