#include "storage/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VIDU_BLAKE3_AVX2 1
#endif

#include "common/bytes.hpp"
#include "storage/crypto/blake3_compress.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::uint32_t kKeyedHash = 16;
constexpr std::uint32_t kDeriveKeyContext = 32;
constexpr std::uint32_t kDeriveKeyMaterial = 64;

void chaining_value(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint64_t counter,
                    std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[8]) {
  std::uint32_t full[16];
  blake3_compress(cv, block, counter, block_len, flags, full);
  std::memcpy(out, full, 8 * sizeof(std::uint32_t));
}

void words_to_block(const std::uint32_t left[8], const std::uint32_t right[8],
                    std::uint8_t block[kBlockLen]) {
  for (int i = 0; i < 8; ++i) {
    store_le32(block + 4 * i, left[i]);
    store_le32(block + 32 + 4 * i, right[i]);
  }
}

// The node whose output is read: its input chaining value, block and flags.
struct OutputNode {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value_into(std::uint32_t out[8]) const {
    chaining_value(cv, block, counter, block_len, flags, out);
  }
};

#ifdef VIDU_BLAKE3_AVX2

// Eight chunks at once: each 256-bit register holds one state word of eight
// independent chunk compressions, one chunk per 32-bit lane.

bool have_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) inline __m256i rotr_vec(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
__attribute__((target("avx2"))) inline __m256i rotr16_vec(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                     4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, m);
}
__attribute__((target("avx2"))) inline __m256i rotr8_vec(__m256i x) {
  const __m256i m = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                                     7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, m);
}

__attribute__((target("avx2"))) inline void g_vec(__m256i* v, int a, int b, int c, int d, __m256i x,
                                                  __m256i y) {
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), x);
  v[d] = rotr16_vec(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rotr_vec(_mm256_xor_si256(v[b], v[c]), 12);
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), y);
  v[d] = rotr8_vec(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rotr_vec(_mm256_xor_si256(v[b], v[c]), 7);
}

// Rows r[0..7] of 32-bit words become columns: r[i] word j -> r[j] lane i.
__attribute__((target("avx2"))) inline void transpose8(__m256i r[8]) {
  __m256i t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  __m256i u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// The chaining values of `n` (1..8) consecutive whole chunks at `input`,
// numbered from `counter`, none of them the root.
__attribute__((target("avx2"))) void hash_chunks_avx2(const std::uint8_t* input, std::size_t n,
                                                      const std::uint32_t key[8], std::uint64_t counter,
                                                      std::uint32_t flags, std::uint32_t out[8][8]) {
  const std::uint8_t* lanes[8];
  for (std::size_t i = 0; i < 8; ++i) lanes[i] = input + kChunkLen * (i < n ? i : 0);
  std::uint32_t lo[8];
  std::uint32_t hi[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (i < n ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  for (std::size_t block = 0; block < kChunkLen / kBlockLen; ++block) {
    __m256i m[16];
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 8; ++i) {
        m[8 * half + i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[i] + kBlockLen * block + 32 * half));
      }
      transpose8(m + 8 * half);
    }
    const std::uint32_t block_flags =
        flags | (block == 0 ? kChunkStart : 0u) | (block + 1 == kChunkLen / kBlockLen ? kChunkEnd : 0u);
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[0])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[1])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[2])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(block_flags))};
    for (const auto& s : kBlake3Schedule) {
      VIDU_BLAKE3_ROUND(g_vec, v, m, s);
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
  }
  transpose8(h);
  for (std::size_t i = 0; i < n; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), h[i]);
}

#endif  // VIDU_BLAKE3_AVX2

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
  Blake3 h(words, kKeyedHash);
  secure_zero(words, sizeof words);
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) noexcept {
  const Blake3 context_hasher = Blake3(kBlake3Iv, kDeriveKeyContext).update(context);
  std::uint8_t context_key[kKeyLen];
  context_hasher.finalize(context_key);
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key + 4 * i);
  Blake3 h(words, kDeriveKeyMaterial);
  secure_zero(words, sizeof words);
  secure_zero(context_key, sizeof context_key);
  return h;
}

Blake3::~Blake3() { secure_zero(this, sizeof *this); }

void Blake3::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  std::uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  std::uint8_t block[kBlockLen];
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    words_to_block(cv_stack_[cv_stack_len_], merged, block);
    chaining_value(key_, block, 0, kBlockLen, flags_ | kParent, merged);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_++], merged, sizeof merged);
}

Blake3& Blake3::update(std::string_view input) noexcept {
  return update(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) noexcept {
  while (!input.empty()) {
    // A full chunk is finished only when more input follows: the last chunk
    // is the root's input and is finalized differently.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      std::uint32_t cv[8];
      chaining_value(chunk_cv_, block_, chunk_counter_, block_len_, flags_ | kChunkEnd, cv);
      ++chunk_counter_;
      push_chunk_cv(cv, chunk_counter_);
      std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
#ifdef VIDU_BLAKE3_AVX2
    // At a chunk boundary with at least two whole chunks and more input
    // after them: up to eight chunks in one pass.
    if (blocks_compressed_ == 0 && block_len_ == 0 && input.size() > 2 * kChunkLen && have_avx2() &&
        blake3_simd() != Blake3Simd::kNone) {
      const std::size_t n = std::min<std::size_t>(8, (input.size() - 1) / kChunkLen);
      std::uint32_t cvs[8][8];
      hash_chunks_avx2(input.data(), n, key_, chunk_counter_, flags_, cvs);
      for (std::size_t i = 0; i < n; ++i) push_chunk_cv(cvs[i], ++chunk_counter_);
      secure_zero(cvs, sizeof cvs);
      input = input.subspan(n * kChunkLen);
      continue;
    }
#endif
    if (block_len_ == kBlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0u;
      chaining_value(chunk_cv_, block_, chunk_counter_, kBlockLen, flags_ | start, chunk_cv_);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(kBlockLen - block_len_, input.size());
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
  node.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    std::uint32_t right[8];
    node.chaining_value_into(right);
    words_to_block(cv_stack_[i - 1], right, node.block);
    std::memcpy(node.cv, key_, sizeof node.cv);
    node.counter = 0;
    node.block_len = kBlockLen;
    node.flags = flags_ | kParent;
  }
  // Root output: one compression per 64 output bytes, counting up.
  std::uint64_t output_block = 0;
  while (!out.empty()) {
    std::uint32_t words[16];
    blake3_compress(node.cv, node.block, output_block++, node.block_len, node.flags | kRoot, words);
    std::uint8_t bytes[kBlockLen];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
    const std::size_t take = std::min<std::size_t>(kBlockLen, out.size());
    std::memcpy(out.data(), bytes, take);
    out = out.subspan(take);
    secure_zero(bytes, sizeof bytes);
    secure_zero(words, sizeof words);
  }
  secure_zero(&node, sizeof node);
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize() const noexcept {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) noexcept {
  return Blake3().update(input).finalize();
}

std::array<std::uint8_t, 32> blake3_keyed(const SecretKey32& key,
                                          std::span<const std::uint8_t> input) noexcept {
  return Blake3::keyed(key.span()).update(input).finalize();
}

SecretKey32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) noexcept {
  SecretKey32 out;
  Blake3::derive_key(context).update(key_material).finalize(out.span());
  return out;
}

}  // namespace viduvurar::storage
