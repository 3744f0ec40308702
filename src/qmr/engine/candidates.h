// Candidate gathering: from a query to a list of candidate cells, one hit per
// cell, out of the SLB and the retrieval pipeline.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/pipeline.h"
#include "qmr/retrieval/search_hit.h"
#include "qmr/retrieval/slb.h"

namespace qmr {

// The owner a candidate is filtered by: the owner the pack directory records
// for the hit's pack.
using HitOwner = std::function<OwnerId(const SearchHit&)>;

// A per-token query asks the pipeline for 4k hits (pack reads; cell reads
// pass a `per_token_factor` of 2 for 2k), then (while fewer than k
// cells are held and the SLB holds keys) the SLB once for 2k more. A plain
// query asks the SLB for 2k first and the pipeline for 2k only while fewer
// than k cells are held. The pipeline gets the query as given, the SLB its
// search vector (the mean row of a per-token query, a copy of a plain one,
// nothing for a malformed one). The SLB takes no owner: with an owner, its
// hits whose `owner_of` differs are dropped before they count. The pipeline
// checks the hits of stages without owners by `stored_owner`.
std::vector<SearchHit> gather_candidates(std::span<const float> query, std::size_t k,
                                         std::optional<OwnerId> owner, SLB& slb,
                                         const RetrievalPipeline& pipeline, const KeyFetcher* fetcher,
                                         const OwnerLookup* stored_owner, const HitOwner& owner_of,
                                         std::size_t per_token_factor = 4);

}  // namespace qmr
