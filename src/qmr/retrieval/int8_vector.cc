#include "qmr/retrieval/int8_vector.h"

#include "qmr/retrieval/int8_round.h"

namespace qmr {

Int8Vector quantize_int8_vector(std::span<const float> values) {
    Int8Vector out;
    const float absmax = abs_max(values.data(), values.size(), 0.0f);
    out.scale = absmax == 0.0f ? 1.0f : absmax / 127.0f;
    const float recip = 1.0f / out.scale;
    out.codes.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.codes[i] = round_to_i8_code(values[i] * recip);
    return out;
}

}  // namespace qmr
