#include "qmr/index/vamana/vamana_file.h"

#include <algorithm>

#include "qmr/index/vamana/vamana_index.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

// Writes the graph to `path` (created or truncated) and makes it durable.
IoResult<void> write_graph(const VamanaIndex& index, const std::string& path) {
    auto f = io::File::open(path, io::OpenMode::CreateTruncate);
    if (!f) return io_fail(f.error());
    const std::vector<VamanaNode>& nodes = index.nodes();
    io::BufferedWriter out(*f);
    std::vector<std::uint8_t> buf;
    buf.reserve(VAMANA_HEADER_SIZE);
    io::put_u32(buf, VAMANA_MAGIC);
    io::put_u32(buf, VAMANA_VERSION);
    io::put_u32(buf, static_cast<std::uint32_t>(index.dim()));
    io::put_u32(buf, static_cast<std::uint32_t>(index.max_degree()));
    io::put_u64(buf, index.entry() ? nodes[*index.entry()].cell_id : VAMANA_NO_ENTRY);
    io::put_u64(buf, nodes.size());
    if (auto r = out.write(buf.data(), buf.size()); !r) return r;
    for (const VamanaNode& node : nodes) {
        buf.clear();
        io::put_u64(buf, node.cell_id);
        io::put_u32(buf, static_cast<std::uint32_t>(node.neighbours.size()));
        for (std::size_t nb : node.neighbours) io::put_u64(buf, nodes[nb].cell_id);
        if (auto r = out.write(buf.data(), buf.size()); !r) return r;
    }
    if (auto r = out.flush(); !r) return r;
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

IoResult<std::optional<VamanaIndex>> VamanaIndex::load(const std::string& dir, const VamanaVectors& vectors) {
    const std::string path = io::join_path(dir, VAMANA_FILE_NAME);
    if (!io::file_size(path)) return std::optional<VamanaIndex>{};  // no file: nothing saved
    // The whole file at once: memory follows what the file holds, never a
    // count read from it.
    auto data = io::read_file(path);
    if (!data) return io_fail(data.error());
    io::ByteReader in(*data);
    const auto eof = [] { return io_fail(IoError::unexpected_eof()); };

    std::uint32_t magic = 0, version = 0, dim = 0, max_degree = 0;
    std::uint64_t entry_id = 0, count = 0;
    if (!in.get(magic)) return eof();
    if (magic != VAMANA_MAGIC) return io_fail(IoError::invalid_data("bad vamana magic"));
    if (!in.get(version)) return eof();
    if (version != VAMANA_VERSION) return io_fail(IoError::invalid_data("unsupported vamana version"));
    if (!in.get(dim) || !in.get(max_degree) || !in.get(entry_id) || !in.get(count)) return eof();

    VamanaIndex index(dim, max_degree);
    // Neighbour ids of all nodes back to back; node i's are [ends[i-1], ends[i]).
    std::vector<CellId> neighbour_ids;
    std::vector<std::size_t> ends;
    const std::size_t room = in.remaining() / VAMANA_RECORD_HEAD;
    index.nodes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, room)));
    ends.reserve(index.nodes_.capacity());
    for (std::uint64_t i = 0; i < count; ++i) {
        CellId id = 0;
        std::uint32_t degree = 0;
        if (!in.get(id) || !in.get(degree)) return eof();
        if (in.remaining() / 8 < degree) return eof();
        for (std::uint32_t d = 0; d < degree; ++d) {
            CellId nb = 0;
            (void)in.get(nb);  // cannot fail: the room was checked
            neighbour_ids.push_back(nb);
        }
        ends.push_back(neighbour_ids.size());
        VamanaNode node;
        node.cell_id = id;
        if (auto v = vectors.find(id); v != vectors.end()) {
            node.vector = v->second;
        } else {
            node.zeros = dim;  // stands for dim zeros without holding them
        }
        index.id_to_node_.insert_or_assign(id, index.nodes_.size());  // a repeated id: the later node
        index.nodes_.push_back(std::move(node));
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < index.nodes_.size(); ++i) {
        for (std::size_t p = begin; p < ends[i]; ++p) {
            // Ids that name no node in the file are dropped.
            if (auto node = index.node_of(neighbour_ids[p])) index.nodes_[i].neighbours.push_back(*node);
        }
        begin = ends[i];
    }
    if (entry_id != VAMANA_NO_ENTRY) index.entry_ = index.node_of(entry_id);
    return std::optional<VamanaIndex>(std::move(index));
}

}  // namespace qmr
