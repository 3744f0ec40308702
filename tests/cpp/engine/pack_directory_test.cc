// The pack directory against a plain model of it (a vector of cells per
// pack): random additions (one cell or a run at a time), owners,
// normalizations, registrations and removals, with packs filled in turns so
// lists move to the end of the shared array, and enough removals that the
// array is compacted many times.
#include "qmr/engine/pack_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <vector>

namespace qmr {
namespace {

struct ModelPack {
    std::vector<CellId> cells;
    OwnerId owner = 0;
    bool listed = false;
    bool has_owner = false;
};

struct Model {
    std::map<PackId, ModelPack> packs;
    std::map<CellId, PackId> by_cell;

    void add_cell(PackId pack, CellId cell) {
        ModelPack& p = packs[pack];
        p.listed = true;
        p.cells.push_back(cell);
        by_cell[cell] = pack;
    }
    void set_owner(PackId pack, OwnerId owner) {
        packs[pack].owner = owner;
        packs[pack].has_owner = true;
    }
    void normalize() {
        for (auto& [id, p] : packs) {
            std::sort(p.cells.begin(), p.cells.end());
            p.cells.erase(std::unique(p.cells.begin(), p.cells.end()), p.cells.end());
        }
    }
    void register_pack(PackId pack, std::vector<CellId> cells, OwnerId owner) {
        remove_pack(pack);
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
        for (CellId c : cells) by_cell[c] = pack;
        packs[pack] = ModelPack{cells, owner, true, true};
    }
    void remove_pack(PackId pack) {
        auto it = packs.find(pack);
        if (it == packs.end()) return;
        for (CellId c : it->second.cells) {
            if (auto b = by_cell.find(c); b != by_cell.end() && b->second == pack) by_cell.erase(b);
        }
        packs.erase(it);
    }
};

void expect_same(const PackDirectory& dir, const Model& model, PackId max_pack, CellId max_cell) {
    std::size_t listed = 0;
    std::optional<PackId> max_listed;
    for (PackId pack = 0; pack <= max_pack; ++pack) {
        const auto it = model.packs.find(pack);
        const bool has = it != model.packs.end();
        const PackDirectory::CellList* cells = dir.cells_of(pack);
        ASSERT_EQ(cells != nullptr, has && it->second.listed) << "pack " << pack;
        if (cells) {
            EXPECT_EQ(std::vector<CellId>(*cells), it->second.cells) << "pack " << pack;
            ++listed;
            max_listed = pack;
        }
        const std::optional<OwnerId> owner = has && it->second.has_owner ? std::optional(it->second.owner) : std::nullopt;
        EXPECT_EQ(dir.owner_of(pack), owner) << "pack " << pack;
    }
    for (CellId cell = 0; cell <= max_cell; ++cell) {
        const auto it = model.by_cell.find(cell);
        EXPECT_EQ(dir.pack_of(cell), it == model.by_cell.end() ? std::nullopt : std::optional(it->second));
    }
    EXPECT_EQ(dir.pack_count(), listed);
    EXPECT_EQ(dir.max_pack_id(), max_listed);
    std::vector<std::pair<PackId, std::vector<CellId>>> got, want;
    for (const auto& [pack, cells] : dir.cells_by_pack()) got.emplace_back(pack, cells);
    for (const auto& [pack, p] : model.packs) {
        if (p.listed) want.emplace_back(pack, p.cells);
    }
    EXPECT_EQ(got, want);
}

TEST(PackDirectory, AnswersAsAListPerPack) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::mt19937_64 rng(round + 3);
        PackDirectory dir;
        Model model;
        const PackId max_pack = 300;
        CellId next_cell = 0;
        if (round % 2 == 0) dir.reserve(max_pack + 1, 4000);
        // A load: cells of a few packs at a time in turns, some repeated, then
        // owners and one normalization.
        for (int i = 0; i < 3000; ++i) {
            const PackId pack = (i / 7) % 40 * 5 + rng() % 3;
            const CellId cell = rng() % 10 == 0 && next_cell > 0 ? rng() % next_cell : next_cell++;
            if (rng() % 3 == 0) {
                // A run of a pack's cells at once (none, at times), with an
                // owner, as a pass over the cells in id order hands them.
                std::vector<CellId> run(rng() % 4);
                for (CellId& c : run) c = rng() % 10 == 0 ? cell : next_cell++;
                const OwnerId owner = rng() % 5;
                dir.add_cells(pack, run, owner);
                for (CellId c : run) model.add_cell(pack, c);
                if (!run.empty()) model.set_owner(pack, owner);
                continue;
            }
            dir.add_cell(pack, cell);
            model.add_cell(pack, cell);
            if (rng() % 4 == 0) {
                dir.set_owner(pack, cell % 5);
                model.set_owner(pack, cell % 5);
            }
        }
        dir.normalize();
        model.normalize();
        expect_same(dir, model, max_pack, next_cell);
        // Then writes, view keys, deletions, owners of unlisted packs and packs
        // registered with another pack's cells.
        for (int i = 0; i < 4000; ++i) {
            const PackId pack = rng() % (max_pack + 1);
            switch (rng() % 6) {
                case 0:
                case 1: {
                    std::vector<CellId> cells(rng() % 9);
                    for (CellId& c : cells) c = rng() % 8 == 0 && next_cell > 0 ? rng() % next_cell : next_cell++;
                    dir.register_pack(pack, cells, pack % 7);
                    model.register_pack(pack, cells, pack % 7);
                    break;
                }
                case 5: {
                    // The cells of a listed pack, as the directory shows
                    // them: the registration may move that very array.
                    const PackId from = rng() % (max_pack + 1);
                    const PackDirectory::CellList* shown = dir.cells_of(from);
                    if (!shown) break;
                    const std::vector<CellId> cells(*shown);
                    dir.register_pack(pack, std::span<const CellId>(shown->begin(), shown->size()), pack % 7);
                    model.register_pack(pack, cells, pack % 7);
                    break;
                }
                case 2:
                    dir.add_cell(pack, next_cell);
                    model.add_cell(pack, next_cell++);
                    break;
                case 3:
                    dir.remove_pack(pack);
                    model.remove_pack(pack);
                    break;
                default:
                    dir.set_owner(pack, i);
                    model.set_owner(pack, i);
            }
            if (i % 500 == 0) expect_same(dir, model, max_pack, next_cell);
        }
        expect_same(dir, model, max_pack, next_cell);
        // A moved directory still shows its lists.
        PackDirectory moved = std::move(dir);
        expect_same(moved, model, max_pack, next_cell);
    }
}

}  // namespace
}  // namespace qmr
