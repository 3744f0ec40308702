// vamana.idx: load with and without vectors for its nodes, then search the
// loaded graph; then, as a refresh does, adopt the cells' vectors or bring
// the saved graph up to date over cells that differ from its nodes, and
// search the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "qmr/index/vamana/vamana_file.h"
#include "qmr/index/vamana/vamana_index.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    fuzz::write_bytes(dir.file(VAMANA_FILE_NAME), data, size);

    auto bare = VamanaIndex::load(dir.path(), {});
    if (!bare || !*bare) return 0;
    const VamanaIndex& g = **bare;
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
