// The auto-linking pack write: the owner's best matching pack, when it
// scores high enough, is linked to the new pack.
#include <utility>

#include "qmr/engine/engine.h"

namespace qmr {

Result<AutoLinkResult> Engine::mem_write_pack_with_auto_link(PackWriteRequest request, float auto_link_threshold) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    std::vector<PackId> candidates;
    if (pack_directory_.pack_count() > 0) {
        auto matches = mem_read_pack(request.retrieval_key, 1, request.owner);
        if (!matches) return fail(matches.error());
        for (const PackReadResult& m : *matches) {
            // A NaN score never reaches the threshold.
            if (m.score >= auto_link_threshold) candidates.push_back(m.pack_id);
        }
    }
    auto written = mem_write_pack(std::move(request));
    if (!written) return fail(written.error());
    const PackId pack = *written;

    // A buffered write may only have queued the pack, and a link needs both
    // packs stored. Storing the buffer now keeps the link and the write in
    // one call; should nothing be stored, the new pack leaves the buffer
    // (its caller receives the error) while the earlier ones keep waiting.
    if (!candidates.empty() && pack_directory_.cells_of(pack) == nullptr) {
        if (auto r = flush_pending(true); !r) return fail(r.error());
    }
    for (PackId target : candidates) {
        if (auto r = add_pack_edge(pack, target, static_cast<std::uint8_t>(EdgeType::Follows)); !r)
            return fail(r.error());
    }
    return AutoLinkResult{pack, std::move(candidates)};
}

}  // namespace qmr
