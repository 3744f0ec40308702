// Giving the heap's free memory back to the system. A large load (an open)
// frees many small blocks of transient state at its end; the allocator keeps
// such memory for later allocations, so the process would go on holding it.
#pragma once

namespace qmr {

// Returns the free memory the allocator can give back (glibc's malloc_trim);
// does nothing under other allocators. Changes no data.
void return_free_memory();

// Calls return_free_memory when it goes out of scope: declared first in a
// function, it runs after every later local has been destroyed.
struct ReturnFreeMemoryOnExit {
    ReturnFreeMemoryOnExit() = default;
    ReturnFreeMemoryOnExit(const ReturnFreeMemoryOnExit&) = delete;
    ReturnFreeMemoryOnExit& operator=(const ReturnFreeMemoryOnExit&) = delete;
    ~ReturnFreeMemoryOnExit() { return_free_memory(); }
};

}  // namespace qmr
