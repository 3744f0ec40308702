#include "qmr/retrieval/outer_product_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "special_values.h"

namespace qmr {
namespace {

// Equal bit for bit, or both NaN (which NaN an addition passes on depends
// on its operand order, which the compiler may swap).
bool same_value(float x, float y) {
    return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y) || (std::isnan(x) && std::isnan(y));
}

::testing::AssertionResult same_values(const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return ::testing::AssertionFailure() << "sizes " << x.size() << " and " << y.size();
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return ::testing::AssertionFailure() << "at " << i << ": " << x[i] << " vs " << y[i];
    }
    return ::testing::AssertionSuccess();
}

std::vector<float> values(std::mt19937& rng, std::size_t n, bool non_finite) {
    return test::special_values<float>(rng, n, non_finite);
}

// The plain rule: each row's outer product added in turn.
void add_row_by_row(std::vector<float>& moments, const float* rows, std::size_t n_rows, std::size_t d) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float* row = rows + r * d;
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) moments[i * d + j] = moments[i * d + j] + row[i] * row[j];
    }
}

// Both forms against the plain rule over widths on both sides of the tiles.
TEST(OuterProductKernel, FormsMatchAddingRowByRow) {
    std::mt19937 rng(15);
    for (bool non_finite : {false, true}) {
        for (std::size_t d : {1u, 3u, 4u, 7u, 15u, 16u, 17u, 33u, 70u}) {
            for (std::size_t n_rows : {0u, 1u, 5u, 64u}) {
                SCOPED_TRACE(testing::Message() << "d " << d << " rows " << n_rows << " non-finite " << non_finite);
                const std::vector<float> rows = values(rng, n_rows * d, non_finite);
                const std::vector<float> start = values(rng, d * d, non_finite);
                std::vector<float> want = start;
                add_row_by_row(want, rows.data(), n_rows, d);
                std::vector<float> scalar = start;
                add_outer_products_scalar(scalar.data(), rows.data(), n_rows, d);
                EXPECT_TRUE(same_values(scalar, want));
                std::vector<float> chosen = start;
                add_outer_products(chosen.data(), rows.data(), n_rows, d);
                EXPECT_TRUE(same_values(chosen, want));
                if (cpu_has_avx2()) {
                    std::vector<float> avx = start;
                    add_outer_products_avx2(avx.data(), rows.data(), n_rows, d);
                    EXPECT_TRUE(same_values(avx, want));
                }
            }
        }
    }
}

// The stage's second moments equal adding every covered row's outer product
// one at a time: eager moments seeded from the INT8 rows held (some cells
// removed, more than one seeding batch), then keys inserted one by one; a
// key of another width restarting them; lazy moments covering only rows
// inserted after they were switched on.
TEST(OuterProductKernel, StageMomentsMatchAddingRowByRow) {
    std::mt19937 rng(16);
    for (bool eager : {true, false}) {
        for (bool non_finite : {false, true}) {
            SCOPED_TRACE(testing::Message() << "eager " << eager << " non-finite " << non_finite);
            PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, eager);
            std::size_t d = 20;
            CellId id = 0;
            auto key = [&](std::size_t rows, std::size_t width) {
                std::vector<float> data = values(rng, rows * width, non_finite);
                return std::pair{encode_token_key(data, width), data};
            };
            for (; id < 30; ++id) idx.insert(id, 0, key(1 + rng() % 9, d).first);
            for (CellId gone : {3, 17, 29}) idx.remove(gone);
            ASSERT_TRUE(idx.enable_second_moments());

            std::vector<float> want(d * d, 0.0f);
            if (eager) {
                // Seeded from the rows the eager arrays still hold.
                std::vector<float> row(d);
                for (std::size_t r = 0; r < idx.row_cells().size(); ++r) {
                    for (std::size_t j = 0; j < d; ++j)
                        row[j] = static_cast<float>(idx.row_codes()[r * d + j]) * idx.row_scales()[r];
                    add_row_by_row(want, row.data(), 1, d);
                }
            }
            ASSERT_TRUE(same_values(idx.second_moments(), want));
            auto insert_and_follow = [&] {
                auto [k, rows] = key(1 + rng() % 40, d);
                idx.insert(id++, 0, k);
                add_row_by_row(want, rows.data(), rows.size() / d, d);
                ASSERT_TRUE(same_values(idx.second_moments(), want));
            };
            for (int i = 0; i < 5; ++i) insert_and_follow();
            d = 37;  // another width restarts the statistics
            want.assign(d * d, 0.0f);
            for (int i = 0; i < 5; ++i) insert_and_follow();
        }
    }
}

}  // namespace
}  // namespace qmr
