// Assembles the retrieval pipeline the engine searches, configured from two
// environment variables read every time a pipeline is built.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "qmr/retrieval/pipeline.h"
#include "qmr/retrieval/pipeline_config.h"

namespace qmr {

inline constexpr const char* INT8_TIER_CAPACITY_ENV = "QMR_INT8_TIER_CAPACITY";
inline constexpr const char* PER_TOKEN_EAGER_ENV = "QMR_PER_TOKEN_EAGER";
inline constexpr std::size_t DEFAULT_INT8_TIER_CAPACITY = 32768;
// Entries of the per-token stage's full-precision cache.
inline constexpr std::size_t PER_TOKEN_CACHE_CAPACITY = 512;

struct PipelineEnv {
    std::size_t int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
    bool eager = false;

    bool operator==(const PipelineEnv&) const = default;
};

// The INT8 tier capacity for the variable's value (nothing: unset). Accepted
// is an optional single "+" and one or more ASCII digits fitting 64 bits;
// anything else, and 0, gives the default.
std::size_t parse_int8_tier_capacity(std::optional<std::string_view> value);
// Eager mode is on for exactly "1" or "true".
bool parse_per_token_eager(std::optional<std::string_view> value);
// Both values as given; eager mode fixes the capacity at the default.
PipelineEnv pipeline_env_from(std::optional<std::string_view> capacity, std::optional<std::string_view> eager);
// pipeline_env_from over the process environment, read now.
PipelineEnv read_pipeline_env();

// A new pipeline: the per-token stage (top-n reduction on, `config`, the
// cache capacity, the INT8 tier capacity and eager switch from the
// environment), then an empty flat stage; over-fetch 2. Reads the
// environment every time.
RetrievalPipeline build_pipeline(const PipelineConfig& config);

}  // namespace qmr
