// mem_read and mem_read_tokens: the query is copied before the interpreter
// lock is released; each result's importance is looked up under the same
// hold of the engine mutex as the read, and the ReadResult objects are made
// after the lock is taken back.
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/read_result_type.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// The read's results and, for each, the importance of its governance entry
// just after the read (0 without an entry).
struct CellReads {
    std::vector<CellReadResult> results;
    std::vector<float> importance;
};

// Runs `read(Engine&)` with the interpreter lock released and returns the
// results as a list of ReadResult.
template <class Read>
Ref read_cells(EngineObject& self, Read read) {
    CellReads reads = value_or_raise(with_engine_released(self, [&](Engine& e) -> Result<CellReads> {
        auto results = read(e);
        if (!results) return fail(results.error());
        CellReads out{std::move(*results), {}};
        out.importance.reserve(out.results.size());
        for (const CellReadResult& r : out.results) {
            const GovernanceEntry* entry = e.governance().find(r.cell.cell_id);
            out.importance.push_back(entry ? entry->importance : 0.0f);
        }
        return out;
    }));
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(reads.results.size())));
    for (std::size_t i = 0; i < reads.results.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        make_read_result(std::move(reads.results[i]), reads.importance[i]).release());
    }
    return list;
}

constexpr Param kMemReadParams[] = {
    {"query_key", Kind::Array1D},
    {"k", Kind::U64},
    {"owner", Kind::U64, Presence::RequiredOrNone},
};
constexpr Signature kMemRead{
    "Engine", "mem_read", Receiver::Instance, kMemReadParams,
    "Return the k cells that best match query_key as ReadResult objects, best first.\n\n"
    "query_key is a 1-D float32 array (a plain key or an encoded per-token key); owner None\n"
    "reads across all owners. Returns pack key cells and cells written by mem_write; per-token\n"
    "queries are refined by the refinement mode. Reading reinforces each returned cell's\n"
    "importance. Prefer mem_read_pack for new code. Releases the interpreter lock."};

Ref mem_read(EngineObject& self, const Args& args) {
    const ArrayRef query_array = args.get<F32Array>(0);
    const std::uint64_t k = args.get<U64>(1);
    const std::optional<OwnerId> owner = args.get_optional<U64>(2);
    const std::vector<float> query = copy_single_key(query_array);
    return read_cells(self, [&](Engine& e) { return e.mem_read(query, k, owner); });
}

constexpr Param kMemReadTokensParams[] = {
    {"query_tokens", Kind::Array2D},
    {"k", Kind::U64},
    {"owner", Kind::U64, Presence::RequiredOrNone},
};
constexpr Signature kMemReadTokens{
    "Engine", "mem_read_tokens", Receiver::Instance, kMemReadTokensParams,
    "mem_read with a per-token query given as a 2-D float32 array of n_tokens rows of dim\n"
    "values (any layout); the engine encodes it as a per-token key. A matrix with no rows or no\n"
    "columns returns []. Releases the interpreter lock."};

Ref mem_read_tokens(EngineObject& self, const Args& args) {
    const ArrayRef matrix_array = args.get<F32Matrix>(0);
    const std::uint64_t k = args.get<U64>(1);
    const std::optional<OwnerId> owner = args.get_optional<U64>(2);
    const Matrix matrix = copy_matrix(matrix_array);
    return read_cells(self, [&](Engine& e) {
        return e.mem_read_tokens(matrix.values, matrix.rows, matrix.cols, k, owner);
    });
}

}  // namespace

const MethodEntry kMemReadEntry{&kMemRead, method_entry<EngineObject, kMemRead, mem_read>};
const MethodEntry kMemReadTokensEntry{&kMemReadTokens, method_entry<EngineObject, kMemReadTokens, mem_read_tokens>};

}  // namespace qmr::py
