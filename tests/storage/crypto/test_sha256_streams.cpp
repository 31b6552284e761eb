// HMAC-SHA256 of 1-4 interleaved SHA-NI streams against OpenSSL's one-shot
// HMAC, and page_mac_batch / seal_batch in every mix of the lane kernel and
// the streams (and neither).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/bytes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sha256_streams.hpp"
#include "storage/crypto/sha256_x16.hpp"
#include "storage/support/vector_registers.hpp"

namespace viduvurar::storage {
namespace {

std::vector<std::uint8_t> sha256_streams_random_bytes_of(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// OpenSSL's HMAC refuses a null key or message pointer even at length 0.
Tag32 one_shot_hmac(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message) {
  static const std::uint8_t kNone = 0;
  Tag32 out;
  unsigned len = 0;
  const std::uint8_t* k = key.empty() ? &kNone : key.data();
  const std::uint8_t* m = message.empty() ? &kNone : message.data();
  EXPECT_NE(HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len), nullptr);
  return out;
}

// One stream of a call: its own key, the bytes its keyed state absorbed
// before the call, its prefix and message.
struct Stream {
  std::vector<std::uint8_t> key, absorbed, prefix, message;
  HmacSha256 keyed;

  Stream(std::size_t key_len, std::size_t absorbed_len, std::size_t prefix_len, std::size_t len, std::mt19937& rng)
      : key(sha256_streams_random_bytes_of(key_len, rng)),
        absorbed(sha256_streams_random_bytes_of(absorbed_len, rng)),
        prefix(sha256_streams_random_bytes_of(prefix_len, rng)),
        message(sha256_streams_random_bytes_of(len, rng)),
        keyed(key) {
    keyed.update(std::span<const std::uint8_t>(absorbed));
  }
  Tag32 expected() const {
    std::vector<std::uint8_t> all(absorbed);
    all.insert(all.end(), prefix.begin(), prefix.end());
    all.insert(all.end(), message.begin(), message.end());
    return one_shot_hmac(key, all);
  }
};

std::vector<Tag32> stream_tags(const std::vector<Stream>& streams) {
  std::vector<const HmacSha256*> keyed;
  std::vector<const std::uint8_t*> prefixes, messages;
  for (const Stream& s : streams) {
    keyed.push_back(&s.keyed);
    prefixes.push_back(s.prefix.data());
    messages.push_back(s.message.data());
  }
  std::vector<Tag32> tags(streams.size());
  hmac_sha256_streams(keyed, prefixes, streams[0].prefix.size(), messages, streams[0].message.size(), tags);
  return tags;
}

// Runs the body with the streams kernel on and then forced off (the kernel
// run is skipped on a CPU without SHA-NI).
class Sha256StreamsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !sha256_streams_supported()) GTEST_SKIP() << "no SHA-NI on this CPU";
    sha256_streams_set_disabled(!GetParam());
  }
  void TearDown() override { sha256_streams_set_disabled(false); }
  std::mt19937 rng_{20261216};
};

// Message lengths around the padding's block boundaries (55/56, 63/64/65)
// and the frame's (ciphertext, tagged bytes, whole frame); prefixes and
// already-absorbed bytes that put the head at one block, two blocks, or
// none, and messages that end inside the head. Keys of other lengths per
// stream (64 is a whole key block; longer keys are hashed first).
TEST_P(Sha256StreamsTest, EveryStreamCountEqualsOneShotHmac) {
  const std::size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, kPageBodySize, kFrameTagOffset, kPageFrameSize};
  struct Lead {
    std::size_t absorbed, prefix;
  };
  const Lead leads[] = {{0, 0}, {4, 20}, {0, 20}, {4, 0}, {63, 1}, {40, 24}, {64, 64}, {100, 50}};
  const std::size_t key_lengths[] = {32, 64, 100, 0};
  for (std::size_t n = 1; n <= kShaStreams; ++n) {
    for (const Lead& lead : leads) {
      for (std::size_t len : lengths) {
        SCOPED_TRACE(::testing::Message() << n << " streams, absorbed " << lead.absorbed << ", prefix " << lead.prefix
                                        << ", length " << len);
        std::vector<Stream> streams;
        for (std::size_t s = 0; s < n; ++s) {
          // A whole key block more absorbed shifts no block boundary.
          const std::size_t absorbed = lead.absorbed + (s == 2 ? kShaBlock : 0);
          streams.emplace_back(key_lengths[s], absorbed, lead.prefix, len, rng_);
        }
        const std::vector<Tag32> tags = stream_tags(streams);
        for (std::size_t s = 0; s < n; ++s) EXPECT_EQ(tags[s], streams[s].expected()) << "stream " << s;
      }
    }
  }
}

// Equal inputs give equal tags in every stream slot, and one changed byte
// changes only its own stream's tag.
TEST_P(Sha256StreamsTest, StreamsDoNotMix) {
  std::vector<Stream> streams;
  for (std::size_t s = 0; s < kShaStreams; ++s) streams.emplace_back(32, 4, 20, kPageBodySize, rng_);
  for (std::size_t s = 1; s < kShaStreams; ++s) {
    streams[s].keyed = streams[0].keyed;
    streams[s].prefix = streams[0].prefix;
    streams[s].message = streams[0].message;
  }
  const std::vector<Tag32> same = stream_tags(streams);
  for (std::size_t s = 1; s < kShaStreams; ++s) EXPECT_EQ(same[s], same[0]);
  for (std::size_t changed = 0; changed < kShaStreams; ++changed) {
    SCOPED_TRACE(changed);
    std::vector<Stream> copy = streams;
    copy[changed].message[kPageBodySize - 1 - changed] ^= 0x20;
    const std::vector<Tag32> tags = stream_tags(copy);
    for (std::size_t s = 0; s < kShaStreams; ++s) {
      if (s == changed) {
        EXPECT_NE(tags[s], same[0]);
      } else {
        EXPECT_EQ(tags[s], same[0]) << "stream " << s;
      }
    }
  }
}

// Messages copied as they are hashed: the tags equal the plain streams'
// (so the one-shot HMAC's), every copy equals its source byte for byte and
// nothing outside it is written, for every stream count, leads that put
// the message's whole blocks at other offsets, and lengths from inside the
// head to a whole frame.
TEST_P(Sha256StreamsTest, CopyingStreamsTagWhatTheyCopy) {
  const std::size_t lengths[] = {0, 1, 40, 63, 64, 65, 130, kPageBodySize, kPageFrameSize};
  const std::size_t prefix_lengths[] = {20, 0, 44, 64};
  for (std::size_t n = 1; n <= kShaStreams; ++n) {
    for (std::size_t prefix_len : prefix_lengths) {
      for (std::size_t len : lengths) {
        SCOPED_TRACE(::testing::Message() << n << " streams, prefix " << prefix_len << ", length " << len);
        std::vector<Stream> streams;
        for (std::size_t s = 0; s < n; ++s) streams.emplace_back(32, 4, prefix_len, len, rng_);
        std::vector<const HmacSha256*> keyed;
        std::vector<const std::uint8_t*> prefixes, sources;
        // One guard byte on each side of every copy.
        std::vector<std::vector<std::uint8_t>> copies(n, std::vector<std::uint8_t>(len + 2, 0xA5));
        std::vector<std::uint8_t*> to;
        for (std::size_t s = 0; s < n; ++s) {
          keyed.push_back(&streams[s].keyed);
          prefixes.push_back(streams[s].prefix.data());
          sources.push_back(streams[s].message.data());
          to.push_back(copies[s].data() + 1);
        }
        std::vector<Tag32> tags(n);
        hmac_sha256_streams_copying(keyed, prefixes, prefix_len, sources, to, len, tags);
        const std::vector<Tag32> plain = stream_tags(streams);
        for (std::size_t s = 0; s < n; ++s) {
          EXPECT_EQ(tags[s], plain[s]) << "stream " << s;
          EXPECT_EQ(tags[s], streams[s].expected()) << "stream " << s;
          EXPECT_EQ(copies[s].front(), 0xA5) << s;
          EXPECT_EQ(copies[s].back(), 0xA5) << s;
          EXPECT_TRUE(std::equal(streams[s].message.begin(), streams[s].message.end(), copies[s].begin() + 1))
              << "stream " << s;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Sha256StreamsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Kernel") : std::string("OpenSsl");
                         });

// Chaining values that started from keyed mid-states are key material: no
// word of a stream's state, as it went in or as it came out, is left in a
// vector register once the kernel returns.
TEST(Sha256StreamsRegisters, NoChainingWordIsLeftInAVectorRegister) {
  if (!sha256_streams_supported()) GTEST_SKIP() << "no SHA-NI on this CPU";
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the register dump needs AVX-512F";
  std::mt19937 rng(5);
  for (std::size_t n = 1; n <= kShaStreams; ++n) {
    SCOPED_TRACE(::testing::Message() << n << " streams");
    struct Call {
      Sha256Streams state;
      std::size_t streams;
      std::vector<std::uint8_t> blocks;
      const std::uint8_t* in[kShaStreams];
    } call{{}, n, sha256_streams_random_bytes_of(kShaStreams * 2 * kShaBlock, rng), {}};
    for (auto& stream : call.state.h) {
      for (auto& word : stream) word = static_cast<std::uint32_t>(rng());
    }
    for (std::size_t s = 0; s < kShaStreams; ++s) call.in[s] = call.blocks.data() + s * 2 * kShaBlock;
    const Sha256Streams before = call.state;
    testing_support::VectorRegisters regs;
    testing_support::vector_registers_after(
        [](void* p) {
          auto& c = *static_cast<Call*>(p);
          sha256_streams_blocks(c.state, c.streams, c.in, 2);
        },
        &call, regs);
    for (const Sha256Streams* state : {&before, static_cast<const Sha256Streams*>(&call.state)}) {
      for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t w = 0; w < 8; ++w) {
          for (std::size_t r = 0; r < regs.size(); ++r) {
            for (std::size_t l = 0; l < 16; ++l) {
              ASSERT_NE(load_le32(regs[r].data() + 4 * l), state->h[s][w])
                  << (state == &before ? "start" : "end") << " word " << w << " of stream " << s << " in register "
                  << r;
            }
          }
        }
      }
    }
  }
}

// Frames with random IVs and ciphertexts, tagged by page_mac_batch and by
// one-shot HMAC over mac_domain, page id, IV and ciphertext.
struct Frames {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<PageId> pages;

  Frames(std::size_t n, std::mt19937& rng) {
    for (std::size_t i = 0; i < n; ++i) {
      bytes.push_back(sha256_streams_random_bytes_of(kPageFrameSize, rng));
      pages.push_back(static_cast<PageId>(rng()));
    }
  }
  std::vector<Tag32> batch_tags(const PageMacState& mac) const {
    std::vector<const std::uint8_t*> ivs, cts;
    for (const auto& f : bytes) {
      ivs.push_back(f.data());
      cts.push_back(f.data() + kFrameBodyOffset);
    }
    std::vector<Tag32> out(bytes.size());
    page_mac_batch(mac, pages, ivs, cts, out);
    return out;
  }
  Tag32 expected(const SecretKey32& key, std::uint32_t domain, std::size_t i) const {
    std::vector<std::uint8_t> message(8);
    store_le32(message.data(), domain);
    store_le32(message.data() + 4, pages[i]);
    message.insert(message.end(), bytes[i].begin(), bytes[i].begin() + kFrameTagOffset);
    return one_shot_hmac(std::vector<std::uint8_t>(key.data(), key.data() + key.size()), message);
  }
};

struct KernelMix {
  bool lanes, streams;
};

class PageMacKernelMixTest : public ::testing::TestWithParam<KernelMix> {
 protected:
  void SetUp() override {
    if (GetParam().lanes && !sha256_x16_supported()) GTEST_SKIP() << "no AVX-512 on this CPU";
    if (GetParam().streams && !sha256_streams_supported()) GTEST_SKIP() << "no SHA-NI on this CPU";
    sha256_x16_set_disabled(!GetParam().lanes);
    sha256_streams_set_disabled(!GetParam().streams);
  }
  void TearDown() override {
    sha256_x16_set_disabled(false);
    sha256_streams_set_disabled(false);
  }
  std::mt19937 rng_{77};
};

// Every count from 1 to 20: streams alone, a lane pass followed by groups
// of streams, and the one-stream path.
TEST_P(PageMacKernelMixTest, EveryFrameCountEqualsOneShotHmac) {
  const SecretKey32 key = random_key32();
  const std::uint32_t domain = static_cast<std::uint32_t>(rng_());
  const PageMacState mac = hmac_sha256_start_u32(key, domain);
  for (std::size_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const Frames frames(n, rng_);
    const std::vector<Tag32> tags = frames.batch_tags(mac);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tags[i], frames.expected(key, domain, i)) << "frame " << i;
  }
}

// A commit's few frames sealed together open one by one as their pages.
TEST_P(PageMacKernelMixTest, SealedBatchesOpenPageByPage) {
  const SecretKey32 dek = random_key32();
  const PageMacState mac = hmac_sha256_start_u32(random_key32(), 5);
  PageSealer sealer(dek, mac);
  for (std::size_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::vector<std::uint8_t>> bodies, frames(n, std::vector<std::uint8_t>(kPageFrameSize));
    std::vector<PageId> pages;
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (std::size_t i = 0; i < n; ++i) {
      bodies.push_back(sha256_streams_random_bytes_of(kPageBodySize, rng_));
      pages.push_back(static_cast<PageId>(10 * i + 3));
      in.push_back(bodies[i].data());
      out.push_back(frames[i].data());
    }
    sealer.seal_batch(pages, in, out);
    std::vector<std::uint8_t> back(kPageBodySize);
    for (std::size_t i = 0; i < n; ++i) {
      const FrameIn frame(frames[i].data(), kPageFrameSize);
      ASSERT_TRUE(decrypt_page(dek, mac, pages[i], frame, PageBodyOut(back.data(), kPageBodySize)).ok()) << i;
      EXPECT_EQ(back, bodies[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, PageMacKernelMixTest,
                         ::testing::Values(KernelMix{true, true}, KernelMix{false, true}, KernelMix{true, false},
                                         KernelMix{false, false}),
                         [](const ::testing::TestParamInfo<KernelMix>& info) {
                           return std::string(info.param.lanes ? "Lanes" : "NoLanes") +
                                  (info.param.streams ? "Streams" : "NoStreams");
                         });

}  // namespace
}  // namespace viduvurar::storage
