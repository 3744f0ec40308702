// Segment files: scan, read every record whole and by parts through both
// readers (which must agree), then append and find the new record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "qmr/storage/segment.h"

using namespace qmr;

namespace {

// Bit for bit: decoded values may be NaN.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void same_head(const Cell& a, const Cell& b) {
    fuzz::check(a.cell_id == b.cell_id && a.owner == b.owner && a.layer == b.layer && a.pack_id == b.pack_id &&
                    a.aux == b.aux && a.created_at_ns == b.created_at_ns && a.tier == b.tier,
                "both readers give the same fixed fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    const std::string path = dir.file(segment_file_name(1));
    fuzz::write_bytes(path, data, size);

    auto seg = Segment::open_file(path, 1);
    if (!seg) return 0;
    auto scan = seg->scan();
    if (!scan) return 0;
    fuzz::check(scan->valid_end <= scan->file_length, "valid end within the file");

    auto reader = SegmentReader::open(*seg);
    constexpr RecordParts kParts[] = {RecordParts::all(), RecordParts::head_only(), RecordParts::key_only(),
                                      RecordParts::value_only()};
    std::size_t n = 0;
    for (const SegmentEntry& e : scan->entries) {
        if (++n > 64) break;
        auto whole = seg->read_record(e.offset);
        if (whole) fuzz::check(whole->cell_id == e.cell_id, "a record reads back under its scanned id");
        if (!reader) continue;
        for (RecordParts parts : kParts) {
            auto part = reader->read(e.offset, parts);
            fuzz::check(part.has_value() == whole.has_value(), "both readers accept the same records");
            if (!part) continue;
            same_head(*whole, *part);
            fuzz::check(!parts.key || same_bits(part->key, whole->key), "keys agree");
            fuzz::check(!parts.value || same_bits(part->value, whole->value), "values agree");
            fuzz::check(!parts.extra || same_bits(part->extra, whole->extra), "extras agree");
        }
    }
    // Offsets that are no record boundary must fail or read, never crash.
    if (reader && scan->file_length > 0) {
        (void)seg->read_record(size % scan->file_length);
        (void)reader->read(size / 2, RecordParts::all());
    }

    Cell cell;
    cell.cell_id = 0xC0FFEE;
    cell.owner = 7;
    cell.key = {1.0f, -2.0f, 0.5f};
    cell.value = {0.25f};
    cell.extra = {3.0f};
    if (auto r = seg->repair_short_header(); !r) return 0;
    auto off = seg->append(cell);
    if (!off) return 0;
    auto back = seg->read_record(*off);
    fuzz::check(back.has_value() && back->cell_id == cell.cell_id, "an appended record reads back");
    auto again = seg->scan();
    fuzz::check(again.has_value(), "a segment appended to scans again");
    fuzz::check(!again->entries.empty() && again->entries.back().offset == *off,
                "the appended record is the last one a scan finds");
    return 0;
}
