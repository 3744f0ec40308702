// The Engine methods by family, in the order the class lists them.
#pragma once

#include "frame/method_table.h"

namespace qmr::py {

// pack_write_methods.cc
extern const MethodEntry kMemWritePackEntry;
// Each .cc file includes this header, so its const definitions take the external linkage of these
// extern declarations. A namespace-scope const would otherwise be internal to its file, and the
// class method table could not link to it. Each entry pairs a Signature with a method_entry
// instantiation over EngineObject and its handler.
extern const MethodEntry kMemWriteBatchPacksEntry;
// Bound to mem_write_pack_tokens, which takes a 2-D float32 token matrix in place of a 1-D
// retrieval key; the engine builds the per-token key itself.
extern const MethodEntry kMemWritePackTokensEntry;

// --- cell writes (cell_write_methods.cc)
extern const MethodEntry kMemWriteEntry;
extern const MethodEntry kMemWriteBatchEntry;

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
// Bound to load_pack_by_id, which returns one pack result dict with score 0.0 and raises
// RuntimeError for an unknown id.
extern const MethodEntry kLoadPackByIdEntry;
// Bound to mem_read_pack_batch, which runs the read of every query inside a single release of the
// interpreter lock and returns one result list per query.
extern const MethodEntry kMemReadPackBatchEntry;

// --- snapshots (snapshot_methods.cc)
extern const MethodEntry kRestoreFromEntry;
extern const MethodEntry kSnapshotEntry;

// --- catalog, governance and maintenance

// catalog_methods.cc
extern const MethodEntry kAddViewKeysEntry;
extern const MethodEntry kViewCountEntry;
extern const MethodEntry kPackTextEntry;
extern const MethodEntry kListPacksEntry;
extern const MethodEntry kListPacksMetadataEntry;
extern const MethodEntry kListOwnersEntry;
extern const MethodEntry kOwnerExistsEntry;
extern const MethodEntry kPackExistsEntry;
extern const MethodEntry kPackImportanceEntry;
extern const MethodEntry kDeletePackEntry;
extern const MethodEntry kDeleteOwnerEntry;
extern const MethodEntry kSetPackTextEntry;
extern const MethodEntry kSetPackTextsEntry;

// governance_methods.cc
extern const MethodEntry kCellImportanceEntry;
extern const MethodEntry kCellTierEntry;
extern const MethodEntry kAdvanceDaysEntry;
extern const MethodEntry kSweepNowEntry;
extern const MethodEntry kEvictDraftPacksEntry;
extern const MethodEntry kScheduleEvictDraftEntry;
extern const MethodEntry kCancelScheduledEntry;
extern const MethodEntry kListScheduledEntry;
extern const MethodEntry kFireDueScheduledEntry;

// maintenance_methods.cc
extern const MethodEntry kCompactEntry;
extern const MethodEntry kStartMaintenanceEntry;
extern const MethodEntry kStopMaintenanceEntry;
extern const MethodEntry kIsMaintenanceRunningEntry;
extern const MethodEntry kMaintenanceStatusEntry;
// --- cell reads (cell_read_methods.cc)
extern const MethodEntry kMemReadEntry;
extern const MethodEntry kMemReadTokensEntry;

// --- refinement and reweighting (refinement_methods.cc)
extern const MethodEntry kSetRefinementModeEntry;
// Reports the name() of the strategy the engine holds, not the string given to the setter, so an
// alias passed to set_refinement_mode reads back as its canonical name.
extern const MethodEntry kRefinementModeEntry;
// Bound to set_token_reweighting, whose switch is stored and reported but consulted by no read.
extern const MethodEntry kSetTokenReweightingEntry;
// Reads the same in-memory switch, which starts False after each open.
extern const MethodEntry kTokenReweightingEntry;
// adapter_methods.cc
extern const MethodEntry kStoreSynapsisEntry;
extern const MethodEntry kLoadSynapsisEntry;

// embedding_methods.cc
extern const MethodEntry kLoadEmbeddingTableEntry;
extern const MethodEntry kEmbeddingTableLoadCountEntry;
extern const MethodEntry kSetProjectionMatrixEntry;
extern const MethodEntry kComputeRetrievalKeyEntry;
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
