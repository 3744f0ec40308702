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

// adapter_methods.cc
extern const MethodEntry kStoreSynapsisEntry;
extern const MethodEntry kLoadSynapsisEntry;

// embedding_methods.cc
extern const MethodEntry kLoadEmbeddingTableEntry;
extern const MethodEntry kEmbeddingTableLoadCountEntry;
extern const MethodEntry kSetProjectionMatrixEntry;
extern const MethodEntry kComputeRetrievalKeyEntry;

}  // namespace qmr::py
