// flat_to_paged, paged_to_flat and flat_to_paged_torch: the paged KV layout
// conversions. Engine refusals are ValueError here, carrying the error's text.
#include "qmr/kv/paged_kv.h"

#include "frame/array.h"
#include "frame/convert.h"
#include "functions/functions.h"
#include "functions/torch_tensor.h"

namespace qmr::py {

namespace {

// Worked sizes: seq_len 5, num_kv_heads 2, head_dim 4 and block_size 4 need a flat_kv of 2*5*2*4 =
// 80 values, and each block array holds 2*4*2*4 = 64 values, with token 4 in slot 0 of block 1.
constexpr Param kFlatToPagedParams[] = {
    {"flat_kv", Kind::Array1D},
    {"num_kv_heads", Kind::U64},
    {"head_dim", Kind::U64},
    {"block_size", Kind::U64},
};
constexpr Signature kFlatToPaged{
    "", "flat_to_paged", Receiver::None, kFlatToPagedParams,
    "Split one layer's flat KV cache into paged key and value blocks.\n\n"
    "flat_kv is a 1-D float32 array of 2 * seq_len * num_kv_heads * head_dim values: all keys,\n"
    "then all values, token after token. Returns (k_blocks, v_blocks), each a new 1-D float32\n"
    "array of ceil(seq_len / block_size) * block_size * num_kv_heads * head_dim values; token t\n"
    "sits in slot t % block_size of block t // block_size and unused slots are zero.\n"
    "Raises ValueError for zero sizes or a length that is not a multiple of the token size."};

constexpr Param kPagedToFlatParams[] = {
    {"k_blocks", Kind::Array1D},
    {"v_blocks", Kind::Array1D},
    {"seq_len", Kind::U64},
    {"num_kv_heads", Kind::U64},
    {"head_dim", Kind::U64},
};
constexpr Signature kPagedToFlat{
    "", "paged_to_flat", Receiver::None, kPagedToFlatParams,
    "Join paged key and value blocks back into one layer's flat KV cache.\n\n"
    "Returns a new 1-D float32 array: the first seq_len * num_kv_heads * head_dim values of\n"
    "k_blocks, then as many of v_blocks. Raises ValueError for zero sizes or blocks that hold\n"
    "fewer values."};

// Kind::Object means the binder passes flat_kv through unchanged and the body does all of its
// checking.
constexpr Param kFlatToPagedTorchParams[] = {
    {"flat_kv", Kind::Object},
    {"num_kv_heads", Kind::U64},
    {"head_dim", Kind::U64},
    {"block_size", Kind::U64},
};
constexpr Signature kFlatToPagedTorch{
    "", "flat_to_paged_torch", Receiver::None, kFlatToPagedTorchParams,
    "flat_to_paged for a torch tensor, read in place without a copy.\n\n"
    "flat_kv must be a contiguous float32 tensor on the cpu device (checked in that order,\n"
    "ValueError otherwise); its elements are taken in memory order whatever its shape.\n"
    "Returns (k_blocks, v_blocks) as NumPy float32 arrays, as flat_to_paged does."};

// Shared tail of both flat_to_paged entries: an engine refusal becomes ValueError with its text;
// otherwise both block vectors become new float32 arrays packed as (k_blocks, v_blocks).
// PyTuple_Pack adds its own references, so k and v are still released here, and on unwind if the
// tuple cannot be made.
Ref paged_pair(Result<PagedKv>&& paged) {
    if (!paged) raise_engine_error(paged.error(), PyExc_ValueError);
    Ref k = f32_array_from(std::move(paged->k_blocks));
    Ref v = f32_array_from(std::move(paged->v_blocks));
    return checked(PyTuple_Pack(2, k.get(), v.get()));
}

Ref flat_to_paged_body(const Args& args) {
    const ArrayRef flat_kv = args.get<F32Array>(0);
    const std::uint64_t num_kv_heads = args.get<U64>(1);
    const std::uint64_t head_dim = args.get<U64>(2);
    const std::uint64_t block_size = args.get<U64>(3);
    // Built only after every argument has converted, so a bad size argument raises before any
    // element of flat_kv is read.
    const FloatsInOrder flat(flat_kv);
    return paged_pair(flat_to_paged(flat.values(), num_kv_heads, head_dim, block_size));
}

// Worked sizes: seq_len 5, num_kv_heads 2 and head_dim 4 take the first 40 values of k_blocks and
// then 40 of v_blocks, 80 in all; a block array holding fewer than 40 values makes the engine
// refuse.
Ref paged_to_flat_body(const Args& args) {
    const ArrayRef k_blocks = args.get<F32Array>(0);
    const ArrayRef v_blocks = args.get<F32Array>(1);
    const std::uint64_t seq_len = args.get<U64>(2);
    const std::uint64_t num_kv_heads = args.get<U64>(3);
    const std::uint64_t head_dim = args.get<U64>(4);
    const FloatsInOrder k(k_blocks);
    const FloatsInOrder v(v_blocks);
    auto flat = paged_to_flat(k.values(), v.values(), seq_len, num_kv_heads, head_dim);
    // The result here is a single array rather than a pair, so the refusal is raised directly, as
    // ValueError just like in paged_pair.
    if (!flat) raise_engine_error(flat.error(), PyExc_ValueError);
    return f32_array_from(std::move(*flat));
}

Ref flat_to_paged_torch_body(const Args& args) {
    // The Ref is declared before flat, so the tensor stays alive while flat reads its memory and
    // is released only after flat is gone.
    const Ref tensor = args.get<TorchTensor>(0);
    const std::uint64_t num_kv_heads = args.get<U64>(1);
    const std::uint64_t head_dim = args.get<U64>(2);
    const std::uint64_t block_size = args.get<U64>(3);
    const CpuFloatTensor flat(tensor);
    return paged_pair(flat_to_paged(flat.values(), num_kv_heads, head_dim, block_size));
}

}  // namespace

// Each entry pairs its Signature with the fastcall wrapper made from it; functions.h exports these
// for the module's table.
const MethodEntry kFlatToPagedEntry{&kFlatToPaged, function_entry<kFlatToPaged, flat_to_paged_body>};
const MethodEntry kPagedToFlatEntry{&kPagedToFlat, function_entry<kPagedToFlat, paged_to_flat_body>};
const MethodEntry kFlatToPagedTorchEntry{&kFlatToPagedTorch,
                                         function_entry<kFlatToPagedTorch, flat_to_paged_torch_body>};

}  // namespace qmr::py
