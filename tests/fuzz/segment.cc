// Segment files: scan, read every record whole and by parts through both
// readers (which must agree), check what a scan keeps for the pass after an
// open against the readers, also when a scan goes on from where an earlier
// one of a shorter file ended (a catch-up), then append and find the new
// record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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

// Keeps the keys of some records only, so kept and unkept ones mix.
bool keep_some(std::uint16_t layer, PackId pack_id) { return ((layer ^ pack_id) & 1) == 0; }

bool same_head(const CellHead& a, const CellHead& b) {
    return a.owner == b.owner && a.pack_id == b.pack_id && a.layer == b.layer && a.tier == b.tier &&
           std::memcmp(&a.importance, &b.importance, sizeof(float)) == 0;
}

// What `kept` holds of the records of `entries` (kept records [from, ...)
// being theirs) reads as `reader` reads them.
void check_kept(const ScanKept& kept, std::span<const SegmentEntry> entries, SegmentReader& reader) {
    fuzz::check(kept.size() == entries.size(), "a scan keeps every record it finds");
    std::vector<float> from_scan;
    std::vector<float> from_file;
    for (std::size_t i = 0; i < entries.size() && i < 64; ++i) {
        const SegmentEntry& e = entries[i];
        const std::optional<std::size_t> at = kept.find(e.offset);
        fuzz::check(at && *at == i, "a kept record is found at its offset");
        fuzz::check(!kept.find(e.offset + 1), "no kept record inside another");
        auto head = kept.head(i, e.cell_id);
        auto read = reader.read_head(e.offset);
        fuzz::check(head.has_value() == read.has_value(), "kept and read heads fail alike");
        if (!head) continue;
        fuzz::check(same_head(*head, *read), "kept heads are the read ones");
        if (!kept.has_key(i)) continue;
        kept.key(i, from_scan);
        fuzz::check(reader.read_key(e.offset, from_file).has_value(), "a kept key reads from the file");
        fuzz::check(same_bits(from_scan, from_file), "kept keys are the read ones");
    }
}

// The scan that keeps, of the whole file and in two steps: first of the
// file cut at `cut`, then of the whole file from where that scan ended.
void check_scans_that_keep(const std::string& path, const std::uint8_t* data, std::size_t size,
                           const SegmentScan& plain) {
    auto seg = Segment::open_file(path, 1);
    if (!seg) return;
    auto whole = seg->scan_from(SEGMENT_HEADER_SIZE, keep_some);
    fuzz::check(whole.has_value(), "a scan that keeps reads what a plain scan reads");
    fuzz::check(std::ranges::equal(whole->entries, plain.entries) && whole->valid_end == plain.valid_end,
                "keeping changes nothing a scan finds");
    auto reader = SegmentReader::open(*seg);
    if (!reader) return;
    check_kept(whole->kept, whole->entries, *reader);

    const std::size_t cut = size == 0 ? 0 : static_cast<std::size_t>(data[size - 1]) * size / 256;
    fuzz::write_bytes(path, data, cut);
    auto shorter = Segment::open_file(path, 1);
    if (!shorter) return;
    auto first = shorter->scan_from(SEGMENT_HEADER_SIZE, keep_some);
    fuzz::write_bytes(path, data, size);
    // A cut inside the header, or damage the cut exposes, leaves nothing to go
    // on from.
    if (!first || first->valid_end < SEGMENT_HEADER_SIZE) return;
    auto rest = shorter->scan_from(first->valid_end, keep_some);
    if (!rest) return;
    std::vector<SegmentEntry> entries(first->entries.begin(), first->entries.end());
    entries.insert(entries.end(), rest->entries.begin(), rest->entries.end());
    fuzz::check(std::ranges::equal(entries, plain.entries), "a scan gone on from an earlier end finds what one scan finds");
    first->kept.append(std::move(rest->kept));
    check_kept(first->kept, entries, *reader);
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
    check_scans_that_keep(path, data, size, *scan);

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
