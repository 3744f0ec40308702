// The peer the scale benchmark compares against: packs in SQLite (WAL,
// synchronous=FULL; keys and layers in two tables so reading the keys never
// touches layer pages) with a flat FAISS inner-product index over the keys
// built at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace faiss {
struct IndexFlatIP;
}

namespace qmr::bench {

struct PeerPack {
    std::vector<float> key;
    std::vector<float> layers;  // all layers back to back
};

class PeerStore {
public:
    // Opens (creating when needed) the database and builds the flat index
    // from every stored key.
    explicit PeerStore(const std::string& path, std::size_t dim);
    ~PeerStore();
    PeerStore(const PeerStore&) = delete;
    PeerStore& operator=(const PeerStore&) = delete;

    // Stores the packs in one transaction (one durable commit).
    void write(const std::vector<PeerPack>& packs);
    // The k best packs' ids for the query with their layers loaded.
    std::size_t read_top(const std::vector<float>& query, std::size_t k);
    std::size_t size() const { return ids_.size(); }

private:
    void exec(const char* sql);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_key_ = nullptr;
    sqlite3_stmt* insert_layers_ = nullptr;
    sqlite3_stmt* select_layers_ = nullptr;
    std::unique_ptr<faiss::IndexFlatIP> index_;
    std::vector<std::int64_t> ids_;  // pack id of each index row
    std::int64_t next_id_ = 1;
};

}  // namespace qmr::bench
