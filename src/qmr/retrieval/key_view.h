// Per-token keys: a flat float32 list that carries a whole token matrix.
//
// An encoded key is a 64-float header followed by the token rows, row after
// row. Header element 0 holds the sentinel, element 33 the number of floats
// per row; element 32 is named for the token count but is written as 0 and
// never read. Every consumer tells per-token, plain and malformed keys apart
// with KeyView::decode, so the rule lives in one place.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qmr {

inline constexpr std::size_t ENCODING_HEADER_SIZE = 64;
inline constexpr float ENCODING_SENTINEL = -1e9f;
inline constexpr std::size_t ENCODING_N_TOKENS_IDX = 32;
inline constexpr std::size_t ENCODING_DIM_IDX = 33;

// A first element at or below this marks a key as carrying the header. The
// gap to the sentinel survives the 4-bit storage quantizer, which reads the
// sentinel back as about -1e9 as well.
inline constexpr float ENCODING_SENTINEL_THRESHOLD = -1e8f;

// The decoded form of a key. It borrows the key: the key must outlive it.
class KeyView {
public:
    enum class Kind { PerToken, Plain, Malformed };

    // How a key reads: its kind and its row width (the token dimension of a
    // per-token key, the length of a plain one, 0 for a malformed one).
    struct Shape {
        Kind kind;
        std::size_t width;
    };

    // Never fails: every float list is exactly one of the three kinds.
    static KeyView decode(std::span<const float> key);
    // The shape decode gives a key of `len` floats that begins with `head`,
    // its first min(len, ENCODING_HEADER_SIZE) values: nothing past the
    // header decides it.
    static Shape shape(std::span<const float> head, std::size_t len);

    Kind kind() const { return kind_; }
    bool is_per_token() const { return kind_ == Kind::PerToken; }
    bool is_plain() const { return kind_ == Kind::Plain; }
    bool is_malformed() const { return kind_ == Kind::Malformed; }

    // The token rows, back to back. A plain key is one row made of the whole
    // key (an empty key is one row of length 0); a malformed key has none.
    std::span<const float> rows() const { return rows_; }
    std::size_t n_tokens() const { return n_tokens_; }
    std::size_t dim() const { return dim_; }
    std::span<const float> row(std::size_t i) const { return rows_.subspan(i * dim_, dim_); }

    // One vector for the key: the mean of the rows of a per-token key (f32
    // sums in row order, then a multiplication by the f32 reciprocal of the
    // row count), a copy of a plain key, an empty vector for a malformed key.
    std::vector<float> to_vector() const;
    // The values of to_vector() without a copy where none is needed: a plain
    // key's own values, else the pooled values written into `scratch` (a
    // malformed key's are empty). Valid while the key and `scratch` are.
    std::span<const float> pooled(std::vector<float>& scratch) const;

private:
    KeyView(Kind kind, std::span<const float> rows, std::size_t n_tokens, std::size_t dim)
        : kind_(kind), rows_(rows), n_tokens_(n_tokens), dim_(dim) {}

    Kind kind_;
    std::span<const float> rows_;
    std::size_t n_tokens_;
    std::size_t dim_;
};

// The pooled key of a float list: KeyView::decode(key).to_vector().
std::vector<float> pool_key(std::span<const float> key);

// An encoded key from a list of rows; dim is the first row's length. No rows
// give the empty list. Rows are appended whole: equal lengths are the
// caller's duty.
std::vector<float> encode_token_matrix(std::span<const std::vector<float>> rows);

// An encoded key from a flat row-major matrix of rows of `dim` floats. The
// caller checks the shape first.
std::vector<float> encode_token_key(std::span<const float> data, std::size_t dim);

}  // namespace qmr
