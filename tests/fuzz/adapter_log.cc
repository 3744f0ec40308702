// The adapter log: open, load every owner's adapters, then append one and
// find it last among its owner's.
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_util.h"
#include "qmr/storage/synaptic_store.h"

using namespace qmr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    // The fuzzer's bytes become the store file itself, so open must cope with any content.
    fuzz::write_bytes(dir.file(SynapticStore::kFileName), data, size);

    auto store = SynapticStore::open(dir.path());
    if (!store) return 0;
    std::set<OwnerId> owners;
    // The set gives each owner one load, even when it owns many entries.
    for (const auto& e : store->entries()) owners.insert(e.owner);
    std::size_t loaded = 0;
    for (OwnerId owner : owners) {
        auto got = store->load_for_owner(owner);
        if (!got) continue;
        for (const SynapsisEntry& s : *got) {
            fuzz::check(s.owner == owner, "an owner's load holds only its adapters");
            fuzz::check(s.lora_a.size() == std::size_t{s.rank} * s.d_model && s.lora_b.size() == s.lora_a.size(),
                        "matrices hold rank x d_model values");
        }
        loaded += got->size();
    }
    // Loads may drop indexed entries but never yield more than entries() lists.
    fuzz::check(loaded <= store->entries().size(), "no more adapters load than are indexed");

    constexpr OwnerId kOwner = 0xABCDEF;
    const SynapsisEntry entry = SynapsisEntry::make(99, kOwner, {1, 2}, {3, 4}, 0x3C00, 1, 2, 5, 0.5f);
    // The owner's count before the append comes from the store, so the check holds whether or not
    // the input already has adapters for it.
    auto before = store->load_for_owner(kOwner);
    if (!before) return 0;
    if (!store->append(entry)) return 0;
    auto after = store->load_for_owner(kOwner);
    fuzz::check(after.has_value() && after->size() == before->size() + 1 && after->back() == entry,
                "the appended adapter loads last");
    auto reopened = SynapticStore::open(dir.path());
    // A fresh open from disk must index exactly what the live store lists after the append.
    fuzz::check(reopened.has_value() && reopened->entries() == store->entries(),
                "a reopen indexes what the appends left");
    return 0;
}
