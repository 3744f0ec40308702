/*
 * Keeps each pack as two SQLite rows sharing one id, one with the key and one with the layers, and
 * mirrors the keys in an in-memory flat inner-product index. The constructor loads every stored
 * key in id order, so index row r always belongs to ids_[r]. write inserts each pack into both
 * tables inside one transaction, then appends the same keys to the index and ids_ in the same
 * order. read_top searches the index, maps the returned rows back to ids and fetches each pack's
 * layer blob. Any SQLite failure prints the library's message and ends the process.
 */
#include "peer_store.h"

#include <faiss/IndexFlat.h>
#include <omp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmr::bench {

namespace {

using idx_t = faiss::Index::idx_t;

[[noreturn]] void die(sqlite3* db, const char* what) {
    // db may be null, in which case "?" is printed instead of the SQLite message.
    std::fprintf(stderr, "peer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    // A length of -1 makes SQLite read the SQL up to its terminating nul; on failure the SQL text
    // itself becomes the message.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(db, sql);
    return s;
}

}  // namespace

void PeerStore::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(db_, sql);
}

PeerStore::PeerStore(const std::string& path, std::size_t dim) {
    // Single-threaded like the engine, whose searches run on the caller's thread.
    omp_set_num_threads(1);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        die(db_, "open");
    exec("PRAGMA journal_mode=WAL");
    // With WAL and synchronous=FULL, each COMMIT syncs the log before returning.
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, key BLOB NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS layers(id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
    // The owner column is always written as 0.
    insert_key_ = prepare(db_, "INSERT INTO keys(id, owner, key) VALUES (?, 0, ?)");
    insert_layers_ = prepare(db_, "INSERT INTO layers(id, data) VALUES (?, ?)");
    select_layers_ = prepare(db_, "SELECT data FROM layers WHERE id = ?");

    index_ = std::make_unique<faiss::IndexFlatIP>(static_cast<idx_t>(dim));
    // Counting the rows first lets ids_ and the key buffer be reserved once, e.g. 1000 rows of dim
    // 128 reserve 128000 floats.
    sqlite3_stmt* count = prepare(db_, "SELECT count(*) FROM keys");
    std::size_t n = 0;
    if (sqlite3_step(count) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    ids_.reserve(n);
    std::vector<float> keys;
    keys.reserve(n * dim);
    // Ascending id order keeps ids_ sorted, so ids_.back() is the largest id and next_id_
    // continues after it, e.g. ids 1..1000 give 1001.
    sqlite3_stmt* all = prepare(db_, "SELECT id, key FROM keys ORDER BY id");
    while (sqlite3_step(all) == SQLITE_ROW) {
        ids_.push_back(sqlite3_column_int64(all, 0));
        const auto* blob = static_cast<const float*>(sqlite3_column_blob(all, 1));
        // Exactly dim floats are copied from each key blob.
        keys.insert(keys.end(), blob, blob + dim);
    }
    sqlite3_finalize(all);
    // One add call loads every key, so the index row numbers line up with the positions in ids_.
    index_->add(static_cast<idx_t>(ids_.size()), keys.data());
    if (!ids_.empty()) next_id_ = ids_.back() + 1;
}

PeerStore::~PeerStore() {
    sqlite3_finalize(insert_key_);
    sqlite3_finalize(insert_layers_);
    sqlite3_finalize(select_layers_);
    sqlite3_close(db_);
}

void PeerStore::write(const std::vector<PeerPack>& packs) {
    // BEGIN and COMMIT wrap the whole batch, so a batch of 64 packs costs one durable commit.
    exec("BEGIN");
    std::vector<float> keys;
    for (const PeerPack& p : packs) {
        const std::int64_t id = next_id_++;
        sqlite3_bind_int64(insert_key_, 1, id);
        // SQLITE_STATIC binds the pack's memory without copying it; the step that follows runs
        // while the pack is still alive.
        sqlite3_bind_blob(insert_key_, 2, p.key.data(), static_cast<int>(p.key.size() * sizeof(float)),
                          SQLITE_STATIC);
        if (sqlite3_step(insert_key_) != SQLITE_DONE) die(db_, "insert key");
        // The reset lets the same prepared statement be used for the next pack.
        sqlite3_reset(insert_key_);
        sqlite3_bind_int64(insert_layers_, 1, id);
        sqlite3_bind_blob(insert_layers_, 2, p.layers.data(), static_cast<int>(p.layers.size() * sizeof(float)),
                          SQLITE_STATIC);
        if (sqlite3_step(insert_layers_) != SQLITE_DONE) die(db_, "insert layers");
        sqlite3_reset(insert_layers_);
        keys.insert(keys.end(), p.key.begin(), p.key.end());
        ids_.push_back(id);
    }
    exec("COMMIT");
    // The index is extended only after COMMIT has succeeded, and in the same order as the ids_
    // pushes.
    index_->add(static_cast<idx_t>(packs.size()), keys.data());
}

std::size_t PeerStore::read_top(const std::vector<float>& query, std::size_t k) {
    std::vector<float> scores(k);
    std::vector<idx_t> rows(k);
    index_->search(1, query.data(), static_cast<idx_t>(k), scores.data(), rows.data());
    std::size_t loaded = 0;
    for (idx_t row : rows) {
        // FAISS reports -1 for slots it could not fill, such as when the index holds fewer than k
        // keys.
        if (row < 0) continue;
        sqlite3_bind_int64(select_layers_, 1, ids_[static_cast<std::size_t>(row)]);
        if (sqlite3_step(select_layers_) == SQLITE_ROW) {
            const auto* blob = static_cast<const float*>(sqlite3_column_blob(select_layers_, 0));
            const int bytes = sqlite3_column_bytes(select_layers_, 0);
            // The layers are copied out so the read is real work; a pack counts as loaded only
            // when its blob is non-empty.
            std::vector<float> layers(blob, blob + bytes / static_cast<int>(sizeof(float)));
            loaded += layers.empty() ? 0 : 1;
        }
        // The statement is reset on every path so the next row can rebind it.
        sqlite3_reset(select_layers_);
    }
    return loaded;
}

}  // namespace qmr::bench
