// The trace-edge log: replay, then append an edge and find it last in the
// next replay.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "qmr/storage/trace_wal.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    fuzz::write_bytes(dir.file(TraceWal::kFileName), data, size);

    // The directory already holds the input as the log, so replay reads the fuzzer's bytes.
    auto wal = TraceWal::create(dir.path());
    if (!wal) return 0;
    auto edges = wal->replay();
    if (!edges) return 0;
    const TraceEdge edge{11, 22, 33, EdgeType::CausedBy};
    if (!wal->append(edge)) return 0;
    auto again = wal->replay();
    fuzz::check(again.has_value(), "a log appended to replays again");
    // An append must add exactly one edge to what replay returned before.
    fuzz::check(again->size() == edges->size() + 1, "an append adds exactly one edge");
    fuzz::check(again->back() == edge, "the appended edge replays last");
    // Earlier edges must replay unchanged and in their former order.
    for (std::size_t i = 0; i < edges->size(); ++i) fuzz::check((*again)[i] == (*edges)[i], "earlier edges kept");
    return 0;
}
