// vamana.idx: load with and without vectors for its nodes, then search the
// loaded graph.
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
    return 0;
}
