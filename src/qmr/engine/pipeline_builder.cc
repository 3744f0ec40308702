/*
 * Turns two environment variables into a PipelineEnv and builds the retrieval pipeline from it.
 * Parsing is kept in pure functions over optional string views: read_pipeline_env only fetches the
 * raw values, and pipeline_env_from decides what they mean. build_pipeline reads the environment
 * again on each call, so a changed variable affects the next pipeline built.
 */
#include "qmr/engine/pipeline_builder.h"

#include <cstdlib>
#include <memory>

#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/per_token_index.h"

namespace qmr {

namespace {

std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::size_t parse_int8_tier_capacity(std::optional<std::string_view> value) {
    if (!value) return DEFAULT_INT8_TIER_CAPACITY;
    std::string_view digits = *value;
    // One leading '+' is dropped before the digit check, so "+42" gives 42, while "+" alone or ""
    // gives the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return DEFAULT_INT8_TIER_CAPACITY;
    std::uint64_t n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return DEFAULT_INT8_TIER_CAPACITY;
        // Each digit multiplies then adds with overflow checks, so a value past 2^64-1 falls back
        // to the default instead of wrapping.
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
            __builtin_add_overflow(n, static_cast<std::uint64_t>(ch - '0'), &n))
            return DEFAULT_INT8_TIER_CAPACITY;
    }
    return n == 0 ? DEFAULT_INT8_TIER_CAPACITY : static_cast<std::size_t>(n);
}

bool parse_per_token_eager(std::optional<std::string_view> value) {
    return value && (*value == "1" || *value == "true");
}

PipelineEnv pipeline_env_from(std::optional<std::string_view> capacity, std::optional<std::string_view> eager) {
    PipelineEnv env;
    env.eager = parse_per_token_eager(eager);
    // When eager is on, the capacity variable is never parsed, so any value it holds is ignored.
    env.int8_tier_capacity = env.eager ? DEFAULT_INT8_TIER_CAPACITY : parse_int8_tier_capacity(capacity);
    return env;
}

PipelineEnv read_pipeline_env() {
    return pipeline_env_from(env_value(INT8_TIER_CAPACITY_ENV), env_value(PER_TOKEN_EAGER_ENV));
}

RetrievalPipeline build_pipeline(const PipelineConfig& config) {
    const PipelineEnv env = read_pipeline_env();
    RetrievalPipeline pipeline(RetrievalPipeline::DEFAULT_OVER_FETCH);
    pipeline.add_stage(
        std::make_unique<PerTokenIndex>(true, config, PER_TOKEN_CACHE_CAPACITY, env.int8_tier_capacity, env.eager));
    pipeline.add_stage(std::make_unique<FlatIndex>());
    return pipeline;
}

}  // namespace qmr
