// vamana.idx: load, checking the graph against a plain read of the file;
// load with and without vectors for its nodes, then search the
// loaded graph; then, as a refresh does, adopt the cells' vectors or bring
// the saved graph up to date over cells that differ from its nodes, and
// search the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "qmr/index/vamana/vamana_file.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/storage/endian.h"

using namespace qmr;

namespace {

// A graph file read plainly: each record's node id, each list as the nodes
// of the ids it names that name one (the later node of a repeated id), and
// the node of the entry id (none for the id that marks it unset). Nothing
// for a file with another magic or version, or that ends before its
// records do.
struct PlainGraph {
    std::vector<CellId> ids;
    std::vector<std::vector<std::size_t>> lists;
    std::optional<std::size_t> entry;
};

std::optional<PlainGraph> plain_graph(const std::uint8_t* data, std::size_t size) {
    const auto u32 = [&](std::size_t at) { return io::get_le<std::uint32_t>(data + at); };
    const auto u64 = [&](std::size_t at) { return io::get_le<std::uint64_t>(data + at); };
    if (size < VAMANA_HEADER_SIZE || u32(0) != VAMANA_MAGIC || u32(4) != VAMANA_VERSION) return std::nullopt;
    PlainGraph g;
    std::vector<std::vector<CellId>> named;
    std::size_t at = VAMANA_HEADER_SIZE;
    for (std::uint64_t i = 0; i < u64(24); ++i) {
        if (size - at < VAMANA_RECORD_HEAD) return std::nullopt;
        g.ids.push_back(u64(at));
        const std::uint32_t degree = u32(at + 8);
        at += VAMANA_RECORD_HEAD;
        if ((size - at) / 8 < degree) return std::nullopt;
        named.emplace_back();
        for (std::uint32_t p = 0; p < degree; ++p, at += 8) named.back().push_back(u64(at));
    }
    std::map<CellId, std::size_t> node_of;
    for (std::size_t i = 0; i < g.ids.size(); ++i) node_of[g.ids[i]] = i;
    for (const std::vector<CellId>& list : named) {
        g.lists.emplace_back();
        for (CellId id : list) {
            if (auto it = node_of.find(id); it != node_of.end()) g.lists.back().push_back(it->second);
        }
    }
    if (auto it = node_of.find(u64(16)); it != node_of.end() && u64(16) != VAMANA_NO_ENTRY) g.entry = it->second;
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    fuzz::write_bytes(dir.file(VAMANA_FILE_NAME), data, size);

    auto bare = VamanaIndex::load(dir.path(), {});
    const std::optional<PlainGraph> plain = plain_graph(data, size);
    fuzz::check(bare.has_value() == plain.has_value(), "a file loads exactly when it holds its records whole");
    if (!bare || !*bare) return 0;
    const VamanaIndex& g = **bare;
    fuzz::check(g.nodes().size() == plain->ids.size(), "a node per record");
    for (std::size_t i = 0; i < g.nodes().size(); ++i) {
        fuzz::check(g.nodes()[i].cell_id == plain->ids[i], "nodes in record order");
        const std::span<const std::uint32_t> list = g.neighbours(i);
        fuzz::check(std::equal(list.begin(), list.end(), plain->lists[i].begin(), plain->lists[i].end()),
                    "each list as the plain read gives it");
    }
    fuzz::check(g.entry() == plain->entry, "the entry as the plain read gives it");
    for (std::size_t i = 0; i < g.nodes().size(); ++i) {
        for (std::size_t nb : g.neighbours(i)) fuzz::check(nb < g.nodes().size(), "neighbours name nodes");
    }
    if (g.entry()) fuzz::check(*g.entry() < g.nodes().size(), "the entry names a node");

    // Vectors for a few of the nodes, of lengths unrelated to the file's dim.
    VamanaVectors vectors;
    std::size_t n = 0;
    for (const VamanaNode& node : g.nodes()) {
        if (++n > 16) break;
        vectors[node.cell_id] = std::vector<float>(n % 5, static_cast<float>(n) - 2.5f);
    }
    auto loaded = VamanaIndex::load(dir.path(), vectors);
    fuzz::check(loaded.has_value() && loaded->has_value(), "a file that loads bare loads with vectors");
    const std::vector<float> query{1.0f, -1.0f, 0.5f};
    (void)(*loaded)->search(query, 4, std::nullopt);
    (void)g.beam_search(query, 3);

    // The cells a refresh would find: the nodes' cells in ascending order,
    // some of them gone, and new ones behind the highest, with vectors of the
    // file's dim made from the input.
    const std::size_t dim = g.dim();
    if (dim > 64) return 0;
    std::vector<CellId> cells;
    for (const VamanaNode& node : g.nodes()) cells.push_back(node.cell_id);
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    if (cells.size() > 256) return 0;
    const std::uint8_t drop = size > 0 ? data[0] : 0;
    std::vector<CellId> now;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if ((drop >> (i % 8) & 1) == 0) now.push_back(cells[i]);
    }
    // Ids at the top of the range leave no room for new ones.
    const CellId next = cells.empty() ? 0 : cells.back() + 1;
    if (cells.empty() || next != 0) {
        for (CellId id = next; id - next < drop % 4u && id >= next; ++id) now.push_back(id);
    }
    auto vector_of = [&](CellId id) {
        std::vector<float> v(dim);
        for (std::size_t j = 0; j < dim; ++j) {
            v[j] = static_cast<float>(data[(id * 7 + j) % size]) / 16.0f - 8.0f;
        }
        return v;
    };
    auto check_graph = [&](const VamanaIndex& index) {
        for (std::size_t i = 0; i < index.nodes().size(); ++i) {
            for (std::size_t nb : index.neighbours(i)) fuzz::check(nb < index.nodes().size(), "neighbours name nodes");
        }
        if (index.entry()) fuzz::check(*index.entry() < index.nodes().size(), "the entry names a node");
        (void)index.search(vector_of(next), 4, std::nullopt);
    };

    auto saved = VamanaIndex::load(dir.path(), {});
    if (!saved || !*saved) return 0;
    VamanaCells given;
    for (CellId id : now) given.emplace_back(id, vector_of(id));
    if ((*saved)->adopt_vectors(given)) {
        check_graph(**saved);
        return 0;
    }
    VamanaIndex fresh(dim, g.max_degree());
    for (CellId id : now) fresh.insert_vector(id, vector_of(id));
    if (!fresh.link_from(std::move(**saved))) fresh.build();
    check_graph(fresh);
    return 0;
}
