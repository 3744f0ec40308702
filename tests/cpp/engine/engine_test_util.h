// Helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qmr/engine/engine.h"
#include "qmr/engine/shared_engine.h"

namespace qmr::test {

inline Engine open_engine(const std::string& dir, std::optional<std::uint64_t> segment_size = std::nullopt,
                          std::size_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD) {
    auto e = Engine::open(dir, segment_size, vamana_threshold);
    EXPECT_TRUE(e) << e.error().message();
    if (!e) std::abort();
    return std::move(*e);
}

inline Engine open_buffered(const std::string& dir, std::size_t max_batch_size) {
    auto e = Engine::open_with_write_buffer(dir, max_batch_size, 0);
    EXPECT_TRUE(e) << e.error().message();
    if (!e) std::abort();
    return std::move(*e);
}

// A unit key of `dim` floats along axis `axis % dim`, tilted towards the
// next axis by `tilt`: against a query on that axis, keys on it score
// 1 / sqrt(1 + tilt^2) and so rank by tilt.
inline std::vector<float> axis_key(std::size_t axis, float tilt = 0.0f, std::size_t dim = 8) {
    std::vector<float> k(dim, 0.0f);
    const float norm = std::sqrt(1.0f + tilt * tilt);
    k[axis % dim] = 1.0f / norm;
    k[(axis + 1) % dim] = tilt / norm;
    return k;
}

inline PackWriteRequest pack_request(OwnerId owner, std::vector<float> key, std::vector<LayerPayload> layers = {},
                                     float salience = 50.0f, std::optional<std::string> text = std::nullopt) {
    return PackWriteRequest{owner, std::move(key), std::move(layers), salience, std::move(text)};
}

inline LayerPayload layer(std::uint16_t idx, std::size_t len = 4, float base = 0.0f) {
    LayerPayload p{idx, {}};
    for (std::size_t i = 0; i < len; ++i) p.data.push_back(base + static_cast<float>(i));
    return p;
}

inline PackId write_pack(Engine& e, PackWriteRequest r) {
    auto id = e.mem_write_pack(std::move(r));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
}

inline std::vector<PackId> pack_ids(const std::vector<PackReadResult>& results) {
    std::vector<PackId> out;
    for (const auto& r : results) out.push_back(r.pack_id);
    return out;
}

// Runs `steps` calls of `step(Engine&, thread, i)` on each of `threads`
// threads, each call holding the engine mutex for its whole run; returns the
// distinct ids the calls returned.
template <class Step>
std::set<std::uint64_t> ids_from_locked_threads(const std::shared_ptr<SharedEngine>& shared, int threads, int steps,
                                                Step step) {
    std::vector<std::vector<std::uint64_t>> ids(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t, engine = shared] {
            for (int i = 0; i < steps; ++i) {
                auto guard = engine->lock_engine();
                ASSERT_TRUE(guard);
                ids[static_cast<std::size_t>(t)].push_back(step(**guard, t, i));
            }
        });
    }
    for (auto& th : running) th.join();
    std::set<std::uint64_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    return all;
}

// Sets an environment variable (or unsets it for nothing) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qmr::test
