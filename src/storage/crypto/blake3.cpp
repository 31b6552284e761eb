#include "storage/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "storage/crypto/blake3_compress.hpp"
#include "storage/crypto/blake3_lanes.hpp"

namespace viduvurar::storage {

namespace {

// The fewest chunks, and parents, worth a pass of the eight-lane kernel
// (it costs the same for one lane as for eight).
constexpr std::size_t kMinChunkLanes = 2;
constexpr std::size_t kMinParentLanes = 3;
// A whole message is hashed in complete subtrees of this many chunks, each
// level by level, then the rest; their chaining values stack up as in
// streaming.
constexpr std::size_t kSubtreeChunks = 64;

bool blake3_lanes_enabled() noexcept { return blake3_have_avx2() && blake3_simd() != Blake3Simd::kNone; }

void chaining_value(const std::uint32_t cv[8], const std::uint8_t block[kBlake3BlockLen],
                    std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                    std::uint32_t out[8]) {
  std::uint32_t full[16];
  blake3_compress(cv, block, counter, block_len, flags, full);
  std::memcpy(out, full, 8 * sizeof(std::uint32_t));
}

void words_to_block(const std::uint32_t left[8], const std::uint32_t right[8],
                    std::uint8_t block[kBlake3BlockLen]) {
  for (int i = 0; i < 8; ++i) {
    store_le32(block + 4 * i, left[i]);
    store_le32(block + 32 + 4 * i, right[i]);
  }
}

// A node not yet compressed: its input chaining value, block and flags.
// The root is one of these until its output is read.
struct OutputNode {
  std::uint32_t cv[8];
  std::uint8_t block[kBlake3BlockLen];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value_into(std::uint32_t out[8]) const {
    chaining_value(cv, block, counter, block_len, flags, out);
  }
};

OutputNode parent_node(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                       std::uint32_t flags) {
  OutputNode node;
  std::memcpy(node.cv, key, sizeof node.cv);
  words_to_block(left, right, node.block);
  node.counter = 0;
  node.block_len = kBlake3BlockLen;
  node.flags = flags | kBlake3Parent;
  return node;
}

// The node of one chunk of `len` bytes (1 to a whole chunk; 0 only for the
// empty message), number `counter`: every block but the last compressed
// one at a time, the last kept as the node's block.
OutputNode chunk_node(const std::uint8_t* chunk, std::size_t len, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags) {
  OutputNode node;
  std::memcpy(node.cv, key, sizeof node.cv);
  const std::size_t before_last = len == 0 ? 0 : (len - 1) / kBlake3BlockLen;
  for (std::size_t b = 0; b < before_last; ++b) {
    chaining_value(node.cv, chunk + kBlake3BlockLen * b, counter, kBlake3BlockLen,
                   flags | (b == 0 ? kBlake3ChunkStart : 0u), node.cv);
  }
  const std::size_t last = len - kBlake3BlockLen * before_last;
  std::memset(node.block, 0, sizeof node.block);
  if (last > 0) std::memcpy(node.block, chunk + kBlake3BlockLen * before_last, last);
  node.counter = counter;
  node.block_len = static_cast<std::uint32_t>(last);
  node.flags = flags | kBlake3ChunkEnd | (before_last == 0 ? kBlake3ChunkStart : 0u);
  return node;
}

// The chaining values of `n` whole chunks at `input`, numbered from
// `counter`, none of them the root: eight at a time where the lanes pay.
void whole_chunk_cvs(const std::uint8_t* input, std::size_t n, const std::uint32_t key[8],
                     std::uint64_t counter, std::uint32_t flags, std::uint32_t out[][8]) {
  std::size_t i = 0;
  if (blake3_lanes_enabled()) {
    while (n - i >= kMinChunkLanes) {
      const std::size_t take = std::min<std::size_t>(8, n - i);
      blake3_chunks_x8(input + kBlake3ChunkLen * i, take, key, counter + i, flags, out + i);
      i += take;
    }
  }
  for (; i < n; ++i) {
    chunk_node(input + kBlake3ChunkLen * i, kBlake3ChunkLen, key, counter + i, flags)
        .chaining_value_into(out[i]);
  }
}

// One level of a tree: out[i] is the chaining value of the parent of
// children[2i] and children[2i + 1], for i < n; `out` may be `children`.
void parent_cvs(const std::uint32_t children[][8], std::size_t n, const std::uint32_t key[8],
                std::uint32_t flags, std::uint32_t out[][8]) {
  std::size_t i = 0;
  if (blake3_lanes_enabled()) {
    while (n - i >= kMinParentLanes) {
      const std::size_t take = std::min<std::size_t>(8, n - i);
      blake3_parents_x8(children + 2 * i, take, key, flags, out + i);
      i += take;
    }
  }
  for (; i < n; ++i) {
    parent_node(children[2 * i], children[2 * i + 1], key, flags).chaining_value_into(out[i]);
  }
}

// The top node of the subtree over the `len` bytes at `input` (at most
// kSubtreeChunks chunks; 0 bytes only for the empty message), its first
// chunk number `counter`. All whole chunks go through whole_chunk_cvs, a
// partial last one block by block; then the tree is built level by level,
// pairs from the left, an odd last chaining value carried up unchanged:
// the same left-heavy tree that streaming builds.
OutputNode subtree_node(const std::uint8_t* input, std::size_t len, const std::uint32_t key[8],
                        std::uint64_t counter, std::uint32_t flags) {
  if (len <= kBlake3ChunkLen) return chunk_node(input, len, key, counter, flags);
  const std::size_t whole = len / kBlake3ChunkLen;
  const std::size_t tail = len % kBlake3ChunkLen;
  std::uint32_t cvs[kSubtreeChunks][8];
  // A partial last chunk rides in a lane beside the last whole ones when
  // they leave one free and it saves enough single blocks.
  const std::size_t beside = whole % 8;
  if (tail > 0 && blake3_lanes_enabled() && (beside >= 2 || (beside == 1 && tail > kBlake3ChunkLen / 2))) {
    const std::size_t first = whole - beside;
    whole_chunk_cvs(input, first, key, counter, flags, cvs);
    alignas(32) std::uint8_t padded[kBlake3ChunkLen];
    std::memcpy(padded, input + kBlake3ChunkLen * whole, tail);
    std::memset(padded + tail, 0, kBlake3ChunkLen - tail);
    blake3_chunks_x8_partial(input + kBlake3ChunkLen * first, beside, padded, tail, key, counter + first,
                             flags, cvs + first);
    secure_zero(padded, sizeof padded);
  } else {
    whole_chunk_cvs(input, whole, key, counter, flags, cvs);
    if (tail > 0) {
      chunk_node(input + kBlake3ChunkLen * whole, tail, key, counter + whole, flags)
          .chaining_value_into(cvs[whole]);
    }
  }
  std::size_t count = whole + (tail > 0 ? 1 : 0);
  const std::size_t used = count;
  while (count > 2) {
    const std::size_t pairs = count / 2;
    parent_cvs(cvs, pairs, key, flags, cvs);
    if (count % 2 == 1) std::memcpy(cvs[pairs], cvs[count - 1], sizeof cvs[0]);
    count = pairs + count % 2;
  }
  const OutputNode node = parent_node(cvs[0], cvs[1], key, flags);
  secure_zero(cvs, used * sizeof cvs[0]);
  return node;
}

// Pushes the chaining value of a completed subtree, the `total`-th of its
// size, onto `stack`, first merging it with each completed left sibling:
// one merge per trailing zero bit of `total`, so the stack keeps one entry
// per set bit.
void push_subtree(std::uint32_t stack[][8], std::uint8_t& stack_len, const std::uint32_t cv[8],
                  std::uint64_t total, const std::uint32_t key[8], std::uint32_t flags) {
  std::uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  while ((total & 1) == 0) {
    --stack_len;
    parent_node(stack[stack_len], merged, key, flags).chaining_value_into(merged);
    total >>= 1;
  }
  std::memcpy(stack[stack_len++], merged, sizeof merged);
}

// Merges `node`, the rightmost subtree, with the stacked subtrees right to
// left; `node` ends as the root.
void fold_into_root(OutputNode& node, const std::uint32_t stack[][8], std::size_t stack_len,
                    const std::uint32_t key[8], std::uint32_t flags) {
  for (std::size_t i = stack_len; i > 0; --i) {
    std::uint32_t right[8];
    node.chaining_value_into(right);
    node = parent_node(stack[i - 1], right, key, flags);
    secure_zero(right, sizeof right);
  }
}

// The root's output: one compression per 64 output bytes, counting up.
void write_root_output(const OutputNode& root, std::span<std::uint8_t> out) {
  std::uint64_t output_block = 0;
  while (!out.empty()) {
    std::uint32_t words[16];
    blake3_compress(root.cv, root.block, output_block++, root.block_len, root.flags | kBlake3Root, words);
    std::uint8_t bytes[kBlake3BlockLen];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
    const std::size_t take = std::min<std::size_t>(kBlake3BlockLen, out.size());
    std::memcpy(out.data(), bytes, take);
    out = out.subspan(take);
    secure_zero(bytes, sizeof bytes);
    secure_zero(words, sizeof words);
  }
}

// The root node of a whole message.
OutputNode whole_message_root(std::span<const std::uint8_t> input, const std::uint32_t key[8],
                              std::uint32_t flags) {
  constexpr std::size_t kSubtreeLen = kSubtreeChunks * kBlake3ChunkLen;
  std::uint32_t stack[54][8];
  std::uint8_t stack_len = 0;
  std::uint64_t subtrees = 0;
  while (input.size() > kSubtreeLen) {
    std::uint32_t cv[8];
    subtree_node(input.data(), kSubtreeLen, key, subtrees * kSubtreeChunks, flags).chaining_value_into(cv);
    push_subtree(stack, stack_len, cv, ++subtrees, key, flags);
    secure_zero(cv, sizeof cv);
    input = input.subspan(kSubtreeLen);
  }
  OutputNode root = subtree_node(input.data(), input.size(), key, subtrees * kSubtreeChunks, flags);
  fold_into_root(root, stack, stack_len, key, flags);
  secure_zero(stack, stack_len * sizeof stack[0]);
  return root;
}

}  // namespace

Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept
    : flags_(flags), chunk_counter_(0), block_{}, block_len_(0), blocks_compressed_(0), cv_stack_len_(0) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_cv_, key, sizeof chunk_cv_);
}

Blake3::Blake3() noexcept : Blake3(kBlake3Iv, 0) {}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLen> key) noexcept {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
  Blake3 h(words, kBlake3KeyedHash);
  secure_zero(words, sizeof words);
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) noexcept {
  std::uint8_t context_key[kKeyLen];
  Blake3(kBlake3Iv, kBlake3DeriveKeyContext)
      .finalize_with(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(context.data()),
                                                   context.size()),
                     context_key);
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key + 4 * i);
  Blake3 h(words, kBlake3DeriveKeyMaterial);
  secure_zero(words, sizeof words);
  secure_zero(context_key, sizeof context_key);
  return h;
}

Blake3::~Blake3() { secure_zero(this, sizeof *this); }

Blake3& Blake3::update(std::string_view input) noexcept {
  return update(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) noexcept {
  while (!input.empty()) {
    // A full chunk is finished only when more input follows: the last chunk
    // is the root's input and is finalized differently.
    if (blocks_compressed_ * kBlake3BlockLen + block_len_ == kBlake3ChunkLen) {
      std::uint32_t cv[8];
      chaining_value(chunk_cv_, block_, chunk_counter_, block_len_, flags_ | kBlake3ChunkEnd, cv);
      ++chunk_counter_;
      push_subtree(cv_stack_, cv_stack_len_, cv, chunk_counter_, key_, flags_);
      std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // At a chunk boundary with at least two whole chunks and more input
    // after them: up to eight chunks in one pass.
    if (blocks_compressed_ == 0 && block_len_ == 0 && input.size() > 2 * kBlake3ChunkLen &&
        blake3_lanes_enabled()) {
      const std::size_t n = std::min<std::size_t>(8, (input.size() - 1) / kBlake3ChunkLen);
      std::uint32_t cvs[8][8];
      blake3_chunks_x8(input.data(), n, key_, chunk_counter_, flags_, cvs);
      for (std::size_t i = 0; i < n; ++i) {
        push_subtree(cv_stack_, cv_stack_len_, cvs[i], ++chunk_counter_, key_, flags_);
      }
      secure_zero(cvs, sizeof cvs);
      input = input.subspan(n * kBlake3ChunkLen);
      continue;
    }
    if (block_len_ == kBlake3BlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kBlake3ChunkStart : 0u;
      chaining_value(chunk_cv_, block_, chunk_counter_, kBlake3BlockLen, flags_ | start, chunk_cv_);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(kBlake3BlockLen - block_len_, input.size());
    std::memcpy(block_ + block_len_, input.data(), take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    input = input.subspan(take);
  }
  return *this;
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  OutputNode node;
  std::memcpy(node.cv, chunk_cv_, sizeof node.cv);
  std::memset(node.block, 0, sizeof node.block);
  std::memcpy(node.block, block_, block_len_);
  node.counter = chunk_counter_;
  node.block_len = block_len_;
  node.flags = flags_ | kBlake3ChunkEnd | (blocks_compressed_ == 0 ? kBlake3ChunkStart : 0u);
  fold_into_root(node, cv_stack_, cv_stack_len_, key_, flags_);
  write_root_output(node, out);
  secure_zero(&node, sizeof node);
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize() const noexcept {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

void Blake3::finalize_with(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) const noexcept {
  if (chunk_counter_ != 0 || blocks_compressed_ != 0 || block_len_ != 0) {
    Blake3 rest(*this);
    rest.update(input).finalize(out);
    return;
  }
  OutputNode root = whole_message_root(input, key_, flags_);
  write_root_output(root, out);
  secure_zero(&root, sizeof root);
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize_with(
    std::span<const std::uint8_t> input) const noexcept {
  std::array<std::uint8_t, kOutLen> out;
  finalize_with(input, out);
  return out;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) noexcept {
  return Blake3().finalize_with(input);
}

std::array<std::uint8_t, 32> blake3_keyed(const SecretKey32& key,
                                          std::span<const std::uint8_t> input) noexcept {
  return Blake3::keyed(key.span()).finalize_with(input);
}

SecretKey32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) noexcept {
  SecretKey32 out;
  Blake3::derive_key(context).finalize_with(key_material, out.span());
  return out;
}

}  // namespace viduvurar::storage
