// The Engine methods by family, in the order the class lists them.
#pragma once

#include "frame/method_table.h"

namespace qmr::py {

// pack_write_methods.cc
extern const MethodEntry kMemWritePackEntry;
extern const MethodEntry kMemWriteBatchPacksEntry;
extern const MethodEntry kMemWritePackTokensEntry;

// admin_methods.cc
extern const MethodEntry kOpenWithWriteBufferEntry;
extern const MethodEntry kStatusEntry;
extern const MethodEntry kFlushEntry;
extern const MethodEntry kFlushBufferEntry;
extern const MethodEntry kRefreshEntry;
extern const MethodEntry kCellCountEntry;
extern const MethodEntry kPackCountEntry;
extern const MethodEntry kHasVamanaEntry;
extern const MethodEntry kPipelineStageCountEntry;

// pack_read_methods.cc
extern const MethodEntry kMemReadPackEntry;
extern const MethodEntry kLoadPackByIdEntry;
extern const MethodEntry kMemReadPackBatchEntry;

// --- links, fingerprints, fused and trace-boosted reads, auto-linking write

// auto_link_methods.cc
extern const MethodEntry kMemWritePackWithAutoLinkEntry;

// fused_read_methods.cc
extern const MethodEntry kMemReadMultiLayerEntry;
extern const MethodEntry kMemReadPackWithTraceBoostEntry;
extern const MethodEntry kMemReadPackWithTraceBoostAndFollowEntry;

// link_methods.cc
extern const MethodEntry kAddPackEdgeEntry;
extern const MethodEntry kAddPackLinkEntry;
extern const MethodEntry kPackLinksEntry;
extern const MethodEntry kPackLinksByTypeEntry;
extern const MethodEntry kPackSupportsEntry;
extern const MethodEntry kPackContradictsEntry;
extern const MethodEntry kTraceAncestorsEntry;

// fingerprint_methods.cc
extern const MethodEntry kSetFingerprintCapacityEntry;
extern const MethodEntry kFingerprintGetEntry;
extern const MethodEntry kFingerprintPutEntry;
extern const MethodEntry kFingerprintReleaseEntry;
extern const MethodEntry kFingerprintLenEntry;

}  // namespace qmr::py
