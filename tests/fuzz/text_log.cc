// The pack text log: open, then append a text and find it after a reload.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "qmr/storage/text_store.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    // The input becomes the text log, so open must handle arbitrary bytes.
    fuzz::write_bytes(dir.file(TextStore::kFileName), data, size);

    auto store = TextStore::open(dir.path());
    if (!store) return 0;
    const TextEntry entry{0xFEED, "appended"};
    // The batch is a one-element span over the local entry.
    if (!store->append_batch({&entry, 1})) return 0;
    auto again = TextStore::open(dir.path());
    fuzz::check(again.has_value(), "a log appended to opens again");
    // get gives a pointer, null when the pack has no text.
    const std::string* text = again->get(entry.pack_id);
    fuzz::check(text != nullptr && *text == entry.text, "the appended text is the pack's text");
    for (const auto& [id, t] : store->texts()) {
        // The appended id is skipped, since its new text may replace one the input held for it.
        if (id == entry.pack_id) continue;
        const std::string* kept = again->get(id);
        fuzz::check(kept != nullptr && *kept == t, "an append keeps every text read before it");
    }
    return 0;
}
