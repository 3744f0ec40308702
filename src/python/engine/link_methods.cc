// Pack links and trace ancestry: add_pack_edge, add_pack_link, pack_links,
// pack_links_by_type, pack_supports, pack_contradicts and trace_ancestors.
// The edge type is checked before the engine is locked; all seven keep the
// interpreter lock.
#include <string>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// The kinds Python may name: CausedBy, Follows, Contradicts, Supports.
constexpr std::uint8_t kLastEdgeType = 3;

// add_pack_edge and add_pack_link share this helper; value_or_raise turns an engine failure, such
// as an unknown pack id, into a Python error, and the success value is dropped.
Ref link(EngineObject& self, PackId first, PackId second, std::uint8_t kind) {
    value_or_raise(with_engine(self, [&](Engine& e) { return e.add_pack_edge(first, second, kind); }));
    return Ref::borrow(Py_None);
}

// The ids are copied out under the engine mutex and turned into a Python list of ints after
// with_engine returns.
Ref linked_packs(EngineObject& self, PackId pack, std::uint8_t kind) {
    return u64_list(with_engine(self, [&](Engine& e) { return e.pack_links(pack, kind); }));
}

constexpr Param kAddPackEdgeParams[] = {
    {"pack_id_1", Kind::U64},
    {"pack_id_2", Kind::U64},
    {"edge_type", Kind::U8},
};
constexpr Signature kAddPackEdge{
    "Engine", "add_pack_edge", Receiver::Instance, kAddPackEdgeParams,
    "Link two packs durably with a typed edge, stored in both directions.\n\n"
    "edge_type: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports. An unknown pack id raises\n"
    "RuntimeError and writes nothing."};

Ref add_pack_edge(EngineObject& self, const Args& args) {
    const PackId first = args.get<U64>(0);
    const PackId second = args.get<U64>(1);
    const std::uint8_t kind = args.get<U8>(2);
    // The edge type is checked before the engine is locked, so any code from 4 up is rejected
    // without touching the store.
    if (kind > kLastEdgeType) {
        raise(PyExc_RuntimeError, "Invalid edge_type " + std::to_string(kind) +
                                      ". Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports");
    }
    // Once checked, the kind is passed on as the raw code, with 0 to 3 as named in the signature.
    return link(self, first, second, kind);
}

constexpr Param kAddPackLinkParams[] = {
    {"pack_id_1", Kind::U64},
    {"pack_id_2", Kind::U64},
};
constexpr Signature kAddPackLink{
    "Engine", "add_pack_link", Receiver::Instance, kAddPackLinkParams,
    "Link two packs with a Follows edge, stored in both directions.\n\n"
    "An unknown pack id raises RuntimeError and writes nothing."};

Ref add_pack_link(EngineObject& self, const Args& args) {
    const PackId first = args.get<U64>(0);
    const PackId second = args.get<U64>(1);
    // The Follows code is fixed here, so add_pack_link needs no range check.
    return link(self, first, second, static_cast<std::uint8_t>(EdgeType::Follows));
}

constexpr Param kPackIdParam[] = {{"pack_id", Kind::U64}};

constexpr Signature kPackLinks{
    "Engine", "pack_links", Receiver::Instance, kPackIdParam,
    "Return the ids of the packs linked to pack_id by edges of any type, in either direction.\n\n"
    "Each linked pack is listed once, in no particular order, never the pack itself; an\n"
    "unknown pack gives []."};

// EDGE_TYPE_ANY asks pack_links for edges of every type, which lets this method share linked_packs
// with the typed queries.
Ref pack_links(EngineObject& self, const Args& args) { return linked_packs(self, args.get<U64>(0), EDGE_TYPE_ANY); }

constexpr Param kPackLinksByTypeParams[] = {
    {"pack_id", Kind::U64},
    {"edge_type", Kind::U8},
};
constexpr Signature kPackLinksByType{
    "Engine", "pack_links_by_type", Receiver::Instance, kPackLinksByTypeParams,
    "Return the ids of the packs linked to pack_id by edges of one type, in either direction.\n\n"
    "edge_type: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports."};

Ref pack_links_by_type(EngineObject& self, const Args& args) {
    const PackId pack = args.get<U64>(0);
    const std::uint8_t kind = args.get<U8>(1);
    // The same bound as add_pack_edge, checked before the engine is locked, but the message has no
    // list of valid codes.
    if (kind > kLastEdgeType) raise(PyExc_RuntimeError, "Invalid edge_type " + std::to_string(kind));
    return linked_packs(self, pack, kind);
}

constexpr Signature kPackSupports{
    "Engine", "pack_supports", Receiver::Instance, kPackIdParam,
    "Return the ids of the packs linked to pack_id by Supports edges, in either direction."};

Ref pack_supports(EngineObject& self, const Args& args) {
    // The kind is fixed to Supports, so no range check is needed.
    return linked_packs(self, args.get<U64>(0), static_cast<std::uint8_t>(EdgeType::Supports));
}

constexpr Signature kPackContradicts{
    "Engine", "pack_contradicts", Receiver::Instance, kPackIdParam,
    "Return the ids of the packs linked to pack_id by Contradicts edges, in either direction."};

Ref pack_contradicts(EngineObject& self, const Args& args) {
    // The kind is fixed to Contradicts, as pack_supports fixes Supports.
    return linked_packs(self, args.get<U64>(0), static_cast<std::uint8_t>(EdgeType::Contradicts));
}

constexpr Param kTraceAncestorsParams[] = {{"cell_id", Kind::U64}};
constexpr Signature kTraceAncestors{
    "Engine", "trace_ancestors", Receiver::Instance, kTraceAncestorsParams,
    "Return the cell ids reachable from cell_id along CausedBy edges: its ancestors.\n\n"
    "In no particular order; the cell itself only when a cycle leads back to it."};

Ref trace_ancestors(EngineObject& self, const Args& args) {
    // The argument is a cell id, and it is looked up in the trace store rather than through
    // pack_links.
    const CellId cell = args.get<U64>(0);
    return u64_list(with_engine(self, [&](Engine& e) {
        // reachable follows CausedBy edges only; the result is copied out before the mutex is
        // released.
        return e.trace_store().reachable(cell, static_cast<std::uint8_t>(EdgeType::CausedBy));
    }));
}

}  // namespace

// These entries register the seven link and ancestry methods in the Engine method table.
const MethodEntry kAddPackEdgeEntry{&kAddPackEdge, method_entry<EngineObject, kAddPackEdge, add_pack_edge>};
const MethodEntry kAddPackLinkEntry{&kAddPackLink, method_entry<EngineObject, kAddPackLink, add_pack_link>};
const MethodEntry kPackLinksEntry{&kPackLinks, method_entry<EngineObject, kPackLinks, pack_links>};
const MethodEntry kPackLinksByTypeEntry{&kPackLinksByType,
                                        method_entry<EngineObject, kPackLinksByType, pack_links_by_type>};
const MethodEntry kPackSupportsEntry{&kPackSupports, method_entry<EngineObject, kPackSupports, pack_supports>};
const MethodEntry kPackContradictsEntry{&kPackContradicts,
                                        method_entry<EngineObject, kPackContradicts, pack_contradicts>};
const MethodEntry kTraceAncestorsEntry{&kTraceAncestors,
                                       method_entry<EngineObject, kTraceAncestors, trace_ancestors>};

}  // namespace qmr::py
