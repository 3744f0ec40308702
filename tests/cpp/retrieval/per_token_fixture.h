// Shared pieces of the per-token stage tests: a counting key store that
// stands in for storage, and small key builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/key_view.h"

namespace qmr::test {

// What storage would give back per cell; counts every read.
struct FakeKeyStore {
    std::unordered_map<CellId, std::vector<float>> keys;
    mutable std::size_t fetches = 0;

    KeyFetcher fetcher() const {
        return KeyFetcher([this](CellId id) -> std::optional<std::vector<float>> {
            ++fetches;
            auto it = keys.find(id);
            if (it == keys.end()) return std::nullopt;
            return it->second;
        });
    }
};

inline std::vector<float> encoded(const std::vector<std::vector<float>>& rows) { return encode_token_matrix(rows); }

inline std::vector<std::vector<float>> random_rows(std::mt19937& rng, std::size_t n, std::size_t dim) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
    for (auto& r : rows)
        for (float& v : r) v = nd(rng);
    return rows;
}

// An encoded key with the sentinel but a dimension that does not divide the
// body: malformed.
inline std::vector<float> malformed_key() {
    std::vector<float> k(64 + 7, 0.0f);
    k[0] = ENCODING_SENTINEL;
    k[ENCODING_DIM_IDX] = 4;
    return k;
}

// One eager row pair scored from its INT8 codes: the integer dot product
// times both scales times `inv`.
inline float int8_pair_score(const std::vector<float>& q, const std::vector<float>& row, float inv) {
    const Int8Vector a = quantize_int8_vector(q), b = quantize_int8_vector(row);
    std::int32_t dot = 0;
    for (std::size_t i = 0; i < a.codes.size(); ++i) dot += a.codes[i] * b.codes[i];
    return static_cast<float>(dot) * a.scale * b.scale * inv;
}

}  // namespace qmr::test
