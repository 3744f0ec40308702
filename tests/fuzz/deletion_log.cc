// The deletion log: open, then append an id and find it after a reload.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "qmr/storage/deletion_log.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    // The input becomes the log file; bytes open rejects end the run.
    fuzz::write_bytes(dir.file(DeletionLog::kFileName), data, size);

    auto log = DeletionLog::open(dir.path());
    if (!log) return 0;
    constexpr PackId kId = 0xDEAD;
    // Only appends that succeed are checked.
    if (!log->append(kId)) return 0;
    auto again = DeletionLog::open(dir.path());
    fuzz::check(again.has_value(), "a log appended to opens again");
    fuzz::check(again->contains(kId), "the appended id is deleted");
    // Every id read before the append must still be present after reopening.
    for (PackId id : log->deleted()) fuzz::check(again->contains(id), "an append keeps every id read before it");
    return 0;
}
