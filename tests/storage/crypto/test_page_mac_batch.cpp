// Tags of many frames at once (the lane-wise SHA-256 and its fallback) against
// one-shot HMAC-SHA256 and page_mac frame by frame; frames tagged as they are
// copied.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sha256_x16.hpp"
#include "storage/support/vector_registers.hpp"

namespace viduvurar::storage {
namespace {

// Frames with random IVs and ciphertexts (the MAC does not care whether
// the bytes are a real encryption) and random page ids.
struct Batch {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<PageId> pages;

  Batch(std::size_t n, std::mt19937& rng) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> f(kPageFrameSize);
      for (auto& b : f) b = static_cast<std::uint8_t>(rng());
      frames.push_back(std::move(f));
      pages.push_back(static_cast<PageId>(rng()));
    }
  }
  std::vector<Tag32> tags(const PageMacState& mac) const {
    std::vector<const std::uint8_t*> ivs, cts;
    for (const auto& f : frames) {
      ivs.push_back(f.data());
      cts.push_back(f.data() + kFrameBodyOffset);
    }
    std::vector<Tag32> out(frames.size());
    page_mac_batch(mac, pages, ivs, cts, out);
    return out;
  }
  Tag32 one(const PageMacState& mac, std::size_t i) const {
    return page_mac(mac, pages[i], std::span<const std::uint8_t, kIvLen>(frames[i].data(), kIvLen),
                    std::span<const std::uint8_t, kPageBodySize>(frames[i].data() + kFrameBodyOffset, kPageBodySize));
  }
};

// HMAC-SHA256 in one call of OpenSSL over prefix || page id || IV || ciphertext.
Tag32 reference_tag(const SecretKey32& key, const std::vector<std::uint8_t>& prefix, PageId page,
                    const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> msg(prefix);
  std::uint8_t id[4];
  store_le32(id, page);
  msg.insert(msg.end(), id, id + 4);
  msg.insert(msg.end(), frame.begin(), frame.begin() + kFrameTagOffset);
  Tag32 out;
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// Runs the body with the lane kernel on and then forced off (the lane run
// is skipped on a CPU without it).
class PageMacBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !sha256_x16_supported()) GTEST_SKIP() << "no AVX-512 on this CPU";
    sha256_x16_set_disabled(!GetParam());
  }
  void TearDown() override { sha256_x16_set_disabled(false); }
  std::mt19937 rng_{20261215};
};

TEST_P(PageMacBatchTest, EveryBatchSizeMatchesPageMacAndOneShotHmac) {
  const SecretKey32 key = random_key32();
  const std::uint32_t domain = static_cast<std::uint32_t>(rng_());
  const PageMacState mac = hmac_sha256_start_u32(key, domain);
  std::vector<std::uint8_t> prefix(4);
  store_le32(prefix.data(), domain);
  // Below, at and past one lane pass; a remainder tagged in streams (23, 24,
  // 40) and by a second pass (26, 42).
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 17; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {23, 24, 26, 40, 42});
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const Batch batch(n, rng_);
    const std::vector<Tag32> tags = batch.tags(mac);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(tags[i], batch.one(mac, i)) << "frame " << i;
      EXPECT_EQ(tags[i], reference_tag(key, prefix, batch.pages[i], batch.frames[i])) << "frame " << i;
    }
  }
}

// The head and tail of the lane layout depend on how many bytes the keyed
// state still holds: lengths that make the head or the padded tail take one
// block or two.
TEST_P(PageMacBatchTest, AnyPendingPrefixLengthMatchesOneShotHmac) {
  const SecretKey32 key = random_key32();
  const Batch batch(16, rng_);
  for (std::size_t len : {0, 1, 4, 40, 44, 45, 52, 63, 64, 100}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> prefix(len);
    for (auto& b : prefix) b = static_cast<std::uint8_t>(rng_());
    HmacSha256 mac(key.span());
    mac.update(std::span<const std::uint8_t>(prefix));
    const std::vector<Tag32> tags = batch.tags(mac);
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
      EXPECT_EQ(tags[i], reference_tag(key, prefix, batch.pages[i], batch.frames[i])) << "frame " << i;
    }
  }
}

TEST_P(PageMacBatchTest, AChangedByteChangesOnlyThatFramesTag) {
  const PageMacState mac = hmac_sha256_start_u32(random_key32(), 1);
  const Batch base(16, rng_);
  const std::vector<Tag32> before = base.tags(mac);
  struct Change {
    const char* what;
    std::size_t frame;
    std::size_t offset;  // into the frame; kPageFrameSize means the page id
  };
  const Change changes[] = {
      {"page id", 3, kPageFrameSize},
      {"first IV byte", 0, 0},
      {"last IV byte", 15, kIvLen - 1},
      {"first ciphertext byte", 7, kFrameBodyOffset},
      {"a ciphertext byte in the middle", 9, kFrameBodyOffset + 4000},
      {"last ciphertext byte", 12, kFrameTagOffset - 1},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Batch changed = base;
    if (c.offset == kPageFrameSize) {
      changed.pages[c.frame] ^= 1;
    } else {
      changed.frames[c.frame][c.offset] ^= 0x01;
    }
    const std::vector<Tag32> after = changed.tags(mac);
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (i == c.frame) {
        EXPECT_NE(after[i], before[i]);
        EXPECT_EQ(after[i], changed.one(mac, i));
      } else {
        EXPECT_EQ(after[i], before[i]) << "frame " << i;
      }
    }
  }
}

TEST_P(PageMacBatchTest, SealedBatchFramesOpenAsTheirPages) {
  const SecretKey32 dek = random_key32();
  const PageMacState mac = hmac_sha256_start_u32(random_key32(), 7);
  PageSealer sealer(dek, mac);
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{16}, std::size_t{21}, PageSealer::kBatch}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<std::uint8_t>> bodies(n, std::vector<std::uint8_t>(kPageBodySize));
    std::vector<std::vector<std::uint8_t>> frames(n, std::vector<std::uint8_t>(kPageFrameSize));
    std::vector<PageId> pages;
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& b : bodies[i]) b = static_cast<std::uint8_t>(rng_());
      pages.push_back(static_cast<PageId>(100 + i));
      in.push_back(bodies[i].data());
      out.push_back(frames[i].data());
    }
    if (n > 2) sealer.prepare(n / 2);
    sealer.seal_batch(pages, in, out);
    std::vector<std::uint8_t> back(kPageBodySize);
    for (std::size_t i = 0; i < n; ++i) {
      const FrameIn frame(frames[i].data(), kPageFrameSize);
      ASSERT_TRUE(decrypt_page(dek, mac, pages[i], frame, PageBodyOut(back.data(), kPageBodySize)).ok());
      EXPECT_EQ(back, bodies[i]);
      // Opened as another page, the frame is tampered.
      EXPECT_FALSE(decrypt_page(dek, mac, pages[i] + 1, frame, PageBodyOut(back.data(), kPageBodySize)).ok());
      if (i > 0) {
        EXPECT_NE(0, std::memcmp(frames[i].data(), frames[i - 1].data(), kIvLen)) << "IVs differ";
      }
    }
  }
}

// A batch open against decrypt_page frame by frame: every frame whose tag
// matches is decrypted; a frame with one changed byte (IV, ciphertext, tag)
// or opened under another id is refused and its body left as it was.
TEST_P(PageMacBatchTest, OpenedFramesAreExactlyThoseDecryptPageOpens) {
  const SecretKey32 dek = random_key32();
  const PageMacState mac = hmac_sha256_start_u32(random_key32(), 9);
  const Aes256CtrContexts aes(dek);
  const std::size_t damage_at[] = {0, 5, kFrameBodyOffset + 77, kFrameTagOffset + 3};
  for (std::size_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::vector<std::uint8_t>> bodies(n, std::vector<std::uint8_t>(kPageBodySize));
    std::vector<std::vector<std::uint8_t>> frames(n, std::vector<std::uint8_t>(kPageFrameSize));
    std::vector<PageId> pages;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& b : bodies[i]) b = static_cast<std::uint8_t>(rng_());
      pages.push_back(static_cast<PageId>(rng_() % 1000));
      encrypt_page(dek, mac, pages[i], PageBodyIn(bodies[i].data(), kPageBodySize),
                   FrameOut(frames[i].data(), kPageFrameSize));
    }
    // one frame damaged (the 0 offset: left whole but opened as another id)
    const std::size_t victim = n / 2;
    const std::size_t offset = damage_at[n % 4];
    if (offset == 0) {
      pages[victim] += 1;
    } else {
      frames[victim][offset] ^= 0x01;
    }
    std::vector<std::vector<std::uint8_t>> out(n, std::vector<std::uint8_t>(kPageBodySize, 0xEE));
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> body_out;
    for (std::size_t i = 0; i < n; ++i) {
      in.push_back(frames[i].data());
      body_out.push_back(out[i].data());
    }
    std::unique_ptr<bool[]> opened(new bool[n]);
    open_frames(aes, mac, pages, in, body_out, std::span(opened.get(), n));
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> one(kPageBodySize);
      const bool ok =
          decrypt_page(dek, mac, pages[i], FrameIn(frames[i].data(), kPageFrameSize), PageBodyOut(one.data(), kPageBodySize))
              .ok();
      EXPECT_EQ(opened[i], ok) << i;
      EXPECT_EQ(ok, i != victim) << i;
      if (ok) {
        EXPECT_EQ(out[i], bodies[i]) << i;
      } else {
        EXPECT_EQ(out[i], std::vector<std::uint8_t>(kPageBodySize, 0xEE)) << "a refused frame's body is untouched";
      }
    }
  }
}

// The HMAC mid-states are key material: no word of either is left in every
// lane of a vector register once a lane pass returns (the pass broadcasts
// each word of a mid-state over a register), where the next signal frame
// or spill would copy it to memory that is never wiped.
TEST(PageMacBatchLanes, NoMidStateIsLeftInAVectorRegister) {
  if (!sha256_x16_supported()) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::mt19937 rng(11);
  struct Call {
    PageMacState mac;
    Batch batch;
  } call{hmac_sha256_start_u32(random_key32(), 7), Batch(16, rng)};
  testing_support::VectorRegisters regs;
  testing_support::vector_registers_after([](void* p) {
    auto& c = *static_cast<Call*>(p);
    (void)c.batch.tags(c.mac);
  }, &call, regs);
  for (const SHA256_CTX* state : {&call.mac.inner_state(), &call.mac.outer_state()}) {
    for (std::size_t w = 0; w < 8; ++w) {
      for (std::size_t r = 0; r < regs.size(); ++r) {
        std::size_t lanes = 0;
        for (std::size_t l = 0; l < 16; ++l) lanes += load_le32(regs[r].data() + 4 * l) == state->h[w] ? 1 : 0;
        EXPECT_LT(lanes, 16u) << (state == &call.mac.inner_state() ? "inner" : "outer") << " word " << w
                              << " in register " << r;
      }
    }
  }
}

// Frames tagged while they are copied out of memory another process may
// write: the copying lane kernel against the plain one, and the copying
// batch open against open_frames, including a source rewritten by another
// process during the open.

std::vector<std::uint8_t> random_bytes_of(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Digests and copies for every count of copying lanes (the rest hashed only,
// with a null output) and block counts around a frame's 126.
TEST(Sha256LanesCopying, DigestsEqualThePlainKernelsAndCopiesEqualTheSources) {
  if (!sha256_x16_supported()) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::mt19937 rng(41);
  for (std::size_t blocks : {1, 2, 7, 126, 129}) {
    std::vector<std::vector<std::uint8_t>> sources;
    std::array<const std::uint8_t*, kShaLanes> in{};
    for (std::size_t lane = 0; lane < kShaLanes; ++lane) {
      sources.push_back(random_bytes_of(blocks * kShaBlock, rng));
      in[lane] = sources[lane].data();
    }
    Sha256Lanes start;
    for (auto& word : start.h) {
      for (auto& lane_word : word) lane_word = static_cast<std::uint32_t>(rng());
    }
    Sha256Lanes plain = start;
    sha256_x16_blocks(plain, in, blocks);
    for (std::size_t copying = 0; copying <= kShaLanes; ++copying) {
      SCOPED_TRACE(::testing::Message() << blocks << " blocks, " << copying << " copying lanes");
      // One guard byte on each side of every copy.
      std::vector<std::vector<std::uint8_t>> copies(kShaLanes, std::vector<std::uint8_t>(blocks * kShaBlock + 2, 0xA5));
      std::array<std::uint8_t*, kShaLanes> out{};
      for (std::size_t lane = 0; lane < copying; ++lane) out[lane] = copies[lane].data() + 1;
      Sha256Lanes fused = start;
      sha256_x16_blocks_copying(fused, in, out, blocks);
      EXPECT_EQ(std::memcmp(fused.h, plain.h, sizeof plain.h), 0);
      for (std::size_t lane = 0; lane < kShaLanes; ++lane) {
        const std::vector<std::uint8_t>& c = copies[lane];
        EXPECT_EQ(c.front(), 0xA5) << lane;
        EXPECT_EQ(c.back(), 0xA5) << lane;
        if (lane < copying) {
          EXPECT_EQ(std::memcmp(c.data() + 1, sources[lane].data(), blocks * kShaBlock), 0) << lane;
        } else {
          EXPECT_EQ(c, std::vector<std::uint8_t>(blocks * kShaBlock + 2, 0xA5)) << "lane " << lane << " is not copied";
        }
      }
    }
  }
}

// Sealed pages in source frames, and the private frames and bodies a copying
// open fills.
struct Sealed {
  std::vector<PageId> pages;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::vector<std::uint8_t>> sources;

  Sealed(std::size_t n, const SecretKey32& dek, const PageMacState& mac, std::mt19937& rng) {
    for (std::size_t i = 0; i < n; ++i) {
      pages.push_back(static_cast<PageId>(rng() % 5000));
      bodies.push_back(random_bytes_of(kPageBodySize, rng));
      sources.emplace_back(kPageFrameSize);
      encrypt_page(dek, mac, pages[i], PageBodyIn(bodies[i].data(), kPageBodySize),
                   FrameOut(sources[i].data(), kPageFrameSize));
    }
  }
};

struct Opened {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::unique_ptr<bool[]> opened;
};

// open_frames_copying over `from` (one source frame per page).
Opened open_copying(const Aes256CtrContexts& aes, const PageMacState& mac, const std::vector<PageId>& pages,
                    const std::vector<const std::uint8_t*>& from) {
  const std::size_t n = pages.size();
  Opened o{std::vector<std::vector<std::uint8_t>>(n, std::vector<std::uint8_t>(kPageFrameSize, 0xCC)),
           std::vector<std::vector<std::uint8_t>>(n, std::vector<std::uint8_t>(kPageBodySize, 0xEE)),
           std::unique_ptr<bool[]>(new bool[n])};
  std::vector<std::uint8_t*> to, body_out;
  for (std::size_t i = 0; i < n; ++i) {
    to.push_back(o.frames[i].data());
    body_out.push_back(o.bodies[i].data());
  }
  open_frames_copying(aes, mac, pages, from, to, body_out, std::span(o.opened.get(), n));
  return o;
}

// Every batch size, and keyed prefixes of lengths that move where the
// ciphertext's whole blocks start and end in the frame (so the bytes copied
// before the pass, head and tail, differ in length): the same outcomes and
// bodies as open_frames, each private frame a copy of its source, and a
// source damaged before the call refused with its copy holding the damage.
TEST_P(PageMacBatchTest, OpensWhatOpenFramesOpensFromExactCopies) {
  const SecretKey32 dek = random_key32();
  const SecretKey32 key = random_key32();
  const Aes256CtrContexts aes(dek);
  const std::size_t damage_at[] = {3, kFrameBodyOffset + 20, kFrameBodyOffset + 4000, kFrameTagOffset - 1,
                                   kFrameTagOffset + 31};
  for (std::size_t prefix : {4, 0, 40, 45, 63}) {
    HmacSha256 mac(key.span());
    mac.update(std::span<const std::uint8_t>(random_bytes_of(prefix, rng_)));
    for (std::size_t n = 1; n <= 20; ++n) {
      SCOPED_TRACE(::testing::Message() << n << " frames, prefix " << prefix);
      Sealed sealed(n, dek, mac, rng_);
      const std::size_t victim = n / 2;
      if (n % 3 != 0) sealed.sources[victim][damage_at[n % 5]] ^= 0x10;
      std::vector<const std::uint8_t*> from;
      for (const auto& s : sealed.sources) from.push_back(s.data());
      const Opened got = open_copying(aes, mac, sealed.pages, from);

      std::vector<std::vector<std::uint8_t>> plain(n, std::vector<std::uint8_t>(kPageBodySize, 0xEE));
      std::vector<std::uint8_t*> plain_out;
      for (auto& b : plain) plain_out.push_back(b.data());
      std::unique_ptr<bool[]> plain_opened(new bool[n]);
      open_frames(aes, mac, sealed.pages, from, plain_out, std::span(plain_opened.get(), n));
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got.frames[i], sealed.sources[i]) << "frame " << i << " copied whole";
        EXPECT_EQ(got.opened[i], plain_opened[i]) << i;
        EXPECT_EQ(got.opened[i], n % 3 == 0 || i != victim) << i;
        EXPECT_EQ(got.bodies[i], plain[i]) << i;
        if (got.opened[i]) {
          EXPECT_EQ(got.bodies[i], sealed.bodies[i]) << i;
        }
      }
    }
  }
}

// Another process rewrites ciphertext bytes of the shared source frames
// (flipping them and back) all through many copying opens. A frame that
// opens must be the sealed frame exactly, copy and body both: tagging the
// source and decrypting a second read of it would let a flipped byte
// through into an opened body.
TEST_P(PageMacBatchTest, ASourceRewrittenDuringTheOpenNeverYieldsUnauthenticatedBytes) {
  const SecretKey32 dek = random_key32();
  const PageMacState mac = hmac_sha256_start_u32(random_key32(), 3);
  const Aes256CtrContexts aes(dek);
  constexpr std::size_t kFrames = 16;
  Sealed sealed(kFrames, dek, mac, rng_);
  // The frames, then one word the writer sets once it is flipping bytes.
  const std::size_t bytes = kFrames * kPageFrameSize + sizeof(std::uint64_t);
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* frames = static_cast<std::uint8_t*>(shared);
  auto* writing = reinterpret_cast<std::atomic<std::uint64_t>*>(frames + kFrames * kPageFrameSize);
  std::vector<const std::uint8_t*> from;
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::memcpy(frames + i * kPageFrameSize, sealed.sources[i].data(), kPageFrameSize);
    from.push_back(frames + i * kPageFrameSize);
  }
  // Killed however the test ends.
  struct Writer {
    pid_t pid = ::fork();
    ~Writer() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } writer;
  ASSERT_GE(writer.pid, 0);
  if (writer.pid == 0) {
    // Flips one byte at a time in every frame's ciphertext, holds it a
    // while, and flips it back.
    volatile std::uint8_t* v = frames;
    writing->store(1, std::memory_order_release);
    for (std::uint64_t k = 0;; ++k) {
      const std::size_t at = (k % kFrames) * kPageFrameSize + kFrameBodyOffset + (k * 977) % kPageBodySize;
      v[at] = static_cast<std::uint8_t>(v[at] ^ 0x04);
      for (int spin = 0; spin < 200; ++spin) (void)v[at];
      v[at] = static_cast<std::uint8_t>(v[at] ^ 0x04);
    }
  }
  // The opens begin once the writer runs, and go on until both outcomes
  // were seen (a busy machine may leave the writer off the CPU for a
  // while), within a time limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writing->load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::size_t opened = 0, refused = 0;
  for (int round = 0; round < 300 || ((refused == 0 || opened == 0) && std::chrono::steady_clock::now() < limit);
       ++round) {
    const Opened got = open_copying(aes, mac, sealed.pages, from);
    for (std::size_t i = 0; i < kFrames; ++i) {
      if (!got.opened[i]) {
        ++refused;
        continue;
      }
      ++opened;
      ASSERT_EQ(got.frames[i], sealed.sources[i]) << "round " << round << ", frame " << i;
      ASSERT_EQ(got.bodies[i], sealed.bodies[i]) << "round " << round << ", frame " << i;
    }
  }
  ::kill(writer.pid, SIGKILL);
  ::munmap(shared, bytes);
  // Both outcomes occur, or the race was never run.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, PageMacBatchTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Lanes") : std::string("Fallback");
                         });

}  // namespace
}  // namespace viduvurar::storage
