// Helpers shared by the segment and block pool tests (and by engine tests
// that check what a write stores).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qmr/core/cell.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/block_pool.h"
#include "qmr/storage/quantization.h"
#include "qmr/storage/segment.h"
#include "test_util/file_bytes.h"

namespace qmr::test {

// A cell with every field set from its id, and keys/values of the given
// lengths whose values depend on the id.
inline Cell make_cell(CellId id, std::size_t key_len = 8, std::size_t value_len = 16, std::size_t extra_len = 0) {
    Cell c;
    c.cell_id = id;
    c.owner = 1000 + id;
    c.layer = static_cast<std::uint16_t>(id % 7);
    for (std::size_t i = 0; i < key_len; ++i) c.key.push_back(static_cast<float>(i % 13) - 6.0f + 0.01f * id);
    for (std::size_t i = 0; i < value_len; ++i) c.value.push_back(static_cast<float>(i % 5) * 0.5f - 1.0f);
    for (std::size_t i = 0; i < extra_len; ++i) c.extra.push_back(0.1f * static_cast<float>(i) + id);
    c.pack_id = id / 3;
    c.aux = id % 2 ? ~std::uint64_t{0} : 0;
    c.created_at_ns = 1'700'000'000'000'000'000ull + id;
    c.updated_at_ns = c.created_at_ns;
    c.importance = 5.0f + static_cast<float>(id % 90);
    c.tier = static_cast<Tier>(id % 3);
    return c;
}

// The cell as it reads back: keys and values through the 4-bit quantizer.
inline Cell stored(Cell c) {
    c.key = dequantize_q4(quantize_q4(c.key));
    c.value = dequantize_q4(quantize_q4(c.value));
    return c;
}

// The plain encoding of a record, field after field in layout order, with
// the quantizer written out value by value.
inline void put_q4_plain(Bytes& b, const std::vector<float>& v) {
    const std::size_t groups = q4_groups(v.size());
    std::vector<std::uint8_t> packed(groups * Q4_GROUP_BYTES, 0x88);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t begin = g * Q4_GROUP_SIZE, n = std::min(Q4_GROUP_SIZE, v.size() - begin);
        float absmax = 0.0f;
        for (std::size_t i = 0; i < n; ++i) absmax = std::fabs(v[begin + i]) > absmax ? std::fabs(v[begin + i]) : absmax;
        const float scale = absmax == 0.0f ? 1.0f : absmax / 7.0f;
        io::put_f32(b, scale);
        for (std::size_t i = 0; i < n; ++i) {
            const auto nibble = static_cast<std::uint8_t>(q4_code(v[begin + i], scale) + 8);
            std::uint8_t& byte = packed[g * Q4_GROUP_BYTES + i / 2];
            byte = i % 2 == 0 ? static_cast<std::uint8_t>((byte & 0xF0) | nibble)
                              : static_cast<std::uint8_t>((byte & 0x0F) | (nibble << 4));
        }
    }
    // Every scale of the vector comes first, then every nibble byte.
    io::put_bytes(b, packed.data(), packed.size());
}

inline Bytes plain_record(const Cell& c) {
    Bytes b;
    io::put_u32(b, static_cast<std::uint32_t>(record_payload_size(c.key.size(), c.value.size(), c.extra.size())));
    io::put_u64(b, c.cell_id);
    io::put_u64(b, c.owner);
    io::put_u16(b, c.layer);
    io::put_u32(b, static_cast<std::uint32_t>(c.key.size()));
    io::put_u32(b, static_cast<std::uint32_t>(c.value.size()));
    io::put_u32(b, static_cast<std::uint32_t>(c.extra.size()));
    io::put_u64(b, c.pack_id);
    io::put_u64(b, c.aux);
    io::put_u64(b, c.created_at_ns);
    io::put_u64(b, c.updated_at_ns);
    io::put_f32(b, c.importance);
    io::put_u32(b, c.reserved);
    io::put_u8(b, static_cast<std::uint8_t>(c.tier));
    for (const auto* v : {&c.key, &c.value}) {
        io::put_u32(b, static_cast<std::uint32_t>(q4_groups(v->size())));
        io::put_u32(b, static_cast<std::uint32_t>(q4_groups(v->size()) * Q4_GROUP_BYTES));
    }
    put_q4_plain(b, c.key);
    put_q4_plain(b, c.value);
    for (float x : c.extra) io::put_f32(b, x);
    return b;
}

// A segment file holding the plain encodings of `cells` in order.
inline Bytes plain_segment(const std::vector<Cell>& cells) {
    Bytes want = {'Q', 'M', 'R', 'S', 1, 0, 0, 0};
    for (const Cell& c : cells) {
        const Bytes r = plain_record(c);
        want.insert(want.end(), r.begin(), r.end());
    }
    return want;
}

inline void cut_file(const std::string& path, std::uint64_t length) { std::filesystem::resize_file(path, length); }

// The keys the kept-record tests have a scan keep: a rule on both fields.
inline bool keep_test_key(std::uint16_t layer, PackId pack_id) { return layer % 2 == 0 || pack_id == 0; }

inline std::vector<std::uint32_t> float_bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// Every indexed cell's fixed fields and key, read with what the pool's scans
// kept (`scanned`), are what plain reads of the files give, errors
// included (by their messages), floats by their bits. Records the scans
// found are kept, with their keys as keep_test_key selects.
inline void expect_kept_reads_as_files(const BlockPool& pool, const ScannedRecords& scanned) {
    CellReader plain(pool);
    CellReader kept(pool, &scanned);
    std::vector<float> key;
    for (const auto& [id, location] : pool.index()) {
        SCOPED_TRACE("cell " + std::to_string(id));
        auto want = plain.read_at(id, location, RecordParts::head_only());
        CellHead head;
        auto read = kept.read_head_at(id, location, head);
        ASSERT_EQ(want.has_value(), read.has_value()) << (want ? read.error().message() : want.error().message());
        if (!want) {
            EXPECT_EQ(read.error().message(), want.error().message());
        } else {
            EXPECT_EQ(head.owner, want->owner);
            EXPECT_EQ(head.pack_id, want->pack_id);
            EXPECT_EQ(head.layer, want->layer);
            EXPECT_EQ(head.tier, want->tier);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(head.importance), std::bit_cast<std::uint32_t>(want->importance));
            if (auto found = scanned.find(location)) {
                EXPECT_EQ(found->segment->has_key(found->index), keep_test_key(want->layer, want->pack_id));
            }
        }
        auto want_key = plain.read_at(id, location, RecordParts::key_only());
        key.assign(3, -1.0f);  // whatever an earlier key left
        auto got_key = kept.read_key_at(id, location, key);
        ASSERT_EQ(want_key.has_value(), got_key.has_value());
        if (!want_key) {
            EXPECT_EQ(got_key.error().message(), want_key.error().message());
        } else {
            EXPECT_EQ(float_bits(key), float_bits(want_key->key));
        }
    }
}

inline std::uint64_t length_of(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace qmr::test
