// scheduled_actions.json: a text that loads must save to a text that loads
// back to the same schedule; the listing and due queries must hold up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "qmr/governance/schedule.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Text that does not parse is dropped; everything below starts from a parsed schedule.
    auto parsed = Schedule::parse(text, "scheduled_actions.json");
    if (!parsed) return 0;
    const std::string saved = parsed->serialize();
    auto back = Schedule::parse(saved, "scheduled_actions.json");
    fuzz::check(back.has_value(), "a saved schedule parses");
    // next_id is compared along with the entries, so the counter must survive a save.
    fuzz::check(back->entries() == parsed->entries() && back->next_id() == parsed->next_id(),
                "a saved schedule reads back unchanged");
    // Saving the reparsed schedule must give the same text byte for byte.
    fuzz::check(back->serialize() == saved, "saving is stable");

    const auto sorted = parsed->list_sorted();
    fuzz::check(sorted.size() == parsed->entries().size(), "the listing holds every entry");
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // Only operator< is used, so entries with equal fire times may come in any order.
        fuzz::check(!(sorted[i].fires_at < sorted[i - 1].fires_at), "the listing is sorted by fire time");
    }
    if (!sorted.empty()) {
        (void)parsed->due(sorted.front().fires_at);
        (void)parsed->due(WallInstant{INT64_MAX, 999999999});
    }

    fuzz::ScratchDir dir;
    fuzz::write_bytes(dir.file(Schedule::kFileName), data, size);
    auto loaded = Schedule::load(dir.path());
    // Loading a file that holds the same bytes must match parsing the text.
    fuzz::check(loaded.has_value() && loaded->entries() == parsed->entries(), "a file loads as its text parses");
    return 0;
}
