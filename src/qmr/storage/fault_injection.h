// Fault injection under every store: tests make the Nth write, sync, read or
// open fail (or a write stop short) without mocking the stores themselves.
// Inactive it costs one relaxed atomic load per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr::io {

enum class FaultOp : std::uint8_t { Open, Read, Write, Sync, Truncate, Rename, Remove };

namespace faults {

// The `nth` (1-based) call of `op` from now on fails with `errnum`.
void fail_nth(FaultOp op, std::uint64_t nth, int errnum = 5 /* EIO */);
// Every call of `op` from the `nth` on fails with `errnum` (a full disk).
void fail_from(FaultOp op, std::uint64_t nth, int errnum = 5 /* EIO */);
// The `nth` write from now on writes only `keep_bytes` of its data and then
// fails with `errnum`, as a crash or a full disk would leave it.
void short_write_nth(std::uint64_t nth, std::size_t keep_bytes, int errnum = 28 /* ENOSPC */);
// Clears every plan and counter.
void reset();

// Called by the file layer before each operation. Returns 0 to go ahead, or
// the errno to fail with; for writes `*keep` receives the number of bytes to
// write before failing (SIZE_MAX for all).
int check(FaultOp op, std::size_t* keep = nullptr);

// Resets the plans when it goes out of scope.
struct Scope {
    Scope() { reset(); }
    ~Scope() { reset(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace faults
}  // namespace qmr::io
