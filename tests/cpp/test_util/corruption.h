// Seeded damage for the "no crash on bad input" tests: one random mutation
// of a file's bytes per seed, so a failing seed reproduces exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util/file_bytes.h"

namespace qmr::test {

// Fewer seeds under the sanitizers, which run every read several times
// slower; the mutations themselves are the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSeedDivisor = 4;
#else
inline constexpr int kSeedDivisor = 1;
#endif

inline int seeds(int normal) { return std::max(1, normal / kSeedDivisor); }

enum class Mutation { FlipBits, OverwriteField, Truncate, AppendGarbage, DuplicateRange, ZeroRange };

inline const char* mutation_name(Mutation m) {
    switch (m) {
        case Mutation::FlipBits: return "flip bits";
        case Mutation::OverwriteField: return "overwrite field";
        case Mutation::Truncate: return "truncate";
        case Mutation::AppendGarbage: return "append garbage";
        case Mutation::DuplicateRange: return "duplicate range";
        case Mutation::ZeroRange: return "zero range";
    }
    return "?";
}

// What a mutation did, for failure messages and for checks that only hold
// after some kinds (a cut or appended tail must keep every record before it).
struct Damage {
    Mutation kind = Mutation::FlipBits;
    std::size_t offset = 0;  // where it starts; the new length for a cut
    std::string describe() const { return std::string(mutation_name(kind)) + " at " + std::to_string(offset); }
};

// Values that break size arithmetic: zero, one, the signed and unsigned
// limits of 32 and 64 bits.
inline constexpr std::uint64_t kBoundaryValues[] = {
    0, 1, 2, 0x7fff'ffff, 0x8000'0000, 0xffff'ffff, 0x1'0000'0000, 0x7fff'ffff'ffff'ffff, 0x8000'0000'0000'0000,
    0xffff'ffff'ffff'ffff,
};

// Applies one random mutation to `b`. `fields` lists offsets of size and
// count fields of the format; an overwrite hits one of them half the time,
// a random offset otherwise. An empty input only grows.
inline Damage mutate(Bytes& b, std::mt19937_64& rng, const std::vector<std::size_t>& fields = {}) {
    auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    Damage d;
    d.kind = b.empty() ? Mutation::AppendGarbage : static_cast<Mutation>(below(6));
    switch (d.kind) {
        case Mutation::FlipBits: {
            d.offset = below(b.size());
            const std::size_t flips = 1 + below(8);
            for (std::size_t i = 0; i < flips; ++i) {
                // Mostly near the first flip, so one field takes several.
                const std::size_t at = i == 0 || below(2) ? std::min(b.size() - 1, d.offset + below(8)) : below(b.size());
                b[at] ^= static_cast<std::uint8_t>(1u << below(8));
            }
            break;
        }
        case Mutation::OverwriteField: {
            std::vector<std::size_t> inside;
            for (std::size_t f : fields) {
                if (f < b.size()) inside.push_back(f);
            }
            d.offset = !inside.empty() && below(2) ? inside[below(inside.size())] : below(b.size());
            const std::uint64_t v = kBoundaryValues[below(std::size(kBoundaryValues))];
            const int width = below(2) ? 8 : 4;
            for (int i = 0; i < width && d.offset + static_cast<std::size_t>(i) < b.size(); ++i) {
                b[d.offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
            }
            break;
        }
        case Mutation::Truncate:
            d.offset = below(b.size());
            b.resize(d.offset);
            break;
        case Mutation::AppendGarbage: {
            d.offset = b.size();
            const std::size_t n = 1 + below(96);
            const bool ones = below(4) == 0;
            for (std::size_t i = 0; i < n; ++i) b.push_back(ones ? 0xff : static_cast<std::uint8_t>(rng()));
            break;
        }
        case Mutation::DuplicateRange: {
            const std::size_t from = below(b.size());
            const std::size_t len = 1 + below(std::min<std::size_t>(b.size() - from, 256));
            d.offset = below(b.size() + 1);
            const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                              b.begin() + static_cast<std::ptrdiff_t>(from + len));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(d.offset), piece.begin(), piece.end());
            break;
        }
        case Mutation::ZeroRange: {
            d.offset = below(b.size());
            const std::size_t len = 1 + below(std::min<std::size_t>(b.size() - d.offset, 64));
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(d.offset), len, std::uint8_t{0});
            break;
        }
    }
    return d;
}

// Whether every byte before `end` is as it was: the damage only touched
// the tail from `end` on.
inline bool only_tail_changed(const Damage& d) {
    return d.kind == Mutation::Truncate || d.kind == Mutation::AppendGarbage;
}

}  // namespace qmr::test
