// Writes a few cells to a segment store in a temporary directory, reopens the
// store and prints what it reads back.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qmr/core/clock.h"
#include "qmr/core/ids.h"
#include "qmr/storage/block_pool.h"

namespace {

// Keys are shifted by 0.1 per id so that the cells differ; id 2 gives -0.8, -0.55 and so on. Only
// cells outside KEY_CELL_LAYER get a 64-value payload cycling from -4 to 4, and the tier comes
// from the importance computed from the salience.
qmr::Cell demo_cell(qmr::CellId id, std::uint16_t layer, float salience) {
    qmr::Cell c;
    c.cell_id = id;
    c.owner = 42;
    c.layer = layer;
    c.pack_id = 1;
    for (int i = 0; i < 8; ++i) c.key.push_back(0.25f * static_cast<float>(i) - 1.0f + 0.1f * static_cast<float>(id));
    if (layer != qmr::KEY_CELL_LAYER) {
        for (int i = 0; i < 64; ++i) c.value.push_back(static_cast<float>(i % 9) - 4.0f);
    }
    c.created_at_ns = qmr::now_unix_nanos();
    c.updated_at_ns = c.created_at_ns;
    c.importance = qmr::initial_importance(salience);
    c.tier = qmr::initial_tier(c.importance);
    return c;
}

// Prints the full size in brackets and at most n values, with " ..." when more remain; 64 values
// with n 8 prints 8 and the marker.
void print_floats(const char* label, const std::vector<float>& v, std::size_t n) {
    std::printf("    %s[%zu]:", label, v.size());
    for (std::size_t i = 0; i < v.size() && i < n; ++i) std::printf(" %.3f", static_cast<double>(v[i]));
    std::printf("%s\n", v.size() > n ? " ..." : "");
}

// Always returns 1, so main can return its result directly as the exit status.
int fail(const char* what, const qmr::EngineError& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    return 1;
}

}  // namespace

int main() {
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call tmpl holds the name of the
    // directory it created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmr-demo-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string dir = tmpl;
    std::printf("engine directory: %s\n", dir.c_str());

    // A pack-shaped write: one key cell and two layer cells in one synced
    // batch, then one more cell on its own.
    {
        // This pool lives in its own block, so it is destroyed before the second open of the same
        // directory below.
        auto pool = qmr::BlockPool::open(dir, 268435456);
        if (!pool) return fail("open", pool.error());
        std::vector<qmr::Cell> pack = {demo_cell(0, qmr::KEY_CELL_LAYER, 90.0f), demo_cell(1, 0, 90.0f),
                                       demo_cell(2, 1, 90.0f)};
        if (auto r = pool->append_cells(pack); !r) return fail("append_cells", r.error());
        qmr::Cell single = demo_cell(3, 7, 20.0f);
        // Unlike the three pack cells, which carry pack_id 1, this lone cell gets pack_id 0.
        single.pack_id = 0;
        if (auto r = pool->append_cell(single); !r) return fail("append_cell", r.error());
        std::printf("wrote %zu cells\n", pool->cell_count());
        print_floats("key of cell 0 as written", pack[0].key, 8);
    }

    // Reopen: the index is rebuilt by scanning the segment files.
    auto pool = qmr::BlockPool::open(dir, 268435456);
    if (!pool) return fail("reopen", pool.error());
    std::printf("reopened: %zu cells in %zu segment(s), %llu bytes\n", pool->cell_count(), pool->segment_count(),
                static_cast<unsigned long long>(pool->total_bytes()));
    // index() maps each cell id to its segment and offset; every entry is read back with get_cell,
    // and the first read error ends the demo with 1.
    for (const auto& [id, where] : pool->index()) {
        auto cell = pool->get_cell(id);
        if (!cell) return fail("get_cell", cell.error());
        std::printf("  cell %llu  (segment %u, offset %llu)  owner %llu  pack %llu  layer %u  importance %.1f  %s\n",
                    static_cast<unsigned long long>(id), where.segment_id,
                    static_cast<unsigned long long>(where.offset), static_cast<unsigned long long>(cell->owner),
                    static_cast<unsigned long long>(cell->pack_id), static_cast<unsigned>(cell->layer),
                    static_cast<double>(cell->importance), qmr::tier_name(cell->tier));
        print_floats("key", cell->key, 8);
        if (!cell->value.empty()) print_floats("value", cell->value, 8);
    }

    // Uses the error_code overload so that a failed cleanup does not throw; the demo still returns
    // 0.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
