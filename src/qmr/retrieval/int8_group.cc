/*
 * Quantizes one float row into groups of 32 values, each group with its own scale of abs max /
 * 127, and turns the codes back into values. A row whose length differs from dim, or that is
 * empty, gives the empty result rather than a partial one. Dequantizing checks that the stored
 * codes and scales cover len before it reads them.
 */
#include "qmr/retrieval/int8_group.h"

#include <algorithm>

#include "qmr/retrieval/int8_round.h"

namespace qmr {

Int8GroupRow quantize_int8_groups(std::size_t dim, std::span<const float> row) {
    Int8GroupRow out;
    const std::size_t n = row.size();
    if (n != dim || n == 0) return out;
    // This is a ceiling division. For example, n = 70 gives 3 groups and 96 codes, and the last 26
    // codes stay 0.
    const std::size_t groups = (n + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
    out.codes.assign(groups * INT8_GROUP_SIZE, 0);
    out.scales.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t begin = g * INT8_GROUP_SIZE;
        // Only the last group can be short: with n = 70 it has 70 - 64 = 6 values.
        const std::size_t count = std::min(INT8_GROUP_SIZE, n - begin);
        // An all-zero group still gets a positive scale, so no division by 0.
        const float scale = abs_max(row.data() + begin, count, 1e-12f) / 127.0f;
        out.scales[g] = scale;
        for (std::size_t i = 0; i < count; ++i) out.codes[begin + i] = round_to_i8_code(row[begin + i] / scale);
    }
    out.len = n;
    return out;
}

bool dequantize_int8_groups_into(std::size_t dim, const Int8GroupRow& q, float* out) {
    if (q.len != dim) return false;
    const std::size_t groups = (q.len + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
    if (q.codes.size() < q.len || q.scales.size() < groups) return false;
    // i / 32 picks each value's group scale. The padding codes past len are never read.
    for (std::size_t i = 0; i < q.len; ++i) out[i] = static_cast<float>(q.codes[i]) * q.scales[i / INT8_GROUP_SIZE];
    return true;
}

std::vector<float> dequantize_int8_groups(std::size_t dim, const Int8GroupRow& q) {
    // The vector is sized only when the lengths match; otherwise the call below returns false
    // before it writes anything.
    std::vector<float> out(q.len == dim ? q.len : 0);
    if (!dequantize_int8_groups_into(dim, q, out.data())) return {};
    return out;
}

}  // namespace qmr
