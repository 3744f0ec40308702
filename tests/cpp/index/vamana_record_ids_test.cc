#include "qmr/index/vamana/vamana_record_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/storage/endian.h"

namespace qmr::vamana {
namespace {

// Both forms write each entry's id little-endian and nothing past the list:
// lengths around the eight-entry groups and their masked tail, indices
// from 2^31 up (which a signed gather index would turn negative), and ids
// with the high bit set.
TEST(PutRecordIds, BothFormsWriteEachEntrysIdAndNothingMore) {
    std::mt19937_64 rng(5);
    constexpr std::size_t kIds = 64;
    std::vector<std::uint64_t> held(kIds);
    for (std::uint64_t& id : held) id = rng();
    held[3] = ~std::uint64_t{0};
    held[4] = 0;
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 40u}) {
        for (const bool far : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << (far ? " far" : ""));
            // With `far`, ids points 2^31 entries before the array, so that
            // every index is past 2^31 (only the entries indexed are read).
            const std::size_t shift = far ? std::size_t{1} << 31 : 0;
            const std::uint64_t* ids = held.data() - shift;
            std::vector<std::uint32_t> list(n);
            for (std::uint32_t& e : list) e = static_cast<std::uint32_t>(shift + rng() % kIds);
            std::vector<std::uint8_t> want(8 * n + 8, 0xA5);
            for (std::size_t p = 0; p < n; ++p) io::store_le(want.data() + 8 * p, ids[list[p]]);
            std::vector<std::uint8_t> got(want.size(), 0xA5);
            put_record_ids_scalar(ids, list.data(), n, got.data());
            EXPECT_EQ(got, want);
            if (!cpu_has_avx512()) continue;
            std::fill(got.begin(), got.end(), 0xA5);
            put_record_ids_avx512(ids, list.data(), n, got.data());
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
}  // namespace qmr::vamana
