#include "qmr/retrieval/householder_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "special_values.h"

namespace qmr {
namespace {

// Equal bit for bit, or both NaN: which NaN an operation passes on depends
// on its operand order, which the compiler may swap in the scalar forms.
bool same_bits(double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) || (std::isnan(x) && std::isnan(y));
}

std::vector<double> values(std::mt19937& rng, std::size_t n, bool non_finite) {
    return test::special_values<double>(rng, n, non_finite);
}

// Each AVX2 form against its scalar twin, bit for bit, over lengths on both
// sides of the vector widths.
TEST(HouseholderKernel, AvxFormsMatchScalarBitForBit) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(14);
    for (bool non_finite : {false, true}) {
        for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 1023u}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " non-finite " << non_finite);
            for (int round = 0; round < 20; ++round) {
                const std::vector<double> x = values(rng, n, non_finite), y = values(rng, n, non_finite);
                ASSERT_TRUE(same_bits(dot_fixed_scalar(x.data(), y.data(), n), dot_fixed_avx2(x.data(), y.data(), n)));
                const std::vector<double> s = values(rng, 2, non_finite);
                std::vector<double> a = values(rng, n, non_finite), b = a;
                rank2_column_update_scalar(a.data(), x.data(), y.data(), s[0], s[1], n);
                rank2_column_update_avx2(b.data(), x.data(), y.data(), s[0], s[1], n);
                for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << i;
                sub_scaled_scalar(a.data(), x.data(), s[0], n);
                sub_scaled_avx2(b.data(), x.data(), s[0], n);
                for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << i;
            }
        }
    }
}

// The fixed order itself: eight partial sums, paired across the halves,
// then the tail one by one. Values chosen so any other order rounds
// differently.
TEST(HouseholderKernel, DotSumsInItsFixedOrder) {
    std::vector<double> x(11), ones(11, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 ? -1.0 : 1.0) + 0.25 * i;
    double s[8] = {};
    for (std::size_t k = 0; k < 8; ++k) s[k] = x[k];
    double want = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (std::size_t i = 8; i < 11; ++i) want = want + x[i];
    EXPECT_TRUE(same_bits(dot_fixed_scalar(x.data(), ones.data(), 11), want));
    EXPECT_TRUE(same_bits(dot_fixed(x.data(), ones.data(), 11), want));
}

}  // namespace
}  // namespace qmr
