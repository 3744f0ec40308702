#include "qmr/index/vamana/vamana_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/page_stock.h"
#include "qmr/core/stock_allocator.h"
#include "qmr/core/vector_room.h"
#include "qmr/index/vamana/vamana_id_rank.h"
#include "qmr/index/vamana/vamana_id_step.h"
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
// through a window this large, where holding the whole file would take as
// many fresh pages as it has bytes.
constexpr std::size_t kLoadWindow = 256 * 1024;

// Where a narrowed neighbour id (see narrow_ids) stops naming the id it
// came from.
constexpr CellId kNarrowTop = 0xFFFFFFFF;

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

private:
    WindowReader& in_;
    std::uint64_t size_;
    std::uint64_t at_;
};

// The ids a list names, as the file holds them (little-endian u64s at
// `in`), written to out as u32s, those from 2^32 - 1 up as 2^32 - 1.
void narrow_ids(const std::uint8_t* in, std::size_t n, std::uint32_t* out) {
    for (std::size_t p = 0; p < n; ++p)
        out[p] = static_cast<std::uint32_t>(std::min<CellId>(io::get_le<CellId>(in + p * sizeof(CellId)), kNarrowTop));
}

// The step of the node ids of a file with `count` records from offset
// `records`, taken from its first two ids, where they ascend by no more than
// 2^32 - 1. Nothing otherwise, or where those ids cannot be read (as the
// pass over the records then finds).
std::optional<vamana::IdStep> first_step(WindowReader& window, std::uint64_t records, std::uint64_t size,
                                         std::uint64_t count) {
    if (count < 2 || size - records < 2 * VAMANA_RECORD_HEAD) return std::nullopt;
    auto head = window.at(records, VAMANA_RECORD_HEAD);
    if (!head) return std::nullopt;
    const CellId first = io::get_le<CellId>(*head);
    const std::uint64_t next = VAMANA_RECORD_HEAD + 8 * std::uint64_t{io::get_le<std::uint32_t>(*head + sizeof(CellId))};
    if (size - records - VAMANA_RECORD_HEAD < next) return std::nullopt;
    head = window.at(records + next, VAMANA_RECORD_HEAD);
    if (!head) return std::nullopt;
    const CellId second = io::get_le<CellId>(*head);
    if (second <= first || second - first > 0xFFFFFFFF) return std::nullopt;
    return vamana::IdStep(first, second - first, count);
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

    // One pass over the records: the nodes, and each list as the ids it
    // names (narrowed to 32 bits, see narrow_ids) in a table whose rows are
    // as long as the header's degree, or as twice the mean list length the
    // file's size leaves for its count where that is less: no larger than
    // the bytes read, and for a file as saved the rows of the final layout.
    VamanaIndex index(*dim, *max_degree);
    // Room is reserved for no more records than the file could hold.
    const std::size_t expected =
        static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / VAMANA_RECORD_HEAD));
    index.reserve_nodes(with_growth(expected));
    if (expected != 0) {
        const std::uint64_t id_room = (in.remaining() - expected * VAMANA_RECORD_HEAD) / sizeof(CellId);
        index.links_.relayout(
            static_cast<std::size_t>(std::min<std::uint64_t>(*max_degree, (2 * id_room + expected - 1) / expected)));
    }
    std::size_t neighbour_count = 0;
    std::size_t longest = 0;
    bool ascending = true;  // node ids ascending, so none repeats
    CellId top = 0;         // the largest node id
    std::vector<std::uint32_t> list;
    // While the node ids step evenly (see IdStep) and every list names only
    // such ids, each list is turned into nodes as it is read; otherwise the
    // lists turned so far are put back as the ids they name.
    std::optional<vamana::IdStep> step = first_step(window, records, *size, *count);
    const auto leave_step = [&] {
        for (std::size_t j = 0; j < index.nodes_.size(); ++j) {
            for (std::uint32_t& e : index.links_.entries(j)) e = static_cast<std::uint32_t>(step->id_of(e));
        }
        step.reset();
    };
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto head = in.bytes(VAMANA_RECORD_HEAD);
        if (!head) return io_fail(head.error());
        const CellId id = io::get_le<CellId>(*head);
        const std::uint32_t degree = io::get_le<std::uint32_t>(*head + sizeof(CellId));
        if (in.remaining() / 8 < degree) return io_fail(IoError::unexpected_eof());
        auto ids = in.bytes(std::size_t{8} * degree);
        if (!ids) return io_fail(ids.error());
        neighbour_count += degree;
        longest = std::max<std::size_t>(longest, degree);
        ascending = ascending && (i == 0 || index.nodes_.back().cell_id < id);
        top = std::max(top, id);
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
        if (step && i != 0 && !(id > index.nodes_.back().cell_id && id - index.nodes_.back().cell_id == step->step()))
            leave_step();
        const std::size_t at = index.nodes_.size();
        index.nodes_.push_back(node);
        index.links_.add_node();
        const bool in_row = degree <= index.links_.stride();
        if (!in_row) list.resize(degree);
        std::uint32_t* out = in_row ? index.links_.row(at) : list.data();
        if (step && !step->nodes_of(*ids, degree, out)) leave_step();
        if (!step) narrow_ids(*ids, degree, out);
        if (in_row) {
            index.links_.set_count(at, degree);
        } else {
            index.links_.assign(at, list);
        }
    }
    // The node of every id, the array of ids sized once where they ascend
    // (and within the spread the map keeps in its array). A repeated id: the
    // later node.
    if (ascending) index.reserve_ids(index.nodes_.size(), [&](std::size_t i) { return index.nodes_[i].cell_id; });
    index.id_to_node_.assign_each(
        index.nodes_.size(), [&](std::size_t i) { return index.nodes_[i].cell_id; },
        [](std::size_t i) { return static_cast<std::uint32_t>(i); });
    index.settle_keys();
    // Rows of twice the mean list length at most, so that the table follows
    // the bytes read; longer lists are kept on their own.
    const std::size_t n = index.nodes_.size();
    index.links_.restride(n == 0 ? 0 : std::min(longest, (2 * neighbour_count + n - 1) / n));

    // Then, unless the lists were turned as they were read, each neighbour
    // id turned into its node, ids that name no node dropped. While every
    // node id lies below kNarrowTop, the narrowed ids name the same nodes
    // (those narrowed to it none) and are turned in place; otherwise the
    // records are read once more for the ids as they are.
    if (step) {
        // Turned already.
    } else if (top < kNarrowTop) {
        std::optional<vamana::AscendingRank> rank;
        if (ascending) rank = vamana::AscendingRank::of(n, [&](std::size_t i) { return index.nodes_[i].cell_id; });
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<std::uint32_t> ids = index.links_.entries(i);
            std::size_t kept = 0;
            if (rank) {
                kept = rank->nodes_of(ids.data(), ids.size(), ids.data());
            } else {
                for (const std::uint32_t id : ids) {
                    if (const std::optional<std::size_t> node = index.node_of(id))
                        ids[kept++] = static_cast<std::uint32_t>(*node);
                }
            }
            index.links_.truncate(i, kept);
        }
    } else {
        ByteCursor again(window, *size, records);
        for (std::size_t i = 0; i < n; ++i) {
            auto head = again.bytes(VAMANA_RECORD_HEAD);
            if (!head) return io_fail(head.error());
            const std::span<std::uint32_t> out = index.links_.entries(i);
            auto read = again.bytes(8 * out.size());
            if (!read) return io_fail(read.error());
            std::size_t kept = 0;
            for (std::size_t p = 0; p < out.size(); ++p) {
                if (const std::optional<std::size_t> node = index.node_of(io::get_le<CellId>(*read + 8 * p)))
                    out[kept++] = static_cast<std::uint32_t>(*node);
            }
            index.links_.truncate(i, kept);
        }
    }
    if (*entry_id != VAMANA_NO_ENTRY) index.entry_ = index.node_of(*entry_id);
    return std::optional<VamanaIndex>(std::move(index));
}

}  // namespace qmr
