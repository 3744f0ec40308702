/*
 * Sorts flat float keys into per-token, plain or malformed views, pools a view into one mean
 * vector, and builds encoded keys. shape decides the kind from the header values and the length
 * alone. decode wraps the key in a KeyView that borrows it without copying. pooled and to_vector
 * turn that view into one vector, and the two encoders put a 64-float header made by append_header
 * in front of the row data.
 */
#include "qmr/retrieval/key_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qmr {

namespace {

// round(v) with halves away from zero, saturating into u64; NaN and negative
// values give 0.
std::uint64_t round_to_u64(float v) {
    const float r = std::round(v);
    // Because the test is written as "not above zero", NaN falls through to 0 here along with zero
    // and negatives, and so yields a dimension that shape rejects.
    if (!(r > 0.0f)) return 0;  // NaN, zero and negatives
    // 2^64 is exactly representable; anything at or above it saturates.
    if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    // Here r lies strictly between 0 and 2^64, so the cast is defined.
    return static_cast<std::uint64_t>(r);
}

void append_header(std::vector<float>& out, std::size_t dim) {
    // assign replaces whatever the vector held, so the output starts with exactly 64 floats, all
    // zero except the three slots set below.
    out.assign(ENCODING_HEADER_SIZE, 0.0f);
    out[0] = ENCODING_SENTINEL;
    out[ENCODING_N_TOKENS_IDX] = 0.0f;
    // A float holds every integer width up to 2^24 exactly, so round_to_u64 in shape reads the
    // same width back.
    out[ENCODING_DIM_IDX] = static_cast<float>(dim);
}

}  // namespace

KeyView::Shape KeyView::shape(std::span<const float> head, std::size_t len) {
    // A NaN first element is not above the threshold, so it may start an
    // encoded key, but it does not make a malformed one (below).
    if (len >= ENCODING_HEADER_SIZE && !(head[0] > ENCODING_SENTINEL_THRESHOLD)) {
        // Example: a key of 448 floats whose slot 33 holds 128 has a body of 384 floats, and 384 %
        // 128 == 0, so it reads as PerToken with width 128. If slot 33 held 100 instead, 384 % 100
        // != 0 and the key falls through to the test below.
        const std::uint64_t dim = round_to_u64(head[ENCODING_DIM_IDX]);
        const std::size_t body = len - ENCODING_HEADER_SIZE;
        // dim != 0 avoids a modulo by zero, and dim <= body means a bare 64-float header with no
        // rows is never read as per-token.
        if (dim != 0 && dim <= body && body % dim == 0) return Shape{Kind::PerToken, static_cast<std::size_t>(dim)};
    }
    // This test also catches keys shorter than 64 floats whose first value is at or below the
    // threshold. A NaN first value fails it, so such a key reads as Plain.
    if (len >= 1 && head[0] <= ENCODING_SENTINEL_THRESHOLD) return Shape{Kind::Malformed, 0};
    return Shape{Kind::Plain, len};
}

KeyView KeyView::decode(std::span<const float> key) {
    const std::size_t len = key.size();
    // Only the header span is handed to shape, which matches its promise that values after the
    // header never decide the kind.
    const Shape s = shape(key.first(std::min(len, ENCODING_HEADER_SIZE)), len);
    switch (s.kind) {
        case Kind::PerToken:
            // The token count is body / width; in the 448-float example above that is 384 / 128 =
            // 3 tokens.
            return KeyView(Kind::PerToken, key.subspan(ENCODING_HEADER_SIZE), (len - ENCODING_HEADER_SIZE) / s.width,
                           s.width);
        case Kind::Malformed:
            return KeyView(Kind::Malformed, {}, 0, 0);
        case Kind::Plain:
            break;
    }
    return KeyView(Kind::Plain, key, 1, len);
}

std::span<const float> KeyView::pooled(std::vector<float>& scratch) const {
    switch (kind_) {
        case Kind::Malformed:
            return {};
        case Kind::Plain:
            return rows_;
        case Kind::PerToken:
            break;
    }
    // assign resizes scratch and clears it to zeros, so nothing left over from an earlier use of
    // scratch gets into the sums.
    scratch.assign(dim_, 0.0f);
    for (std::size_t t = 0; t < n_tokens_; ++t) {
        const float* r = rows_.data() + t * dim_;
        for (std::size_t j = 0; j < dim_; ++j) scratch[j] += r[j];
    }
    // A per-token view always has at least one token, because shape requires dim <= body, so this
    // reciprocal is finite.
    const float recip = 1.0f / static_cast<float>(n_tokens_);
    for (float& v : scratch) v *= recip;
    return scratch;
}

std::vector<float> KeyView::to_vector() const {
    std::vector<float> out;
    const std::span<const float> values = pooled(out);
    // For a plain key the span points at the key itself, so its values are copied into out. For a
    // per-token key they were already written into out. For a malformed key the range is empty
    // either way.
    if (values.data() != out.data()) out.assign(values.begin(), values.end());
    return out;
}

std::vector<float> pool_key(std::span<const float> key) { return KeyView::decode(key).to_vector(); }

std::vector<float> encode_token_matrix(std::span<const std::vector<float>> rows) {
    std::vector<float> out;
    // The empty list that results decodes as a plain key of length 0.
    if (rows.empty()) return out;
    // Adding up the full size first lets the one reserve call cover the header and every row.
    std::size_t total = ENCODING_HEADER_SIZE;
    for (const auto& r : rows) total += r.size();
    out.reserve(total);
    append_header(out, rows.front().size());
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The shape is not checked here. For example, 300 floats with dim 128 give a key that decode reads
// as Malformed, since 300 % 128 != 0 and the sentinel is in slot 0.
std::vector<float> encode_token_key(std::span<const float> data, std::size_t dim) {
    std::vector<float> out;
    out.reserve(ENCODING_HEADER_SIZE + data.size());
    append_header(out, dim);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace qmr
