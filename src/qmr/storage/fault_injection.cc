/*
 * One failure plan per FaultOp is kept in a mutex-guarded table. fail_nth, fail_from and
 * short_write_nth install a plan through set, which also raises g_active, and reset clears every
 * plan and lowers the flag. check is called before each file operation. It returns at once while
 * the flag is down; otherwise it counts the call against that op's plan and hands back the errno,
 * plus the short-write length, when the count hits. Setting a plan zeroes its counter, so nth
 * counts from that moment.
 */
#include "qmr/storage/fault_injection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace qmr::io::faults {

namespace {

struct Plan {
    std::uint64_t count = 0;    // calls seen since the plan was set
    std::uint64_t nth = 0;      // 0: no plan
    bool from = false;          // fail every call from nth on
    int errnum = 0;
    std::size_t keep = SIZE_MAX;  // short write: bytes written before failing
};

// Each FaultOp value indexes g_plans, so this must equal the seven enumerators Open through
// Remove.
constexpr std::size_t kOps = 7;

std::atomic<bool> g_active{false};
std::mutex g_mu;
std::array<Plan, kOps> g_plans;

void set(FaultOp op, Plan p) {
    std::lock_guard lock(g_mu);
    g_plans[static_cast<std::size_t>(op)] = p;
    // The flag is raised only after the plan is stored, so check never finds the flag set before a
    // plan exists.
    g_active.store(true, std::memory_order_release);
}

}  // namespace

void fail_nth(FaultOp op, std::uint64_t nth, int errnum) { set(op, Plan{0, nth, false, errnum, SIZE_MAX}); }

void fail_from(FaultOp op, std::uint64_t nth, int errnum) { set(op, Plan{0, nth, true, errnum, SIZE_MAX}); }

void short_write_nth(std::uint64_t nth, std::size_t keep_bytes, int errnum) {
    set(FaultOp::Write, Plan{0, nth, false, errnum, keep_bytes});
}

void reset() {
    std::lock_guard lock(g_mu);
    g_plans = {};
    g_active.store(false, std::memory_order_release);
}

int check(FaultOp op, std::size_t* keep) {
    if (keep) *keep = SIZE_MAX;
    if (!g_active.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(g_mu);
    Plan& p = g_plans[static_cast<std::size_t>(op)];
    // An op without a plan is not counted, so a plan set later still counts its calls from one.
    if (p.nth == 0) return 0;
    ++p.count;
    // With nth 3, calls 1 and 2 pass. Without from, only call 3 fails; with from, calls 3, 4 and
    // every later call fail.
    bool hit = p.from ? p.count >= p.nth : p.count == p.nth;
    if (!hit) return 0;
    // keep is filled only on a hit; on a miss it keeps the SIZE_MAX set on entry, which means
    // "write everything".
    if (keep) *keep = p.keep;
    return p.errnum;
}

}  // namespace qmr::io::faults
