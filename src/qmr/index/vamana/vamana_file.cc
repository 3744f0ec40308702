#include "qmr/index/vamana/vamana_file.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/bit_count.h"
#include "qmr/core/avx512_warnings.h"
#include "qmr/core/cpu_features.h"
#include "qmr/core/page_stock.h"
#include "qmr/core/stock_allocator.h"
#include "qmr/core/vector_room.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_record_ids.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/window_reader.h"

namespace qmr {

namespace {

// Writes the graph to `path` (created or truncated) and makes it durable.
// Records are encoded straight into a buffer of about a megabyte, written
// whenever the next record would not fit. The device starts on each piece
// as soon as it is written, while later ones are still being encoded, so
// that the final sync waits for little more than the last piece.
IoResult<void> write_graph(const VamanaIndex& index, const std::string& path) {
    auto f = io::File::open(path, io::OpenMode::CreateTruncate);
    if (!f) return io_fail(f.error());
    const VamanaNodes& nodes = index.nodes();
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // The buffer and the ids below take pages an open stock holds (a save
    // at an open follows the graph's update, which hands back many).
    StockVector<std::uint8_t> buf(kPiece);
    std::size_t at = 0;
    std::uint64_t written = 0;  // bytes of the file written so far
    const auto write_piece = [&]() -> IoResult<void> {
        if (auto r = f->write_all(buf.data(), at); !r) return r;
        f->start_writeback(written, at);
        written += at;
        at = 0;
        return {};
    };
    const auto put32 = [&](std::uint32_t v) { io::store_le(buf.data() + at, v), at += 4; };
    const auto put64 = [&](std::uint64_t v) { io::store_le(buf.data() + at, v), at += 8; };
    put32(VAMANA_MAGIC);
    put32(VAMANA_VERSION);
    put32(static_cast<std::uint32_t>(index.dim()));
    put32(static_cast<std::uint32_t>(index.max_degree()));
    put64(index.entry() ? nodes[*index.entry()].cell_id : VAMANA_NO_ENTRY);
    put64(nodes.size());
    // Every node's id in one array: neighbours are looked up at random, and
    // the array stays in cache where the nodes would not.
    StockVector<CellId> ids(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) ids[i] = nodes[i].cell_id;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::span<const std::uint32_t> neighbours = index.neighbours(i);
        const std::size_t record = VAMANA_RECORD_HEAD + 8 * neighbours.size();
        if (buf.size() - at < record) {
            if (auto r = write_piece(); !r) return r;
            if (buf.size() < record) buf.resize(record);
        }
        put64(nodes[i].cell_id);
        put32(static_cast<std::uint32_t>(neighbours.size()));
        vamana::put_record_ids(ids.data(), neighbours.data(), neighbours.size(), buf.data() + at);
        at += 8 * neighbours.size();
    }
    if (auto r = write_piece(); !r) return r;
    if (auto r = f->data_sync(); !r) return r;
    f->close();
    return {};
}

}  // namespace

// The graph is written beside its file and renamed over it once durable. A
// save cut short (a full disk, a crash) thus leaves the previous file or
// none, never a torn one: a torn file fails every later load, and with it
// every open of the engine directory.
IoResult<void> VamanaIndex::save(const std::string& dir) const {
    const std::string path = io::join_path(dir, VAMANA_FILE_NAME);
    const std::string temp = io::join_path(dir, VAMANA_TEMP_FILE_NAME);
    IoResult<void> done = write_graph(*this, temp);
    if (done) done = io::rename_path(temp, path);
    if (!done) (void)io::remove_file(temp);  // best effort; a later save truncates it anyway
    return done;
}

namespace {

// Bytes of the file a load reads at a time: its records are passed over
// twice through a window this large (read again for the second pass), where
// holding the whole file would take as many fresh pages as it has bytes.
constexpr std::size_t kLoadWindow = 256 * 1024;

// Reads little-endian values front to back through a WindowReader.
class ByteCursor {
public:
    ByteCursor(WindowReader& in, std::uint64_t size, std::uint64_t at = 0) : in_(in), size_(size), at_(at) {}

    std::uint64_t remaining() const { return size_ - at_; }
    std::uint64_t offset() const { return at_; }

    // The next value; "failed to fill whole buffer" when the file ends first.
    template <class T>
    IoResult<T> get() {
        auto p = bytes(sizeof(T));
        if (!p) return io_fail(p.error());
        return io::get_le<T>(*p);
    }
    // The next n bytes, valid until the next call; "failed to fill whole
    // buffer" when the file ends first.
    IoResult<const std::uint8_t*> bytes(std::size_t n) {
        if (n > remaining()) return io_fail(IoError::unexpected_eof());
        auto p = in_.at(at_, n);
        if (p) at_ += n;
        return p;
    }
    // Moves past the next n bytes (within the file), which it leaves unread.
    IoResult<void> skip(std::size_t n) {
        if (n > remaining()) return io_fail(IoError::unexpected_eof());
        at_ += n;
        return {};
    }

private:
    WindowReader& in_;
    std::uint64_t size_;
    std::uint64_t at_;
};

QMR_AVX512_WARNINGS_OFF

// The node of each id, for nodes whose ids ascend: a node's index is the
// number of node ids below its own, counted in a bitmap of the ids with the
// count before each word beside it. Some bytes per node, where a lookup in
// the id map would reach into an array as long as the largest id, out of
// cache for every neighbour read.
class AscendingRank {
public:
    // Nothing when the ids spread too far for a bitmap of a few words per
    // node.
    static std::optional<AscendingRank> of(const VamanaNodes& nodes) {
        const CellId last = nodes.back().cell_id;
        if (last / 64 >= 4 * nodes.size()) return std::nullopt;
        AscendingRank rank;
        rank.words_.resize(static_cast<std::size_t>(last / 64) + 1);
        for (const VamanaNode& node : nodes) rank.words_[node.cell_id / 64].bits |= std::uint64_t{1} << (node.cell_id % 64);
        std::uint32_t count = 0;
        for (Word& w : rank.words_) {
            w.before = count;
            count += static_cast<std::uint32_t>(ones_plain(w.bits));
        }
        return rank;
    }

    // Writes the node of each of the n ids (little-endian u64s at `ids`, as
    // the file holds them) to out, in order, leaving out ids that name no
    // node; gives how many it wrote. kPopcnt counts bits with the popcnt
    // instruction (only in code built for it).
    template <bool kPopcnt>
    [[gnu::always_inline]] std::size_t nodes_of(const std::uint8_t* ids, std::size_t n, std::uint32_t* out) const {
        std::size_t written = 0;
        for (std::size_t p = 0; p < n; ++p) {
            const CellId id = io::get_le<CellId>(ids + p * sizeof(CellId));
            if (id / 64 >= words_.size()) continue;
            const Word& w = words_[id / 64];
            const std::uint64_t bit = std::uint64_t{1} << (id % 64);
            if ((w.bits & bit) == 0) continue;
            const std::uint64_t below = w.bits & (bit - 1);
            out[written++] = w.before + static_cast<std::uint32_t>(kPopcnt ? ones_popcnt(below) : ones_plain(below));
        }
        return written;
    }

    // nodes_of eight ids at a time: each id's word and count gathered, the
    // bits below it counted in the vector, and the ranks of the ids found
    // packed into out. The ids past the last eight as nodes_of<true>.
    __attribute__((target("avx512f,avx512vl,avx512vpopcntdq,popcnt"))) std::size_t nodes_of_avx512(
        const std::uint8_t* ids, std::size_t n, std::uint32_t* out) const {
        static_assert(sizeof(Word) == 16 && offsetof(Word, bits) == 0 && offsetof(Word, before) == 8);
        static_assert(std::endian::native == std::endian::little, "ids are read as the file holds them");
        const char* base = reinterpret_cast<const char*>(words_.data());
        const __m512i words = _mm512_set1_epi64(static_cast<long long>(words_.size()));
        const __m512i one = _mm512_set1_epi64(1);
        std::size_t written = 0;
        std::size_t p = 0;
        for (; p + 8 <= n; p += 8) {
            const __m512i id = _mm512_loadu_si512(ids + p * sizeof(CellId));
            const __m512i word = _mm512_srli_epi64(id, 6);
            // Below 2^58 words, so the byte offset fits: only lanes within
            // the bitmap are read.
            const __mmask8 within = _mm512_cmplt_epu64_mask(word, words);
            const __m512i at = _mm512_slli_epi64(word, 4);
            const __m512i bits = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), within, at, base, 1);
            const __m256i before = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), within,
                                                               _mm512_add_epi64(at, _mm512_set1_epi64(8)), base, 1);
            const __m512i bit = _mm512_sllv_epi64(one, _mm512_and_si512(id, _mm512_set1_epi64(63)));
            const __mmask8 found = _mm512_mask_test_epi64_mask(within, bits, bit);
            const __m512i below = _mm512_popcnt_epi64(_mm512_and_si512(bits, _mm512_sub_epi64(bit, one)));
            const __m256i rank = _mm256_add_epi32(before, _mm512_cvtepi64_epi32(below));
            _mm256_mask_compressstoreu_epi32(out + written, found, rank);
            written += static_cast<std::size_t>(__builtin_popcount(found));
        }
        return written + nodes_of<true>(ids + p * sizeof(CellId), n - p, out + written);
    }

private:
    struct Word {
        std::uint64_t bits = 0;
        std::uint32_t before = 0;  // ids in the words before this one
    };
    std::vector<Word> words_;
};

std::size_t nodes_of_plain(const AscendingRank& rank, const std::uint8_t* ids, std::size_t n, std::uint32_t* out) {
    return rank.nodes_of<false>(ids, n, out);
}

__attribute__((target("popcnt"))) std::size_t nodes_of_popcnt(const AscendingRank& rank, const std::uint8_t* ids,
                                                                std::size_t n, std::uint32_t* out) {
    return rank.nodes_of<true>(ids, n, out);
}

__attribute__((target("avx512f,avx512vl,avx512vpopcntdq,popcnt"))) std::size_t nodes_of_avx512(
    const AscendingRank& rank, const std::uint8_t* ids, std::size_t n, std::uint32_t* out) {
    return rank.nodes_of_avx512(ids, n, out);
}

QMR_AVX512_WARNINGS_ON

using NodesOf = std::size_t (*)(const AscendingRank&, const std::uint8_t*, std::size_t, std::uint32_t*);

// The widest form of nodes_of the processor runs, chosen once.
NodesOf pick_nodes_of() {
    static const NodesOf pick = [] {
        if (cpu_has_avx512_popcount() && cpu_has_popcnt()) return &nodes_of_avx512;
        return cpu_has_popcnt() ? &nodes_of_popcnt : &nodes_of_plain;
    }();
    return pick;
}

}  // namespace

IoResult<std::optional<VamanaIndex>> VamanaIndex::load(const std::string& dir, const VamanaVectors& vectors) {
    const std::string path = io::join_path(dir, VAMANA_FILE_NAME);
    if (!io::file_size(path)) return std::optional<VamanaIndex>{};  // no file: nothing saved
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    auto size = f->size();
    if (!size) return io_fail(size.error());
    // The header, then the records it declares; anything after them is
    // ignored.
    WindowReader window(*f, *size, kLoadWindow);
    ByteCursor in(window, *size);

    auto magic = in.get<std::uint32_t>();
    if (!magic) return io_fail(magic.error());
    if (*magic != VAMANA_MAGIC) return io_fail(IoError::invalid_data("bad vamana magic"));
    auto version = in.get<std::uint32_t>();
    if (!version) return io_fail(version.error());
    if (*version != VAMANA_VERSION) return io_fail(IoError::invalid_data("unsupported vamana version"));
    auto dim = in.get<std::uint32_t>();
    if (!dim) return io_fail(dim.error());
    auto max_degree = in.get<std::uint32_t>();
    if (!max_degree) return io_fail(max_degree.error());
    auto entry_id = in.get<std::uint64_t>();
    if (!entry_id) return io_fail(entry_id.error());
    auto count = in.get<std::uint64_t>();
    if (!count) return io_fail(count.error());
    const std::uint64_t records = in.offset();

    // First the nodes: every record is checked to lie whole within the file
    // and its neighbour ids are passed over, counted.
    VamanaIndex index(*dim, *max_degree);
    std::size_t neighbour_count = 0;
    std::size_t longest = 0;
    bool ascending = true;  // node ids ascending, so none repeats
    // Room is reserved for no more records than the file could hold.
    const std::uint64_t room = in.remaining() / VAMANA_RECORD_HEAD;
    index.reserve_nodes(with_growth(static_cast<std::size_t>(std::min<std::uint64_t>(*count, room))));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto head = in.bytes(VAMANA_RECORD_HEAD);
        if (!head) return io_fail(head.error());
        const CellId id = io::get_le<CellId>(*head);
        const std::uint32_t degree = io::get_le<std::uint32_t>(*head + sizeof(CellId));
        if (in.remaining() / 8 < degree) return io_fail(IoError::unexpected_eof());
        if (auto r = in.skip(std::size_t{8} * degree); !r) return io_fail(r.error());
        neighbour_count += degree;
        longest = std::max<std::size_t>(longest, degree);
        ascending = ascending && (i == 0 || index.nodes_.back().cell_id < id);
        if (index.nodes_.size() == vamana::MAX_NODES) return io_fail(IoError::invalid_data("too many vamana nodes"));
        VamanaNode node;
        node.cell_id = id;
        if (auto v = vectors.empty() ? vectors.end() : vectors.find(id); v != vectors.end()) {
            // Held apart until every node turns out to hold one of dim.
            node.apart = true;
            index.apart_.emplace(index.nodes_.size(), v->second);
        } else {
            node.zeros = *dim;  // stands for dim zeros without holding them
        }
        index.nodes_.push_back(node);
        index.links_.add_node();
    }
    // The node of every id, the array of ids sized once where they ascend
    // (and within the spread the map keeps in its array). A repeated id: the
    // later node.
    if (ascending) index.reserve_ids(index.nodes_.size(), [&](std::size_t i) { return index.nodes_[i].cell_id; });
    for (std::size_t i = 0; i < index.nodes_.size(); ++i)
        index.id_to_node_.insert_or_assign(index.nodes_[i].cell_id, static_cast<std::uint32_t>(i));
    index.settle_keys();
    // Rows of twice the mean list length at most, so that the table follows
    // the bytes read; longer lists are kept on their own.
    const std::size_t n = index.nodes_.size();
    index.links_.relayout(n == 0 ? 0 : std::min(longest, (2 * neighbour_count + n - 1) / n));
    const std::size_t stride = index.links_.stride();

    // Then the lists, the records read once more (each known to lie whole
    // within the file), each neighbour id turned into its node straight from
    // the file's bytes.
    std::optional<AscendingRank> rank;
    if (ascending && n != 0) rank = AscendingRank::of(index.nodes_);
    const NodesOf nodes_of = pick_nodes_of();
    std::vector<std::uint32_t> list;
    ByteCursor again(window, *size, records);
    for (std::size_t i = 0; i < n; ++i) {
        auto head = again.bytes(VAMANA_RECORD_HEAD);
        if (!head) return io_fail(head.error());
        const std::size_t degree = io::get_le<std::uint32_t>(*head + sizeof(CellId));
        auto read = again.bytes(8 * degree);
        if (!read) return io_fail(read.error());
        const std::uint8_t* ids = *read;
        // A list that fits its row is written there; ids that name no node
        // in the file are dropped.
        const bool in_row = degree <= stride;
        if (!in_row) list.resize(degree);
        std::uint32_t* out = in_row ? index.links_.row(i) : list.data();
        std::size_t kept = 0;
        if (rank) {
            kept = nodes_of(*rank, ids, degree, out);
        } else {
            for (std::size_t p = 0; p < degree; ++p) {
                if (const std::optional<std::size_t> node = index.node_of(io::get_le<CellId>(ids + 8 * p)))
                    out[kept++] = static_cast<std::uint32_t>(*node);
            }
        }
        if (in_row) {
            index.links_.set_count(i, kept);
        } else {
            index.links_.assign(i, std::span<const std::uint32_t>(list.data(), kept));
        }
    }
    if (*entry_id != VAMANA_NO_ENTRY) index.entry_ = index.node_of(*entry_id);
    return std::optional<VamanaIndex>(std::move(index));
}

}  // namespace qmr
