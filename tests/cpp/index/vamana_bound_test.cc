// The bound that lets the update of a saved graph skip pairs: it must never
// fall below the f32 similarity, and its kernels must agree in both forms.
#include "qmr/index/vamana/vamana_bound.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/index/vamana/vamana_bound_kernel.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {
namespace {

using Vec = std::vector<float>;

std::int32_t int_dot(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b) {
    std::int32_t s = 0;
    for (std::size_t j = 0; j < a.size(); ++j) s += std::int32_t{a[j]} * b[j];
    return s;
}

struct Quantized {
    BoundTerms terms;
    std::vector<std::int8_t> q;
};

Quantized quantized(const Vec& v, int levels = BOUND_LEVELS) {
    Quantized out;
    out.q.resize((v.size() + BOUND_PAD - 1) / BOUND_PAD * BOUND_PAD);
    out.terms = quantize_for_bound_scalar(v.data(), v.size(), out.q.size(), out.q.data(), levels);
    if (cpu_has_avx2()) {
        // The AVX2 form gives the same integers and the same terms.
        std::vector<std::int8_t> q(out.q.size(), 1);
        const BoundTerms t = quantize_for_bound_avx2(v.data(), v.size(), q.size(), q.data(), levels);
        EXPECT_EQ(q, out.q);
        for (auto [x, y] : {std::pair{t.scale, out.terms.scale}, {t.row_term, out.terms.row_term},
                            {t.col_term, out.terms.col_term}, {t.norm, out.terms.norm}}) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y));
        }
        EXPECT_EQ(t.q_sum, out.terms.q_sum);
    }
    std::int32_t sum = 0;
    for (std::int8_t x : out.q) {
        EXPECT_LE(std::abs(x), levels);
        sum += x;
    }
    EXPECT_EQ(out.terms.q_sum, sum);
    return out;
}

// Vectors across the whole f32 range: ordinary, huge, tiny, subnormal,
// exactly on the integer grid of the given levels, with zeros, with NaN and
// infinities, positive values just short of half a step above the grid, so
// that every rounding error has the same sign and the errors add up to
// their bound (kind 6), and values of either sign exactly half a step off
// the grid, which round to the even integer (kind 7).
Vec draw(std::mt19937& rng, std::size_t dim, int kind, int levels = BOUND_LEVELS) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> exponent(-40, 40), level(-levels, levels), step(0, levels - 2), pick(0, 31);
    const float scale = std::pow(10.0f, static_cast<float>(exponent(rng)));
    Vec v(dim);
    for (float& x : v) {
        switch (kind) {
            case 0: x = normal(rng); break;
            case 1: x = normal(rng) * scale; break;
            case 2: x = std::numeric_limits<float>::denorm_min() * static_cast<float>(level(rng)); break;
            case 3: x = std::ldexp(static_cast<float>(level(rng)), -6); break;
            case 4: x = pick(rng) < 8 ? 0.0f : normal(rng) * (pick(rng) < 2 ? 1e30f : 1e-30f); break;
            case 5: {
                const int p = pick(rng);
                x = p == 0 ? NAN : p == 1 ? INFINITY : p == 2 ? -INFINITY : normal(rng);
                break;
            }
            case 6: x = std::ldexp(static_cast<float>(step(rng)) + 0.499f, -6); break;
            default: x = std::ldexp(static_cast<float>(level(rng) % levels) + (pick(rng) < 16 ? 0.5f : -0.5f), -6);
        }
    }
    if (kind >= 6) v[0] = std::ldexp(static_cast<float>(levels), -6);  // the largest value: a step of 2^-6
    return v;
}

TEST(VamanaBound, NeverBelowTheSimilarity) {
    std::mt19937 rng(29);
    std::size_t tight = 0, ordinary = 0;
    for (const int levels : {BOUND_LEVELS, BOUND_WIDE_LEVELS}) {
        for (std::size_t dim : {1u, 2u, 7u, 64u, 128u, 301u}) {
            for (int trial = 0; trial < 400; ++trial) {
                const int kind_a = trial % 7, kind_b = (trial / 7) % 7;
                const Vec a = draw(rng, dim, kind_a, levels), b = draw(rng, dim, kind_b, levels);
                const Quantized qa = quantized(a, levels), qb = quantized(b, levels);
                const float u = upper_bound(qa.terms, rounding_factor(qa.terms, dim), qb.terms, int_dot(qa.q, qb.q));
                const float s = dot_prefix(a, b);
                SCOPED_TRACE(testing::Message() << "levels " << levels << " dim " << dim << " kinds " << kind_a << " "
                                                << kind_b);
                if (std::isnan(s)) {
                    // A NaN similarity must never be skipped.
                    EXPECT_TRUE(std::isnan(u) || u == INFINITY) << u;
                } else {
                    EXPECT_FALSE(u < s) << u << " < " << s;
                }
                if (kind_a == 0 && kind_b == 0 && dim >= 64) {
                    ++ordinary;
                    // Ordinary vectors get a bound close enough to skip by.
                    const float norms = std::sqrt(dot_prefix(a, a)) * std::sqrt(dot_prefix(b, b));
                    // (A few hundredths of the norms at 63 levels: pairs that
                    // far below a list's floor are skipped.)
                    if (u - s < 0.05f * norms) ++tight;
                }
            }
        }
    }
    EXPECT_EQ(tight, ordinary);
}

// Bytes that end where an unreadable page begins, so that a kernel reading
// past them faults (the sanitizers do not see the tile loads).
template <class T>
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t n) : n_(n) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        len_ = (n * sizeof(T) + page - 1) / page * page + page;
        base_ = static_cast<std::byte*>(::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(static_cast<void*>(base_), MAP_FAILED);
        EXPECT_EQ(::mprotect(base_ + len_ - page, page, PROT_NONE), 0);
        data_ = reinterpret_cast<T*>(base_ + len_ - page - n * sizeof(T));
        std::fill(begin(), end(), T{});
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { ::munmap(base_, len_); }

    T* data() { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + n_; }

  private:
    std::size_t n_, len_;
    std::byte* base_;
    T* data_;
};

bool always() { return true; }
bool amx_runs() { return cpu_has_avx512_vnni() && cpu_has_amx_int8(); }

void expect_same_terms(const BoundTerms& t, const BoundTerms& want) {
    for (auto [x, y] : {std::pair{t.scale, want.scale}, {t.row_term, want.row_term}, {t.col_term, want.col_term},
                        {t.norm, want.norm}}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y));
    }
    EXPECT_EQ(t.q_sum, want.q_sum);
}

// `write` puts bytes and terms into fresh bytes (n of them, each 0x55 before,
// an unreadable page right after) and terms: every byte must come out as in
// `want` and the terms bit for bit as `want_terms`.
template <class Write>
void expect_written(std::size_t n, const std::vector<std::int8_t>& want, const BoundTerms* want_terms, Write write) {
    GuardedBytes<std::int8_t> out(n);
    std::fill(out.begin(), out.end(), std::int8_t{0x55});
    BoundTerms terms[F32_LANES];
    write(out.data(), terms);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
    for (std::size_t l = 0; l < F32_LANES; ++l) expect_same_terms(terms[l], want_terms[l]);
}

using BlockFn = void (*)(const float*, std::size_t, std::size_t, std::int8_t*, BoundTerms*, int, const float*);
struct BlockForm {
    const char* name;
    bool (*runs)();
    BlockFn fn;
};
const BlockForm kBlockForms[] = {{"scalar", &always, &quantize_block_for_bound_scalar},
                                 {"avx512", &cpu_has_avx512, &quantize_block_for_bound_avx512},
                                 {"chosen", &always, &quantize_block_for_bound}};

// Every form quantizes the eight vectors (dim values each), interleaved in
// one block, as quantize_for_bound_scalar quantizes each alone. The block
// ends where an unreadable page begins and the rows end where another
// does, so that a form reading or writing past them faults; bytes past the
// rows' values must come out zero.
void expect_block_forms_agree(const std::vector<Vec>& vectors, std::size_t dim, std::size_t padded, int levels,
                              const float* next) {
    GuardedBytes<float> block(dim * F32_LANES);
    std::vector<std::int8_t> want_q(F32_LANES * padded);
    BoundTerms want[F32_LANES];
    for (std::size_t l = 0; l < F32_LANES; ++l) {
        for (std::size_t j = 0; j < dim; ++j) block.data()[j * F32_LANES + l] = vectors[l][j];
        want[l] = quantize_for_bound_scalar(vectors[l].data(), dim, padded, want_q.data() + l * padded, levels);
    }
    for (const BlockForm& form : kBlockForms) {
        if (!form.runs()) continue;
        SCOPED_TRACE(form.name);
        expect_written(want_q.size(), want_q, want, [&](std::int8_t* q, BoundTerms* terms) {
            form.fn(block.data(), dim, padded, q, terms, levels, next);
        });
    }
}

// Eight vectors of mixed kinds (a lane all zeros or negative zeros now and
// then), at lengths around the eight values the sums take at once, the
// rows now and then a step of eight longer than they need be. Every other
// call names a next block to fetch.
TEST(VamanaBound, BlockQuantizationEqualsEachVectorAlone) {
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> kind_of(0, 9);
    for (const int levels : {BOUND_LEVELS, BOUND_WIDE_LEVELS}) {
        for (std::size_t dim : {1u, 2u, 3u, 5u, 8u, 9u, 12u, 16u, 23u, 30u, 64u, 127u, 128u, 131u}) {
            SCOPED_TRACE(testing::Message() << "levels " << levels << " dim " << dim);
            Vec previous(dim * F32_LANES, 1.0f);
            for (int trial = 0; trial < 60; ++trial) {
                std::vector<Vec> vectors;
                for (std::size_t l = 0; l < F32_LANES; ++l) {
                    const int kind = kind_of(rng);
                    vectors.push_back(kind < 8 ? draw(rng, dim, kind, levels) : Vec(dim, kind == 8 ? 0.0f : -0.0f));
                }
                const std::size_t padded =
                    (dim + BOUND_PAD - 1) / BOUND_PAD * BOUND_PAD + (trial % 3 == 0 ? BOUND_PAD : 0);
                expect_block_forms_agree(vectors, dim, padded, levels, trial % 2 == 0 ? nullptr : previous.data());
                for (std::size_t j = 0; j < dim; ++j) {
                    for (std::size_t l = 0; l < F32_LANES; ++l) previous[j * F32_LANES + l] = vectors[l][j];
                }
            }
        }
    }
}

// A block quantized straight into its place in a run of blocks of eight or
// of sixteen lanes, at every place a block of eight takes in a run of
// four, with rows as long as the values need or a step of eight longer:
// the run comes out as place_in_blocks leaves it from each vector's row of
// quantize_for_bound_scalar, every byte of the other vectors untouched, and
// the terms as there.
TEST(VamanaBound, BlockQuantizedIntoItsPlaceEqualsThePlacedRows) {
    using StepsFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, std::size_t, std::int8_t*,
                             BoundTerms*, int);
    struct Form {
        const char* name;
        bool (*runs)();
        StepsFn fn;
    };
    const Form forms[] = {
        {"avx512", &cpu_has_avx512,
         [](const float* block, std::size_t dim, std::size_t padded, std::size_t v, std::size_t lanes,
            std::int8_t* run, BoundTerms* terms, int levels) {
             // Vector v's first step, and the steps lanes x 4 bytes apart.
             std::int8_t* steps = run + v / lanes * padded * lanes + BOUND_STEP * (v % lanes);
             quantize_block_for_bound_steps_avx512(block, dim, padded, steps, BOUND_STEP * lanes, terms, levels);
         }},
        {"chosen", &always,
         [](const float* block, std::size_t dim, std::size_t padded, std::size_t v, std::size_t lanes,
            std::int8_t* run, BoundTerms* terms, int levels) {
             std::vector<std::int8_t> scratch(F32_LANES * padded, 0x33);
             quantize_into_blocks(block, dim, padded, v, lanes, run, scratch.data(), terms, levels);
         }},
    };
    constexpr std::size_t kRun = 4 * F32_LANES;
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> kind_of(0, 9);
    for (const int levels : {BOUND_LEVELS, BOUND_WIDE_LEVELS}) {
        for (std::size_t dim : {1u, 5u, 8u, 12u, 16u, 23u, 64u, 127u, 128u, 131u})
        for (const std::size_t extra : {std::size_t{0}, BOUND_PAD}) {
            const std::size_t padded = (dim + BOUND_PAD - 1) / BOUND_PAD * BOUND_PAD + extra;
            for (const std::size_t lanes : {F32_LANES, BOUND_WIDE_LANES}) {
                for (std::size_t v = 0; v < kRun; v += F32_LANES) {
                    SCOPED_TRACE(testing::Message() << "levels " << levels << " dim " << dim << " padded " << padded
                                                    << " lanes " << lanes << " vector " << v);
                    Vec block(dim * F32_LANES);
                    std::vector<std::int8_t> rows(F32_LANES * padded), want(kRun * padded, 0x55);
                    BoundTerms want_terms[F32_LANES];
                    for (std::size_t l = 0; l < F32_LANES; ++l) {
                        const int kind = kind_of(rng);
                        const Vec x = kind < 8 ? draw(rng, dim, kind, levels) : Vec(dim, kind == 8 ? 0.0f : -0.0f);
                        for (std::size_t j = 0; j < dim; ++j) block[j * F32_LANES + l] = x[j];
                        std::int8_t* row = rows.data() + l * padded;
                        want_terms[l] = quantize_for_bound_scalar(x.data(), dim, padded, row, levels);
                        place_in_blocks(row, padded, v + l, lanes, want.data());
                    }
                    for (const Form& form : forms) {
                        if (!form.runs()) continue;
                        SCOPED_TRACE(form.name);
                        expect_written(want.size(), want, want_terms, [&](std::int8_t* run, BoundTerms* terms) {
                            form.fn(block.data(), dim, padded, v, lanes, run, terms, levels);
                        });
                    }
                }
            }
        }
    }
}

// The column term of a vector of three values: the f32 `big`, then the
// rest of `sum` (at least big, below twice big) in two f32 pieces, none
// negative, so that the magnitudes add up to exactly `sum` in f64.
Vec three_pieces(float big, double sum) {
    const double rest = sum - double{big};
    float b = static_cast<float>(rest);
    if (double{b} > rest) b = std::nextafter(b, 0.0f);
    return {big, b, static_cast<float>(rest - double{b})};
}
float col_term_of(const Vec& v) {
    std::int8_t q[BOUND_PAD];
    return quantize_for_bound_scalar(v.data(), v.size(), BOUND_PAD, q, BOUND_LEVELS).col_term;
}

// A vector whose f64 sum of magnitudes lands on the last f64 value whose
// column term is still the lower of two f32 values, so that a sum that
// comes out even one step higher changes the term. Its first value is big
// and many later ones are exactly half an f64 step of it: added one at a
// time, in the order the sums are defined (value j to sum j % 8, the
// values past the last whole eight to sum 0, the eight sums in order),
// each is lost to rounding (ties to even); added to one another first, by
// sums taken in another order or values sent to another sum, they add up
// to whole steps and raise the sum.
Vec order_sensitive(std::mt19937& rng, std::size_t dim) {
    std::uniform_real_distribution<float> unit(1.0f, 1.5f);
    for (;;) {
        const float big = unit(rng);
        const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
        const auto value = [](std::uint64_t b) { return std::bit_cast<double>(b); };
        std::uint64_t lo = bits(big), hi = bits(double{big} * (1.0 + 0x1p-20));
        if (col_term_of(three_pieces(big, value(lo))) == col_term_of(three_pieces(big, value(hi)))) continue;
        const float at_lo = col_term_of(three_pieces(big, value(lo)));
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            (col_term_of(three_pieces(big, value(mid))) == at_lo ? lo : hi) = mid;
        }
        // An odd sum would take the first half step added after it up.
        if (lo % 2 != 0) continue;
        const Vec pieces = three_pieces(big, value(lo));
        const float half_step = static_cast<float>(std::ldexp(1.0, -53));  // big is in [1, 2)
        Vec v(dim, 0.0f);
        std::copy(pieces.begin(), pieces.end(), v.begin());
        for (std::size_t j = 3; j < dim; ++j) {
            if (j < F32_LANES || j % F32_LANES == 0 || j >= dim / F32_LANES * F32_LANES) v[j] = half_step;
        }
        return v;
    }
}

// Such a vector in each lane in turn, the others ordinary, at lengths with
// and without values past the last whole eight: every form keeps the
// order of the sums.
TEST(VamanaBound, BlockQuantizationAddsInTheSameOrder) {
    std::mt19937 rng(5);
    for (std::size_t dim : {10u, 16u, 23u, 64u, 127u, 131u}) {
        for (std::size_t lane = 0; lane < F32_LANES; ++lane) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " lane " << lane);
            std::vector<Vec> vectors;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                vectors.push_back(l == lane ? order_sensitive(rng, dim) : draw(rng, dim, 0, BOUND_WIDE_LEVELS));
            }
            expect_block_forms_agree(vectors, dim, (dim + BOUND_PAD - 1) / BOUND_PAD * BOUND_PAD, BOUND_WIDE_LEVELS,
                                     nullptr);
        }
    }
}

// Every form of the integer kernel, with the lanes of the blocks it reads;
// a form the CPU lacks is passed over.
struct DotForm {
    const char* name;
    bool (*runs)();
    std::size_t lanes;
    DotRowsFn fn;
};
const DotForm kDotForms[] = {
    {"scalar", &always, F32_LANES, &dot_u8i8_rows_blocks_scalar},
    {"avx2", &cpu_has_avx2, F32_LANES, &dot_u8i8_rows_blocks_avx2},
    {"wide scalar", &always, BOUND_WIDE_LANES, &dot_u8i8_rows_wide_blocks_scalar},
    {"wide vnni", &cpu_has_avx512_vnni, BOUND_WIDE_LANES, &dot_u8i8_rows_wide_blocks_vnni},
    {"wide amx", &amx_runs, BOUND_WIDE_LANES, &dot_u8i8_rows_wide_blocks_amx},
    {"chosen", &always, bound_block_lanes(), &dot_u8i8_rows_blocks},
};

// Shapes the integer kernels are run at: every length, row count and block
// count of a grid together.
struct ShapeGrid {
    std::vector<std::size_t> padded, n_rows, n_blocks;
};
const ShapeGrid kShapeGrids[] = {
    // Around the register tiles of rows and of blocks (odd counts of blocks
    // end in half a wide block).
    {{BOUND_PAD, 3 * BOUND_PAD, 128, 304}, {1, 4, 5, 6, 7, 9, 13}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}},
    // Around the tiles of 16 rows, two wide blocks and steps of 64 values,
    // with lengths short of a step or past whole steps by a part of one.
    {{BOUND_PAD, 56, 64, 72, 128, 136, 200}, {1, 15, 16, 17, 33, 67}, {1, 2, 3, 7, 16}},
};

// Rows of unsigned bytes up to 127 against vectors of signed bytes within
// the levels, at the extremes too (where 16-bit partial sums come closest
// to overflowing), at the shapes of the grids. Each row's least product is
// not finite, subnormal, or drawn at some lane's product or one step above
// it, so that a product off by its last bit in any form changes a reach
// bit; the vectors' scales are zero, subnormal, not finite or ordinary. The
// wide forms also take the finer levels, with rows up to 255.
TEST(VamanaBound, IntegerKernelEqualsThePlainLoopInEveryForm) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pick(0, 5), pick_scale(0, 15);
    std::uniform_real_distribution<float> scale_of(0.0f, 1e-3f);
    const float subnormal = std::numeric_limits<float>::denorm_min() * 3;
    for (const ShapeGrid& grid : kShapeGrids)
    for (const int levels : {BOUND_LEVELS, BOUND_WIDE_LEVELS}) {
        const int top = 2 * levels + 1;  // the largest row value
        std::uniform_int_distribution<int> level(-levels, levels), row_value(0, top);
        for (std::size_t padded : grid.padded) {
            for (std::size_t n_rows : grid.n_rows) {
                for (std::size_t n_blocks : grid.n_blocks) {
                    for (int extreme = 0; extreme < 4; ++extreme) {
                        GuardedBytes<std::uint8_t> rows(n_rows * padded);
                        const std::size_t n_vectors = n_blocks * F32_LANES;
                        std::vector<std::int8_t> vectors(n_vectors * padded);
                        for (auto& x : rows) {
                            const int v = extreme == 0 ? row_value(rng) : extreme == 3 && pick(rng) < 2 ? 0 : top;
                            x = static_cast<std::uint8_t>(v);
                        }
                        for (auto& x : vectors) {
                            const int v = extreme == 1   ? levels
                                          : extreme == 2 ? (pick(rng) == 0 ? levels : -levels)
                                          : extreme == 3 ? -levels
                                                         : level(rng);
                            x = static_cast<std::int8_t>(v);
                        }
                        std::vector<std::int32_t> want(n_rows * n_vectors), excess(n_vectors);
                        Vec scale(n_vectors), least(n_rows);
                        for (std::size_t v = 0; v < n_vectors; ++v) {
                            std::int32_t sum = 0;
                            for (std::size_t k = 0; k < padded; ++k) sum += vectors[v * padded + k];
                            excess[v] = bound_row_offset(levels) * sum;
                            const int p = pick_scale(rng);
                            scale[v] = p == 0 ? 0.0f : p == 1 ? subnormal : p == 2 ? NAN : p == 3 ? INFINITY
                                                                                              : scale_of(rng);
                        }
                        const auto product = [&](std::size_t r, std::size_t v) {
                            return static_cast<float>(want[r * n_vectors + v] - excess[v]) * scale[v];
                        };
                        std::vector<std::uint8_t> want_reach(n_rows * n_blocks, 0);
                        for (std::size_t r = 0; r < n_rows; ++r) {
                            for (std::size_t v = 0; v < n_vectors; ++v) {
                                std::int32_t s = 0;
                                for (std::size_t k = 0; k < padded; ++k)
                                    s += std::int32_t{rows.data()[r * padded + k]} * vectors[v * padded + k];
                                want[r * n_vectors + v] = s;
                            }
                            const float at =
                                product(r, std::uniform_int_distribution<std::size_t>(0, n_vectors - 1)(rng));
                            const int p = pick(rng);
                            least[r] = p == 0 ? -INFINITY : p == 1 ? INFINITY : p == 2 ? NAN : p == 3 ? at
                                       : p == 4 ? std::nextafter(at, INFINITY) : (at < 0 ? -subnormal : subnormal);
                            for (std::size_t v = 0; v < n_vectors; ++v) {
                                if (product(r, v) >= least[r])
                                    want_reach[r * n_blocks + v / F32_LANES] |= 1u << (v % F32_LANES);
                            }
                        }
                        const ReachTest test{excess.data(), scale.data(), least.data()};
                        for (const DotForm& form : kDotForms) {
                            if (!form.runs() || (levels != BOUND_LEVELS && form.lanes != BOUND_WIDE_LANES)) continue;
                            SCOPED_TRACE(testing::Message() << form.name << " levels " << levels << " padded " << padded
                                                            << " rows " << n_rows
                                                            << " blocks " << n_blocks << " extreme " << extreme);
                            // Whole blocks of the form's lanes, lanes past the vectors zero.
                            const std::size_t whole = (n_vectors + form.lanes - 1) / form.lanes * form.lanes;
                            GuardedBytes<std::int8_t> blocks(whole * padded);
                            for (std::size_t v = 0; v < n_vectors; ++v)
                                place_in_blocks(vectors.data() + v * padded, padded, v, form.lanes, blocks.data());
                            // One sum and one byte past the last row's, which no form may write.
                            std::vector<std::int32_t> got(want.size() + 1, -1);
                            std::vector<std::uint8_t> reach(want_reach.size() + 1, 0xA5);
                            form.fn(rows.data(), n_rows, padded, blocks.data(), n_blocks, test, got.data(),
                                    reach.data());
                            EXPECT_EQ(got.back(), -1);
                            EXPECT_EQ(reach.back(), 0xA5);
                            got.pop_back();
                            reach.pop_back();
                            EXPECT_EQ(reach, want_reach);
                            // Only the sums whose pairs reach are promised.
                            for (std::size_t r = 0; r < n_rows; ++r) {
                                for (std::size_t v = 0; v < n_vectors; ++v) {
                                    if ((want_reach[r * n_blocks + v / F32_LANES] >> (v % F32_LANES) & 1) == 0) continue;
                                    ASSERT_EQ(got[r * n_vectors + v], want[r * n_vectors + v]) << "row " << r << " vector " << v;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// A product below the threshold never brings the bound of any column
// within the largest terms up to the floor, for rows and columns of every
// kind and floors at the bound of a drawn dot, one step off it, or not
// finite. For ordinary vectors the threshold is also within a hair of the
// product at which the bound reaches the floor, so that it rules out nearly
// every pair.
TEST(VamanaBound, NoProductBelowTheThresholdReachesTheFloor) {
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> pick(0, 9);
    std::size_t tight = 0, ordinary = 0;
    for (const int levels : {BOUND_LEVELS, BOUND_WIDE_LEVELS}) {
        for (std::size_t dim : {3u, 64u, 128u}) {
            for (int trial = 0; trial < 300; ++trial) {
                const int kind_a = trial % 7, kind_x = (trial / 7) % 7;
                const Quantized a = quantized(draw(rng, dim, kind_a, levels), levels);
                const float factor = rounding_factor(a.terms, dim);
                std::vector<Quantized> cols;
                BoundTerms col_max;
                for (int c = 0; c < 6; ++c) {
                    cols.push_back(quantized(draw(rng, dim, c % 2 == 0 ? kind_x : 0, levels), levels));
                    const BoundTerms& t = cols.back().terms;
                    col_max.scale = std::max(col_max.scale, t.scale);
                    col_max.col_term = std::max(col_max.col_term, t.col_term);
                    col_max.norm = std::max(col_max.norm, t.norm);
                }
                // A dot within the range of quantized dots at this length.
                const auto span = static_cast<std::int32_t>(levels * levels * static_cast<int>(dim));
                const std::int32_t d0 = std::uniform_int_distribution<std::int32_t>(-span / 4, span / 2)(rng);
                const float at_d0 = upper_bound(a.terms, factor, col_max, d0);
                const int p = pick(rng);
                const float floor = p < 5   ? at_d0
                                    : p < 7 ? std::nextafter(at_d0, INFINITY)
                                    : p == 7 ? NAN
                                    : p == 8 ? -INFINITY
                                             : INFINITY;
                const float least = bound_threshold(a.terms, factor, col_max, floor);
                SCOPED_TRACE(testing::Message() << "levels " << levels << " dim " << dim << " kinds " << kind_a << " "
                                                << kind_x << " floor "
                                                << floor << " least " << least);
                if (least == -INFINITY) continue;
                for (const Quantized& x : cols) {
                    if (x.terms.scale == 0.0f) continue;
                    // The dots whose products come closest below the threshold.
                    const double edge = std::floor(double{least} / double{x.terms.scale});
                    for (double d : {edge + 1.0, edge, edge - 1.0, edge - 1000.0, -static_cast<double>(span)}) {
                        if (std::fabs(d) > span) continue;
                        const auto dot = static_cast<std::int32_t>(d);
                        if (!(static_cast<float>(dot) * x.terms.scale < least)) continue;
                        EXPECT_TRUE(upper_bound(a.terms, factor, x.terms, dot) < floor) << dot;
                    }
                }
                if (kind_a == 0 && kind_x == 0 && dim >= 64 && p < 7) {
                    ++ordinary;
                    const float above = least + std::fabs(least) * 1e-4f;
                    if (!(upper_bound_of_product(a.terms, factor, col_max, above) < floor)) ++tight;
                }
            }
        }
    }
    EXPECT_GT(ordinary, 0u);
    EXPECT_EQ(tight, ordinary);
}

}  // namespace
}  // namespace qmr::vamana
