// find_chunk_boundary(text, max_pos, strategy)
#include "frame/convert.h"
#include "functions/functions.h"
#include "qmr/kv/chunk_boundary.h"

namespace qmr::py {

namespace {

// All three are required and positional, so the text signature reads find_chunk_boundary(text,
// max_pos, strategy) and each may also be passed by keyword.
constexpr Param kParams[] = {
    {"text", Kind::Str},
    {"max_pos", Kind::U64},
    {"strategy", Kind::Str},
};
constexpr Signature kSig{
    "", "find_chunk_boundary", Receiver::None, kParams,
    "Return a byte position at or before max_pos where text can be cut into chunks.\n\n"
    "max_pos and the result count UTF-8 bytes. strategy is \"whitespace\" (the last space),\n"
    "\"sentence\" (just after the last '.', '!', '?' or full-width terminator, else the last\n"
    "space) or \"paragraph\" (the start of the last blank-line break, else a sentence end\n"
    "before max_pos, else the last space). A max_pos inside a character is moved back to its\n"
    "start; without a boundary the result is max_pos clamped to the text length."};

Ref find_chunk_boundary_body(const Args& args) {
    const std::string text = args.get<Str>(0);
    const std::uint64_t max_pos = args.get<U64>(1);
    // The strategy is converted as a plain str and parsed only after every argument is converted,
    // so a wrong type in any argument is reported before an unknown strategy name.
    const std::string name = args.get<Str>(2);
    const auto strategy = BoundaryStrategy::parse(name);
    if (!strategy) {
        // The text after "unknown boundary strategy" comes from the parse error itself, followed
        // by the list of the three accepted names.
        raise(PyExc_ValueError, "unknown boundary strategy " + strategy.error() +
                                    "; expected one of \"whitespace\", \"sentence\", \"paragraph\"");
    }
    // checked unwinds if the int cannot be made; the position is handed over as a size_t.
    return checked(PyLong_FromSize_t(find_chunk_boundary(text, max_pos, *strategy)));
}

}  // namespace

// Exported through functions.h; both the binder and the docstring of this entry come from kSig.
const MethodEntry kFindChunkBoundaryEntry{&kSig, function_entry<kSig, find_chunk_boundary_body>};

}  // namespace qmr::py
