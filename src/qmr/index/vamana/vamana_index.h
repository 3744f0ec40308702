// The graph stage: a proximity graph over one pooled vector per cell, in
// which every node links to its most similar other nodes, searched by a
// greedy best-first walk from a few fixed start nodes. The graph is built in
// one pass, saved to "vamana.idx" and loaded again with vectors the caller
// supplies: the file holds the graph only, never the vectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmr/core/id_map.h"
#include "qmr/core/ids.h"
#include "qmr/core/stock_allocator.h"
#include "qmr/core/io_error.h"
#include "qmr/index/vamana/vamana_links.h"
#include "qmr/retrieval/key_blocks.h"
#include "qmr/retrieval/retrieval_index.h"

namespace qmr {

// Similarity of two vectors is their f32 dot product over the shorter of the
// two lengths, summed in element order from 0; larger is more similar.
//
// A node's values are held in one of three ways: a vector of the index's dim
// sits in the index's key blocks, in the slot of the node's index; a loaded
// node may instead hold a vector of another length apart, or stand for zeros.
struct VamanaNode {
    CellId cell_id = 0;
    // Non-zero for a loaded node whose vector the caller did not supply: the
    // node stands for this many zeros without holding them, since the length
    // comes from the file and may be anything.
    std::uint32_t zeros = 0;
    // The node's vector is not of the index's dim and is held apart.
    bool apart = false;
};

// A node's values: size values, value j at data[j * stride]; data is null
// for a node standing for zeros.
struct VamanaValues {
    const float* data = nullptr;
    std::size_t size = 0;
    std::size_t stride = 1;

    float at(std::size_t j) const { return data != nullptr ? data[j * stride] : 0.0f; }
};

// One entry of a beam search's candidate list.
struct VamanaCandidate {
    std::size_t node = 0;
    float score = 0.0f;
    bool expanded = false;
};

using VamanaVectors = std::unordered_map<CellId, std::vector<float>>;
// Cells with their vectors, as a list (listed at an open, and dropped
// before the pages it took can serve what comes after).
using VamanaCells = StockVector<std::pair<CellId, std::vector<float>>>;
// The nodes of a graph, in node order. With the id map, laid out at a load
// while the open's PageStock holds pages to reuse, and handed back to it
// when an update has carried a saved graph over.
using VamanaNodes = StockVector<VamanaNode>;

class VamanaIndex final : public RetrievalIndex {
public:
    // An empty index, entry unset. Every inserted vector must have length dim;
    // a build gives each node up to max_degree neighbours.
    VamanaIndex(std::size_t dim, std::size_t max_degree) : keys_(dim), dim_(dim), max_degree_(max_degree) {}

    // Adds a node for the cell holding a copy of `vector`; a vector whose
    // length is not dim is left out. A cell that already has a node is a
    // FatalCheck ("duplicate CellId {} in VamanaIndex"), and so is a node
    // past MAX_NODES ("too many nodes in VamanaIndex"). Nodes added after a
    // build get no links: a search reaches them only as start nodes.
    void insert_vector(CellId cell_id, std::span<const float> vector);
    // A node for each of `cells` in turn, cells[i] holding slot i of `keys`,
    // with the rules of insert_vector; the index's blocks share keys' memory
    // until either side writes. For an index without nodes ("insert_keys
    // into a VamanaIndex with nodes"), with keys of length dim, one per cell
    // ("key blocks of another shape in VamanaIndex"; both FatalChecks).
    void insert_keys(std::span<const CellId> cells, const KeyBlocks& keys);

    // The node closest to the centroid of all nodes becomes the entry (the
    // first of equal best; NaN never wins; node 0 when nothing beats -inf).
    void compute_entry();

    // With no neighbours anywhere yet: the entry, then for every node its
    // max_degree most similar other nodes (an exact nearest-neighbour graph,
    // ties in ascending node order). Once any node has neighbours, a build
    // only recomputes the entry.
    void build();

    // Best-first walk from the start nodes keeping at most `list_size`
    // candidates; the final list, best first.
    std::vector<VamanaCandidate> beam_search(std::span<const float> query, std::size_t list_size) const;

    // Writes "vamana.idx" in dir and syncs it. The bytes go to a temporary
    // file first, renamed over "vamana.idx" once durable: a failed save
    // leaves the previous file, or none, in place.
    IoResult<void> save(const std::string& dir) const;

    // The index saved in dir, with each node's vector taken from `vectors`
    // (zeros of the file's dim when the map has none). No file gives nothing;
    // a damaged file gives its I/O error.
    static IoResult<std::optional<VamanaIndex>> load(const std::string& dir, const VamanaVectors& vectors);

    // When the nodes stand for exactly the given cells (as many nodes as
    // cells, and a node for every cell), every node takes its cell's vector,
    // moved out of `cells`, and the result is true. Otherwise nothing
    // changes. The same index as load() given those cells as its map.
    // `keys`, when given, holds the cells' vectors in node order: the nodes
    // then share its blocks instead of taking the vectors. Keys not of
    // length dim, or not one per node, are a FatalCheck as for insert_keys.
    bool adopt_vectors(VamanaCells& cells, const KeyBlocks* keys = nullptr);
    // The nodes share the vectors of keys, in node order (a FatalCheck
    // unless keys hold one vector of length dim per node): adopt_vectors
    // with `keys`, for a caller that holds the nodes' own vectors.
    void share_keys(const KeyBlocks& keys);

    // Links this index, whose nodes are unlinked and in ascending cell id
    // order, from `saved`: a graph built earlier, nodes in ascending cell id
    // order, over cells that kept their vectors since (cell ids are never
    // given to another key while a saved graph names them). Cells in both
    // keep their saved list unless it names a cell that is gone or a new
    // node outranks its last entry; new nodes and nodes that lost a
    // neighbour are scored against every node. The lists equal those of
    // build() bit for bit, at a cost of the relinked nodes times all nodes.
    // False, with the index left unlinked, when `saved` cannot serve (another
    // dim or degree, nodes out of order, a list that is not whole) or when
    // more than three fifths of the nodes would be relinked, which costs
    // more than a build. `saved` is used up: its lists are moved over. When
    // linked, the entry is set too, as compute_entry() sets it: the index is
    // then as build() leaves it.
    bool link_from(VamanaIndex&& saved);

    // Stage operations. The owner is ignored and hits carry owner 0; remove
    // keeps the node in the graph.
    std::vector<SearchHit> search(std::span<const float> query, std::size_t k,
                                  std::optional<OwnerId> owner) const override;
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       std::span<const float> pooled) override;
    void make_room(std::size_t cells, std::size_t pooled_len) override;
    // Vectors of length dim that join the blocks (every node's vector is
    // there) are written ahead into them (see KeyBlocks::write_ahead); the
    // nodes are added at the commit.
    bool prepare_inserts(std::span<const PendingKey> keys) override;
    void commit_inserts() override;
    void drop_inserts() override;
    void remove(CellId) override {}
    std::size_t len() const override { return nodes_.size(); }
    bool filters_by_owner() const override { return false; }
    // Owner, candidates and fetcher are ignored.
    std::vector<SearchHit> search_filtered(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                           const CellIdSet* candidates, const KeyFetcher* fetcher) const override;

    std::size_t dim() const { return dim_; }
    std::size_t max_degree() const { return max_degree_; }
    std::optional<std::size_t> entry() const { return entry_; }
    const VamanaNodes& nodes() const { return nodes_; }
    // The values node i holds (none for a node standing for zeros).
    VamanaValues values(std::size_t node) const;
    // Whether node i's values are in the key blocks, at slot i.
    bool in_blocks(std::size_t node) const { return node < keys_.slots(); }
    // Slot i holds node i's values for every node i below keys().slots():
    // the nodes in the blocks are a prefix of all nodes, as the blocks are
    // never padded with zeros of a length a file names.
    const KeyBlocks& keys() const { return keys_; }
    // Node indices, best first; empty until a build.
    std::span<const std::uint32_t> neighbours(std::size_t node) const { return links_.of(node); }
    // Room for `count` nodes in all, so that inserting them allocates nothing more.
    void reserve_nodes(std::size_t count);
    // The node of a cell, if it has one.
    std::optional<std::size_t> node_of(CellId cell_id) const;

private:
    // The exact neighbour lists of every node.
    void link_all();
    // link_all over nodes that all hold vectors of dim in the blocks, with
    // integer bounds sparing the exact scores of pairs that cannot enter a
    // list; the same lists.
    void link_all_bounded();
    // A FatalCheck unless keys hold `count` vectors of length dim.
    void check_keys(const KeyBlocks& keys, std::size_t count) const;
    // The node closest to `centroid` (of length dim, or of the longest held
    // vector) becomes the entry, by the rules of compute_entry.
    void entry_from_centroid(std::span<const float> centroid);
    // Appends a node that holds nothing yet.
    void add_node(CellId cell_id);
    // Room in id_to_node_, which holds none of them yet, for `count` ids
    // that ascend (id_at(i) the i-th): the array sized once, within the
    // spread the map keeps in its array, and grown once where every id
    // would enter it as it is inserted (as the (i + 1)-th entry).
    template <class IdAt>
    void reserve_ids(std::size_t count, IdAt id_at);
    // When every node holds a vector of dim apart (dim not 0), the vectors
    // move into the blocks, in node order.
    void settle_keys();

    std::optional<std::size_t> entry_;
    VamanaNodes nodes_;
    KeyBlocks keys_;
    // The vectors of the nodes marked apart, by node.
    std::unordered_map<std::size_t, std::vector<float>> apart_;
    vamana::NeighbourTable links_;  // beside nodes_, one list per node
    IdMap<std::uint32_t, StockAllocator> id_to_node_;  // node indices are below MAX_NODES
    std::size_t dim_;
    std::size_t max_degree_;
    std::span<const PendingKey> pending_;  // the keys prepare_inserts readied
};

template <class IdAt>
void VamanaIndex::reserve_ids(std::size_t count, IdAt id_at) {
    if (count == 0) return;
    const CellId last = id_at(count - 1);
    id_to_node_.reserve(
        with_growth(static_cast<std::size_t>(std::min<CellId>(last, 8 * static_cast<CellId>(count) + 1024) + 1)));
    bool dense = true;
    for (std::size_t i = 0; i < count && dense; ++i) dense = IdMap<std::uint32_t, StockAllocator>::array_takes(id_at(i), i + 1);
    if (dense) id_to_node_.cover(static_cast<std::size_t>(last) + 1);
}

}  // namespace qmr
