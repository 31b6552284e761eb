#include "storage/crypto/sha256_streams.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "common/bytes.hpp"
#include "common/panic.hpp"
#include "storage/crypto/clear_vector_registers.hpp"
#include "storage/crypto/kernel_switch.hpp"
#include "storage/crypto/sha256_block.hpp"

namespace viduvurar::storage {

namespace {

#define VIDU_SHANI_TARGET __attribute__((target("sha,sse4.1")))

// The compression of `blocks` blocks for N streams. SHA-NI keeps the
// working variables as two registers per stream, (a, b, e, f) and
// (c, d, g, h); each sha256rnds2 runs two rounds, and the message schedule
// is four words per register, extended four at a time with sha256msg1/2.
// Each step is issued for every stream before the next step, so the
// streams' dependency chains overlap in the SHA unit. With kCopy, each
// 16 bytes of input[s] are stored to output[s] as they were loaded, so the
// copy is exactly what was hashed.
template <std::size_t N, bool kCopy>
VIDU_SHANI_TARGET void compress(Sha256Streams& state, const std::uint8_t* const* input,
                                std::uint8_t* const* output, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N];
  __m128i cdgh[N];
#pragma GCC unroll 4
  for (std::size_t s = 0; s < N; ++s) {
    const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.h[s])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.h[s] + 4)), 0x1B);
    abef[s] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[s] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t offset = block * kShaBlock;
    __m128i abef_in[N];
    __m128i cdgh_in[N];
    __m128i w[N][4];
#pragma GCC unroll 4
    for (std::size_t s = 0; s < N; ++s) {
      abef_in[s] = abef[s];
      cdgh_in[s] = cdgh[s];
    }
    // Rounds 4q..4q+3; w[s][q % 4] holds their schedule words.
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundK + 4 * q));
#pragma GCC unroll 4
      for (std::size_t s = 0; s < N; ++s) {
        if (q < 4) {
          const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input[s] + offset + 16 * q));
          if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(output[s] + offset + 16 * q), raw);
          w[s][q] = _mm_shuffle_epi8(raw, byte_swap);
        }
        __m128i wk = _mm_add_epi32(w[s][q & 3], k);
        cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], wk);
        if (q >= 3 && q < 15) {
          // Words 4(q+1)..: the sigma0 part was added by sha256msg1 two
          // steps ago; add w[t-7] and finish with sigma1.
          const __m128i w7 = _mm_alignr_epi8(w[s][q & 3], w[s][(q + 3) & 3], 4);
          w[s][(q + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[s][(q + 1) & 3], w7), w[s][q & 3]);
        }
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], wk);
        if (q >= 1 && q < 13) w[s][(q + 3) & 3] = _mm_sha256msg1_epu32(w[s][(q + 3) & 3], w[s][q & 3]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t s = 0; s < N; ++s) {
      abef[s] = _mm_add_epi32(abef[s], abef_in[s]);
      cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_in[s]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t s = 0; s < N; ++s) {
    const __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.h[s]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.h[s] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
  // The chaining values of keyed mid-states are still in registers.
  clear_xmm_registers();
}

#undef VIDU_SHANI_TARGET

// SHA-NI from CPUID (leaf 7, EBX bit 29): older compilers have no "sha"
// for __builtin_cpu_supports.
bool cpu_has_sha_ni() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1U << 29)) != 0;
}

std::atomic<bool> streams_disabled{false};

// Where the bytes of each stream's inner message go: the bytes the keyed
// state still holds and the prefix ("lead", together under a block), then
// the message. The lead and the message's first bytes up to a block
// boundary are copied to a head, the message's whole blocks are absorbed in
// place, and its last bytes are copied to a tail with the padding. A message
// that ends inside the head's block goes to the tail whole, lead included.
struct StreamLayout {
  std::size_t lead = 0;         // bytes held by the state, then the prefix
  std::size_t head_len = 0;     // 0, 64 or 128
  std::size_t from_message = 0; // message bytes in the head
  std::size_t body_blocks = 0;  // whole message blocks absorbed in place
  std::size_t tail_lead = 0;    // lead bytes in the tail (0, or all when short)
  std::size_t rest = 0;         // message bytes in the tail
};

StreamLayout stream_layout(std::size_t pending, std::size_t prefix_len, std::size_t len) {
  StreamLayout l;
  l.lead = pending + prefix_len;
  const std::size_t head_len = (l.lead + kShaBlock - 1) / kShaBlock * kShaBlock;
  if (len < head_len - l.lead) {
    l.tail_lead = l.lead;
    l.rest = len;
    return l;
  }
  l.head_len = head_len;
  l.from_message = head_len - l.lead;
  l.body_blocks = (len - l.from_message) / kShaBlock;
  l.rest = len - l.from_message - l.body_blocks * kShaBlock;
  return l;
}

// With `copies`, messages[s] is copied to copies[s] and everything is
// hashed as it is copied: the bytes outside the whole blocks are copied
// first and read from the copy, the whole blocks are stored as they are
// absorbed.
void hmac_streams_kernel(std::span<const HmacSha256* const> keyed, std::span<const std::uint8_t* const> prefixes,
                         std::size_t prefix_len, std::span<const std::uint8_t* const> messages, std::size_t len,
                         std::span<Tag32> tags, std::uint8_t* const* copies) {
  const std::size_t n = keyed.size();
  const std::size_t pending = keyed[0]->inner_state().num;
  const StreamLayout l = stream_layout(pending, prefix_len, len);
  // Where the head and tail bytes of stream s are read from: with copies,
  // they are copied first and read from the copy.
  auto edges_of = [&](std::size_t s) -> const std::uint8_t* {
    if (copies == nullptr) return messages[s];
    // An empty message may come as a null pointer: nothing is copied then.
    if (l.from_message > 0) std::memcpy(copies[s], messages[s], l.from_message);
    if (l.rest > 0) std::memcpy(copies[s] + len - l.rest, messages[s] + len - l.rest, l.rest);
    return copies[s];
  };
  alignas(16) std::uint8_t head[kShaStreams][2 * kShaBlock];
  alignas(16) std::uint8_t tail[kShaStreams][3 * kShaBlock];
  alignas(16) std::uint8_t outer[kShaStreams][kShaBlock];
  std::size_t tail_len = 0;
  Sha256Streams st;
  const std::uint8_t* in[kShaStreams] = {};
  for (std::size_t s = 0; s < n; ++s) {
    const SHA256_CTX& inner = keyed[s]->inner_state();
    VIDU_ASSERT(inner.num == pending && keyed[s]->outer_state().num == 0,
                "interleaved HMAC states share one block layout");
    std::memcpy(st.h[s], inner.h, sizeof st.h[s]);
    // The lead goes to the head, or to the tail of a short message.
    std::uint8_t* lead = l.head_len > 0 ? head[s] : tail[s];
    std::memcpy(lead, inner.data, pending);
    if (prefix_len > 0) std::memcpy(lead + pending, prefixes[s], prefix_len);
    const std::uint8_t* edges = edges_of(s);
    if (l.from_message > 0) std::memcpy(head[s] + l.lead, edges, l.from_message);
    std::uint8_t* t = tail[s];
    if (l.rest > 0) std::memcpy(t + l.tail_lead, edges + len - l.rest, l.rest);
    tail_len = sha256_pad(t, l.tail_lead + l.rest, sha256_bits(inner) + 8 * (prefix_len + len));
  }
  auto absorb = [&](auto&& input_of, std::size_t blocks) {
    if (blocks == 0) return;
    for (std::size_t s = 0; s < n; ++s) in[s] = input_of(s);
    sha256_streams_blocks(st, n, in, blocks);
  };
  absorb([&](std::size_t s) { return head[s]; }, l.head_len / kShaBlock);
  if (copies == nullptr) {
    absorb([&](std::size_t s) { return messages[s] + l.from_message; }, l.body_blocks);
  } else if (l.body_blocks > 0) {
    std::uint8_t* out[kShaStreams] = {};
    for (std::size_t s = 0; s < n; ++s) {
      in[s] = messages[s] + l.from_message;
      out[s] = copies[s] + l.from_message;
    }
    sha256_streams_blocks_copying(st, n, in, out, l.body_blocks);
  }
  absorb([&](std::size_t s) { return tail[s]; }, tail_len / kShaBlock);
  for (std::size_t s = 0; s < n; ++s) {
    const SHA256_CTX& outer_state = keyed[s]->outer_state();
    for (std::size_t w = 0; w < 8; ++w) store_be<std::uint32_t>(outer[s] + 4 * w, st.h[s][w]);
    sha256_pad(outer[s], 32, sha256_bits(outer_state) + 8 * 32);
    std::memcpy(st.h[s], outer_state.h, sizeof st.h[s]);
  }
  absorb([&](std::size_t s) { return outer[s]; }, 1);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t w = 0; w < 8; ++w) store_be<std::uint32_t>(tags[s].data() + 4 * w, st.h[s][w]);
  }
  // Stream states started from keyed mid-states; the outer blocks hold
  // inner digests.
  OPENSSL_cleanse(&st, sizeof st);
  OPENSSL_cleanse(outer, sizeof outer);
}

}  // namespace

bool sha256_streams_supported() noexcept {
  static const bool cpu_has = [] {
    if (kernel_switched_off("VIDUVURAR_SHA256_STREAMS")) return false;
    return cpu_has_sha_ni() && __builtin_cpu_supports("sse4.1");
  }();
  return cpu_has && !streams_disabled.load(std::memory_order_relaxed);
}

void sha256_streams_set_disabled(bool disabled) noexcept {
  streams_disabled.store(disabled, std::memory_order_relaxed);
}

void sha256_streams_blocks(Sha256Streams& state, std::size_t streams, const std::uint8_t* const* input,
                           std::size_t blocks) noexcept {
  using Compress = void (*)(Sha256Streams&, const std::uint8_t* const*, std::uint8_t* const*, std::size_t);
  static constexpr Compress kCompress[kShaStreams] = {compress<1, false>, compress<2, false>, compress<3, false>,
                                                      compress<4, false>};
  VIDU_ASSERT(streams >= 1 && streams <= kShaStreams, "between one and four interleaved streams");
  kCompress[streams - 1](state, input, nullptr, blocks);
}

void sha256_streams_blocks_copying(Sha256Streams& state, std::size_t streams, const std::uint8_t* const* input,
                                   std::uint8_t* const* output, std::size_t blocks) noexcept {
  using Compress = void (*)(Sha256Streams&, const std::uint8_t* const*, std::uint8_t* const*, std::size_t);
  static constexpr Compress kCompress[kShaStreams] = {compress<1, true>, compress<2, true>, compress<3, true>,
                                                      compress<4, true>};
  VIDU_ASSERT(streams >= 1 && streams <= kShaStreams, "between one and four interleaved streams");
  kCompress[streams - 1](state, input, output, blocks);
}

namespace {

void check_streams(std::size_t n, std::size_t prefixes, std::size_t messages, std::size_t tags,
                   std::size_t prefix_len) {
  VIDU_ASSERT(n >= 1 && n <= kShaStreams && prefixes == n && messages == n && tags == n,
              "one keyed state, prefix, message and tag per stream, at most four");
  VIDU_ASSERT(prefix_len <= kShaBlock, "a stream's prefix fits one block");
}

// Without the kernel: each tag by OpenSSL alone, over the copy when there is one.
void hmac_streams_one_by_one(std::span<const HmacSha256* const> keyed, std::span<const std::uint8_t* const> prefixes,
                             std::size_t prefix_len, std::span<const std::uint8_t* const> messages, std::size_t len,
                             std::span<Tag32> tags, std::uint8_t* const* copies) {
  for (std::size_t s = 0; s < keyed.size(); ++s) {
    const std::uint8_t* message = messages[s];
    if (copies != nullptr) {
      if (len > 0) std::memcpy(copies[s], messages[s], len);
      message = copies[s];
    }
    HmacSha256 state = *keyed[s];
    state.update(std::span<const std::uint8_t>(prefixes[s], prefix_len));
    state.update(std::span<const std::uint8_t>(message, len));
    tags[s] = state.finish();
  }
}

}  // namespace

void hmac_sha256_streams(std::span<const HmacSha256* const> keyed, std::span<const std::uint8_t* const> prefixes,
                         std::size_t prefix_len, std::span<const std::uint8_t* const> messages, std::size_t len,
                         std::span<Tag32> tags) noexcept {
  check_streams(keyed.size(), prefixes.size(), messages.size(), tags.size(), prefix_len);
  if (sha256_streams_supported()) {
    hmac_streams_kernel(keyed, prefixes, prefix_len, messages, len, tags, nullptr);
  } else {
    hmac_streams_one_by_one(keyed, prefixes, prefix_len, messages, len, tags, nullptr);
  }
}

void hmac_sha256_streams_copying(std::span<const HmacSha256* const> keyed,
                                 std::span<const std::uint8_t* const> prefixes, std::size_t prefix_len,
                                 std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> copies,
                                 std::size_t len, std::span<Tag32> tags) noexcept {
  check_streams(keyed.size(), prefixes.size(), sources.size(), tags.size(), prefix_len);
  VIDU_ASSERT(copies.size() == sources.size(), "one copy per stream");
  if (sha256_streams_supported()) {
    hmac_streams_kernel(keyed, prefixes, prefix_len, sources, len, tags, copies.data());
  } else {
    hmac_streams_one_by_one(keyed, prefixes, prefix_len, sources, len, tags, copies.data());
  }
}

}  // namespace viduvurar::storage
