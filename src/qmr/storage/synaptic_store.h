// Adapter weights: an append-only file of length-prefixed records with the
// matrices in half precision. Only an index (id, owner, offset) is kept in
// memory; weights are read back from the file on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/core/io_error.h"
#include "qmr/core/synaptic_bank.h"
#include "qmr/storage/log_file.h"

namespace qmr {

class SynapticStore {
public:
    SynapticStore(SynapticStore&&) noexcept = default;
    SynapticStore& operator=(SynapticStore&&) noexcept = default;
    // Makes a cut still owed (see finish_cut), so that the records of a
    // failed append are not read as acknowledged by the next open.
    ~SynapticStore() { (void)finish_cut(); }

    static constexpr const char* kFileName = "synaptic.qmr";

    struct IndexEntry {
        std::uint64_t id = 0;
        OwnerId owner = 0;
        std::uint64_t offset = 0;
        bool operator==(const IndexEntry&) const = default;
    };

    // Creates the directory and the file when missing and indexes the
    // records. The walk ends quietly at a torn tail; damage (torn_tail.h) or
    // a read failure fails the open.
    static IoResult<SynapticStore> open(const std::string& dir);

    // Writes one record with a data sync, then indexes it. Refuses ("record
    // too large") a record whose length does not fit a u32, and a record
    // whose matrices do not hold rank x d_model values each.
    IoResult<void> append(const SynapsisEntry& entry);

    // Every record of the owner, in file order; any read failure or damaged
    // record fails the whole load.
    IoResult<std::vector<SynapsisEntry>> load_for_owner(OwnerId owner) const;

    // Cuts off the record of a failed append that could not be undone at
    // once, before anything reads the file again (see io::finish_cut).
    IoResult<void> finish_cut() { return io::finish_cut(path_, end_); }

    const std::vector<IndexEntry>& entries() const { return entries_; }
    const std::string& path() const { return path_; }

private:
    explicit SynapticStore(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::vector<IndexEntry> entries_;
    // End of the last whole record; a torn tail after it is cut before the
    // next append.
    io::LogEnd end_;
};

}  // namespace qmr
