// A damaged "vamana.idx" never crashes a load or a later search: for many
// seeds one random mutation is applied to a saved graph, which is loaded,
// searched, extended and built again. A load gives an error or an index;
// no allocation is sized by a count from the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qmr/index/vamana/vamana_file.h"
#include "qmr/index/vamana/vamana_index.h"
#include "test_util/alloc_limit.h"
#include "test_util/corruption.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using Vec = std::vector<float>;

Vec vector_of(std::size_t i, std::size_t dim) {
    Vec v(dim);
    for (std::size_t d = 0; d < dim; ++d) v[d] = std::sin(static_cast<float>(i * dim + d));
    return v;
}

TEST(Corruption, VamanaFile) {
    constexpr std::size_t kDim = 8;
    constexpr std::size_t kNodes = 40;
    VamanaVectors vectors;
    test::Bytes pristine;
    {
        VamanaIndex index(kDim, 4);
        for (std::size_t i = 0; i < kNodes; ++i) {
            vectors[100 + i] = vector_of(i, kDim);
            index.insert_vector(100 + i, vectors[100 + i]);
        }
        index.build();
        test::TempDir dir;
        ASSERT_TRUE(index.save(dir.path()));
        pristine = test::read_bytes(dir.file(VAMANA_FILE_NAME));
    }
    // The header's sizes, then each node's id and degree.
    std::vector<std::size_t> fields = {0, 4, 8, 12, 16, 24};
    for (std::size_t pos = VAMANA_HEADER_SIZE; pos + VAMANA_RECORD_HEAD <= pristine.size();) {
        std::uint32_t degree = 0;
        std::memcpy(&degree, &pristine[pos + 8], 4);
        fields.push_back(pos);
        fields.push_back(pos + 8);
        pos += VAMANA_RECORD_HEAD + 8 * std::size_t{degree};
    }
    // A second map whose vectors do not all have the graph's length.
    VamanaVectors uneven = vectors;
    uneven[101] = Vec(3, 1.0f);
    uneven[102] = Vec{};

    for (int seed = 0; seed < test::seeds(600); ++seed) {
        test::Bytes bytes = pristine;
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        const test::Damage damage = test::mutate(bytes, rng, fields);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + damage.describe());
        test::TempDir dir;
        test::write_bytes(dir.file(VAMANA_FILE_NAME), bytes);
        test::AllocCap cap(16 * bytes.size() + (1u << 20));

        auto loaded = VamanaIndex::load(dir.path(), seed % 2 ? uneven : vectors);
        if (loaded) {
            ASSERT_TRUE(loaded->has_value());
            VamanaIndex& index = **loaded;
            for (std::size_t list : {1, 10, 64}) {
                for (const auto& c : index.beam_search(vector_of(3, kDim), list)) ASSERT_LT(c.node, index.len());
            }
            const auto hits = index.search(vector_of(5, kDim), 5, std::nullopt);
            EXPECT_LE(hits.size(), 5u);
            // A graph that has links only gets a new entry from a build; one
            // without links is built in full with the file's max_degree.
            const Vec extra(index.dim() <= 64 ? index.dim() : 0, 0.5f);
            if (!index.node_of(9999)) index.insert_vector(9999, extra);
            index.build();
            (void)index.search(vector_of(7, kDim), 3, std::nullopt);
        }
        EXPECT_EQ(cap.refused(), 0u) << "an allocation was sized by a count from the file";
        if (HasFailure()) return;
    }
}

// A load reads the header and the records it declares, nothing more: a long
// tail after them (a sparse 1 TiB one here, more than any machine running
// the tests could hold) is neither read nor allocated.
TEST(Corruption, VamanaFileWithALongTailLoadsTheDeclaredRecords) {
    VamanaIndex index(2, 2);
    const VamanaVectors vectors = {{10, Vec{1, 0}}, {20, Vec{2, 0}}, {30, Vec{3, 0}}};
    for (const auto& [id, v] : vectors) index.insert_vector(id, v);
    index.build();
    test::TempDir dir;
    ASSERT_TRUE(index.save(dir.path()));
    std::filesystem::resize_file(dir.file(VAMANA_FILE_NAME), std::uint64_t{1} << 40);

    test::AllocCap cap(1u << 20);
    auto loaded = VamanaIndex::load(dir.path(), vectors);
    EXPECT_EQ(cap.refused(), 0u);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->len(), 3u);
    EXPECT_EQ((*loaded)->search(Vec{1, 1}, 3, std::nullopt), index.search(Vec{1, 1}, 3, std::nullopt));
}

}  // namespace
}  // namespace qmr
