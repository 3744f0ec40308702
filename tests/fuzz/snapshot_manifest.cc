// manifest.json of a snapshot archive: a text that parses must write back to
// a text that parses to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "qmr/archive/snapshot_manifest.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = SnapshotManifest::parse(text);
    if (!parsed) return 0;
    const std::string written = parsed->to_json();
    auto back = SnapshotManifest::parse(written);
    fuzz::check(back.has_value(), "a written manifest parses");
    fuzz::check(*back == *parsed, "a written manifest reads back unchanged");
    fuzz::check(back->to_json() == written, "writing is stable");
    return 0;
}
