// AES-256-CTR counter rule, the page cipher, sealed blobs and slot MACs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/hex.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::storage {
namespace {

using testing::hex;

// Checks the page cipher, sealed blobs and slot MACs by comparing their output with values worked
// out another way, and by altering inputs that must then be refused. Keys and plaintexts come from
// small deterministic generators, while the IVs come from the code under test except where a test
// sets its own. The CTR tests compare the one-shot, keyed and shared-context calls with a counter
// stepped by hand. The page tests share a fixture holding both keys, a prepared MAC state, one
// body and one frame; they seal first, then open the frame intact, altered, or under another page
// id or key.
SecretKey32 page_cipher_key_from(std::uint8_t fill) {
  SecretKey32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill * 7 + i);
  return k;
}

// The multiplier alone would repeat every 256 bytes, since i * 31 is taken modulo 256; adding i >>
// 8 shifts each run of 256 by one. With seed 9, byte 0 is 9, byte 1 is 40 and byte 256 is 10, so
// blocks swapped or repeated at that distance still show.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// Keystream built block by block with AES-256-ECB and a 128-bit big-endian
// counter incremented by hand: the independent reference for the CTR rule.
std::vector<std::uint8_t> reference_ctr(const SecretKey32& key, std::array<std::uint8_t, 16> counter,
                                        const std::vector<std::uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> out(in.size());
  // An input that ends inside a block still costs a whole keystream block, of which only the first
  // bytes are used: for 17 bytes the second turn uses ks[0] alone. Empty input makes no turn and
  // returns an empty vector.
  for (std::size_t off = 0; off < in.size(); off += 16) {
    std::uint8_t ks[16];
    int len = 0;
    EVP_EncryptUpdate(ctx, ks, &len, counter.data(), 16);
    for (std::size_t i = 0; i < 16 && off + i < in.size(); ++i) out[off + i] = in[off + i] ^ ks[i];
    // The increment sits in the loop condition: the carry moves one byte to the left only while
    // the byte just raised became 0. A last byte of 0xFE becomes 0xFF and stops there; the next
    // step turns it to 0x00 and raises byte 14. A counter of sixteen 0xFF bytes runs off the left
    // end as all zeros.
    for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(AesCtr, FullWidthCounterCarryMatchesReference) {
  const SecretKey32 key = page_cipher_key_from(1);
  std::array<std::uint8_t, 16> all_ff;
  all_ff.fill(0xFF);
  std::array<std::uint8_t, 16> low32_wraps{};  // carry out of the low 32 bits after two blocks
  low32_wraps[12] = low32_wraps[13] = low32_wraps[14] = 0xFF;
  low32_wraps[15] = 0xFE;
  std::array<std::uint8_t, 16> low64_wraps{};  // carry out of the low 64 bits
  for (std::size_t i = 8; i < 16; ++i) low64_wraps[i] = 0xFF;
  const std::array<std::uint8_t, 16> zero{};
  // One keyed context serves every message in turn: a counter or a buffered
  // keystream byte left over from the previous message would show here.
  Aes256CtrKeyed keyed(key);
  const Aes256CtrContexts shared(key);
  for (const auto& iv : {all_ff, low32_wraps, low64_wraps, zero}) {
    // The lengths sit on both sides of a block boundary, and the carries need enough blocks to
    // appear. The all-0xFF and low-64 IVs carry on entering the second block, so 17 bytes reach
    // it; the low-32 IV carries on entering the third, which only 100 bytes and the page body
    // reach.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                            std::size_t{100}, kPageBodySize}) {
      const auto in = pattern(len, static_cast<std::uint8_t>(len));
      std::vector<std::uint8_t> out(len);
      aes256_ctr(key, iv.data(), in.data(), out.data(), len);
      EXPECT_EQ(hex(out), hex(reference_ctr(key, iv, in))) << "len " << len << " iv " << hex(iv);
      // In place gives the same, and a second pass decrypts.
      std::vector<std::uint8_t> inplace = in;
      aes256_ctr(key, iv.data(), inplace.data(), inplace.data(), len);
      EXPECT_EQ(inplace, out);
      aes256_ctr(key, iv.data(), inplace.data(), inplace.data(), len);
      EXPECT_EQ(inplace, in);
      std::vector<std::uint8_t> by_keyed(len);
      keyed.apply(iv.data(), in.data(), by_keyed.data(), len);
      EXPECT_EQ(by_keyed, out) << "keyed, len " << len << " iv " << hex(iv);
      std::vector<std::uint8_t> by_shared(len);
      shared.apply(iv.data(), in.data(), by_shared.data(), len);
      EXPECT_EQ(by_shared, out) << "shared, len " << len << " iv " << hex(iv);
    }
  }
}

// Contexts lent to several threads at once give every thread the keystream
// of its own IV (a context shared by two threads, or a counter left over
// from another thread's message, would show), and clear() frees them all.
TEST(AesCtr, SharedContextsServeThreadsAtOnceAndAreFreedByClear) {
  const SecretKey32 key = page_cipher_key_from(5);
  const Aes256CtrContexts shared(key);
  constexpr int kThreads = 4;
  // Each thread counts in its own element and the array is read only after the joins, so no lock
  // is needed.
  std::array<int, kThreads> mismatches{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::array<std::uint8_t, 16> iv;
        random_bytes(iv);
        // Every third message is a whole page body and the rest are 1 to 700 bytes, so contexts
        // pass between long and short messages. For i = 1 and t = 2 the length is 1 + 39 = 40,
        // which ends inside a block.
        const std::size_t len = i % 3 == 0 ? kPageBodySize : static_cast<std::size_t>(1 + (i * 37 + t) % 700);
        const auto in = pattern(len, static_cast<std::uint8_t>(i + t));
        std::vector<std::uint8_t> want(len);
        std::vector<std::uint8_t> got(len);
        aes256_ctr(key, iv.data(), in.data(), want.data(), len);
        shared.apply(iv.data(), in.data(), got.data(), len);
        if (got != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::array<int, kThreads>{}));
  // After the joins no context is on loan, so all of them are idle: at least one was made, and no
  // more than the number of threads that could be calling at once.
  EXPECT_GE(shared.idle_count(), 1u);
  EXPECT_LE(shared.idle_count(), static_cast<std::size_t>(kThreads));
  const_cast<Aes256CtrContexts&>(shared).clear();
  EXPECT_EQ(shared.idle_count(), 0u);
  // A call after clear() keys a fresh context.
  const std::array<std::uint8_t, 16> iv{};
  const auto in = pattern(kPageBodySize, 3);
  std::vector<std::uint8_t> want(kPageBodySize), got(kPageBodySize);
  aes256_ctr(key, iv.data(), in.data(), want.data(), in.size());
  shared.apply(iv.data(), in.data(), got.data(), in.size());
  EXPECT_EQ(got, want);
  // Calls made one after another need a single context, which is back in the idle set once the
  // call returns.
  EXPECT_EQ(shared.idle_count(), 1u);
}

// Members are initialized in the order they are declared, so dek must stay above dek_contexts and
// mac_key above mac, which are built from them. The span helpers state a fixed size without
// looking at the vector's own, so a vector passed to them must hold a full frame or body.
struct PageCipherTest : ::testing::Test {
  SecretKey32 dek = page_cipher_key_from(2);
  Aes256CtrContexts dek_contexts{dek};
  SecretKey32 mac_key = page_cipher_key_from(3);
  PageMacState mac = hmac_sha256_start_u32(mac_key, kDefaultMacDomain);
  std::vector<std::uint8_t> body = pattern(kPageBodySize, 9);
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kPageFrameSize);

  PageBodyIn body_in() const { return PageBodyIn(body.data(), kPageBodySize); }
  FrameOut frame_out() { return FrameOut(frame.data(), kPageFrameSize); }
  static FrameIn in(const std::vector<std::uint8_t>& f) { return FrameIn(f.data(), kPageFrameSize); }
  static PageBodyOut out(std::vector<std::uint8_t>& b) { return PageBodyOut(b.data(), kPageBodySize); }
};

TEST_F(PageCipherTest, RoundTripsUnderFreshIvs) {
  encrypt_page(dek, mac, 5, body_in(), frame_out());
  std::vector<std::uint8_t> second(kPageFrameSize);
  encrypt_page(dek, mac, 5, body_in(), FrameOut(second.data(), kPageFrameSize));
  // Page id, body and keys are the same in both calls, so only the IV can make the two frames
  // differ.
  EXPECT_NE(hex(std::span(frame).first(kIvLen)), hex(std::span(second).first(kIvLen)));
  EXPECT_NE(frame, second);
  for (const auto* f : {&frame, &second}) {
    std::vector<std::uint8_t> back(kPageBodySize);
    ASSERT_TRUE(decrypt_page(dek, mac, 5, in(*f), out(back)).ok());
    EXPECT_EQ(back, body);
    std::vector<std::uint8_t> by_contexts(kPageBodySize);
    ASSERT_TRUE(decrypt_page(dek_contexts, mac, 5, in(*f), out(by_contexts)).ok());
    EXPECT_EQ(by_contexts, body);
  }
  // The ciphertext is not the body.
  EXPECT_NE(hex(std::span(frame).subspan(kFrameBodyOffset, 64)), hex(std::span(body).first(64)));
}

TEST_F(PageCipherTest, FrameOfAnotherPageIsTampered) {
  encrypt_page(dek, mac, 5, body_in(), frame_out());
  // The filler makes a write visible: a refused open must leave every byte of the caller's buffer
  // at 0xAB.
  std::vector<std::uint8_t> back(kPageBodySize, 0xAB);
  auto r = decrypt_page(dek, mac, 6, in(frame), out(back));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::PageTampered);
  EXPECT_EQ(r.error().page(), 6u);
  EXPECT_EQ(r.error().message(), "page page:6 failed MAC verification: data has been tampered with");
  EXPECT_EQ(back, std::vector<std::uint8_t>(kPageBodySize, 0xAB));
}

TEST_F(PageCipherTest, EverySingleBitFlipIsDetectedAndLeavesOutputAlone) {
  encrypt_page(dek, mac, 77, body_in(), frame_out());
  std::vector<std::uint8_t> back(kPageBodySize, 0x5A);
  // Misses are added up over the whole frame (IV, ciphertext and tag) and over both ways of
  // opening, so a fault reports one number instead of a failure for each bit.
  std::size_t undetected = 0;
  for (std::size_t byte = 0; byte < kPageFrameSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      frame[byte] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = decrypt_page(dek, mac, 77, in(frame), out(back));
      if (r.ok() || !r.error().is(StorageError::Kind::PageTampered) || r.error().page() != 77) ++undetected;
      auto keyed = decrypt_page(dek_contexts, mac, 77, in(frame), out(back));
      if (keyed.ok() || !keyed.error().is(StorageError::Kind::PageTampered) || keyed.error().page() != 77)
        ++undetected;
      // The same mask applied twice restores the byte, so each attempt sees exactly one changed
      // bit. The successful open after the loops depends on this too.
      frame[byte] ^= static_cast<std::uint8_t>(1u << bit);
    }
  }
  EXPECT_EQ(undetected, 0u);
  // Nothing refills the buffer between attempts, so one comparison here covers the refusals of
  // both overloads.
  EXPECT_EQ(back, std::vector<std::uint8_t>(kPageBodySize, 0x5A));
  ASSERT_TRUE(decrypt_page(dek, mac, 77, in(frame), out(back)).ok());
  EXPECT_EQ(back, body);
}

TEST_F(PageCipherTest, AllZeroFrameAndWrongKeysAreTampered) {
  std::vector<std::uint8_t> zero(kPageFrameSize, 0);
  std::vector<std::uint8_t> back(kPageBodySize);
  EXPECT_FALSE(decrypt_page(dek, mac, 0, in(zero), out(back)).ok());
  encrypt_page(dek, mac, 1, body_in(), frame_out());
  // The domain and the encryption key stay right here; the MAC key alone differs, and that must be
  // enough for a refusal.
  const PageMacState other_key = hmac_sha256_start_u32(page_cipher_key_from(4), kDefaultMacDomain);
  EXPECT_FALSE(decrypt_page(dek, other_key, 1, in(frame), out(back)).ok());
}

TEST_F(PageCipherTest, RawKeyEncryptionMatchesPreparedStateAndBindsMacDomain) {
  encrypt_page_with_keys(dek, mac_key, 3, 7, body_in(), frame_out());
  std::vector<std::uint8_t> back(kPageBodySize);
  const PageMacState domain7 = hmac_sha256_start_u32(mac_key, 7);
  ASSERT_TRUE(decrypt_page(dek, domain7, 3, in(frame), out(back)).ok());
  EXPECT_EQ(back, body);
  // 0x07000000 is 7 with its four bytes reversed, so a domain hashed without regard to byte order
  // would show.
  for (std::uint32_t other : {0u, 1u, 8u, 0x07000000u}) {
    const PageMacState state = hmac_sha256_start_u32(mac_key, other);
    EXPECT_FALSE(decrypt_page(dek, state, 3, in(frame), out(back)).ok()) << other;
  }
  // The tag is HMAC(MAC key, mac_domain || page id || IV || ciphertext).
  std::vector<std::uint8_t> message = {7, 0, 0, 0, 3, 0, 0, 0};
  message.insert(message.end(), frame.begin(), frame.begin() + kFrameTagOffset);
  EXPECT_EQ(hex(hmac_sha256(mac_key.span(), message)), hex(std::span(frame).subspan(kFrameTagOffset)));
}

// A frame laid out by hand under an IV of sixteen 0xFF bytes: the counter of
// the second block wraps to zero and the body still comes back.
TEST_F(PageCipherTest, AllOnesIvRoundTrips) {
  // The order of steps matters: the IV has to be in the frame before encryption reads it from
  // there, and the tag is computed over the finished ciphertext.
  std::fill(frame.begin(), frame.begin() + kIvLen, 0xFF);
  aes256_ctr(dek, frame.data(), body.data(), frame.data() + kFrameBodyOffset, kPageBodySize);
  const Tag32 tag =
      page_mac(mac, 9, std::span<const std::uint8_t, kIvLen>(frame.data(), kIvLen),
               std::span<const std::uint8_t, kPageBodySize>(frame.data() + kFrameBodyOffset, kPageBodySize));
  std::copy(tag.begin(), tag.end(), frame.begin() + kFrameTagOffset);
  std::vector<std::uint8_t> back(kPageBodySize);
  ASSERT_TRUE(decrypt_page(dek, mac, 9, in(frame), out(back)).ok());
  EXPECT_EQ(back, body);
}

// A commit's sealer: frames of several batches (one drawn short, so that a
// seal draws for itself) open as their pages, carry the reference keystream
// under their own IV, and no two share an IV.
TEST_F(PageCipherTest, SealerFramesOpenAsTheirPagesUnderDistinctIvs) {
  PageSealer sealer(dek, mac);
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint8_t>> bodies;
  PageId page = 40;
  for (std::size_t drawn : {std::size_t{1}, std::size_t{3}, PageSealer::kBatch}) {
    sealer.prepare(drawn);
    // The round that prepares 3 IVs seals 5 pages, so its last two seals go beyond what was
    // prepared. Page ids run on across the rounds, which is why frame i is later opened as page 40
    // + i.
    for (std::size_t i = 0; i < drawn + (drawn == 3 ? 2 : 0); ++i) {
      bodies.push_back(pattern(kPageBodySize, static_cast<std::uint8_t>(page)));
      frames.emplace_back(kPageFrameSize);
      sealer.seal(page, PageBodyIn(bodies.back().data(), kPageBodySize),
                  FrameOut(frames.back().data(), kPageFrameSize));
      ++page;
    }
  }
  std::set<std::string> ivs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const PageId id = static_cast<PageId>(40 + i);
    const auto& f = frames[i];
    ivs.insert(hex(std::span(f).first(kIvLen)));
    std::vector<std::uint8_t> back(kPageBodySize);
    ASSERT_TRUE(decrypt_page(dek, mac, id, in(f), out(back)).ok()) << id;
    EXPECT_EQ(back, bodies[i]);
    EXPECT_FALSE(decrypt_page(dek, mac, id + 1, in(f), out(back)).ok());
    std::array<std::uint8_t, 16> iv;
    std::copy_n(f.begin(), kIvLen, iv.begin());
    const auto expected = reference_ctr(dek, iv, bodies[i]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin() + kFrameBodyOffset)) << id;
  }
  // The set drops duplicates, so equal sizes mean that no IV occurred twice.
  EXPECT_EQ(ivs.size(), frames.size());
}

// IVs drawn ahead are kept per thread for later seals, across sealers (so
// across commits); a child process made by fork must not seal under the ones
// its parent will use. The child and the parent each seal one page right
// after the fork, and the child sends its IV back through a pipe: the two
// differ, and no IV repeats in the parent over several draws and sealers.
TEST_F(PageCipherTest, StockedIvsAreNeverSharedWithAForkedChildOrReused) {
  std::vector<std::uint8_t> f(kPageFrameSize);
  PageSealer(dek, mac).seal(1, body_in(), FrameOut(f.data(), kPageFrameSize));  // the stock is drawn
  std::set<std::string> ivs{hex(std::span(f).first(kIvLen))};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child gets a copy of the parent's memory, including any IVs this thread still has in stock
  // from the seal above. Without that earlier seal there might be nothing to inherit and the test
  // would prove little.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::uint8_t> g(kPageFrameSize);
    PageSealer(dek, mac).seal(2, body_in(), FrameOut(g.data(), kPageFrameSize));
    const bool written = write(fds[1], g.data(), kIvLen) == static_cast<ssize_t>(kIvLen);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test runner. The exit status carries the result, as a failed expectation
    // in the child would not reach the parent.
    _exit(written ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies before writing gives the
  // read below an end of file instead of blocking it forever.
  close(fds[1]);
  std::array<std::uint8_t, kIvLen> child_iv{};
  ASSERT_EQ(read(fds[0], child_iv.data(), kIvLen), static_cast<ssize_t>(kIvLen));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::uint8_t> back(kPageBodySize);
  // Steps of five pages up to three batches' worth make the stock run out and be drawn again, at
  // points that need not fall on the edge of a sealer.
  for (PageId page = 2; page < 2 + 3 * PageSealer::kBatch; page += 5) {
    PageSealer sealer(dek, mac);  // a commit of five pages
    for (PageId p = page; p < page + 5; ++p) {
      sealer.seal(p, body_in(), FrameOut(f.data(), kPageFrameSize));
      EXPECT_TRUE(ivs.insert(hex(std::span(f).first(kIvLen))).second) << p;
      // Page 2 is the parent's first seal after the fork, the one that would take the same stocked
      // IV as the child.
      if (p == 2) {
        EXPECT_NE(hex(std::span(f).first(kIvLen)), hex(child_iv));
      }
      ASSERT_TRUE(decrypt_page(dek, mac, p, in(f), out(back)).ok()) << p;
      EXPECT_EQ(back, body);
    }
  }
}

TEST_F(PageCipherTest, ThreadsShareOnePreparedState) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. It also keeps the
    // page ids apart: thread 0 uses 0 to 49, thread 1 uses 100 to 149.
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> f(kPageFrameSize), back(kPageBodySize);
      for (PageId page = 0; page < 50; ++page) {
        encrypt_page(dek, mac, page + 100 * t, body_in(), FrameOut(f.data(), kPageFrameSize));
        if (!decrypt_page(dek, mac, page + 100 * t, in(f), out(back)).ok() || back != body) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

struct SealedBlobTest : ::testing::Test {
  ContentKeys keys = derive_rck_subkeys(page_cipher_key_from(5));
};

TEST_F(SealedBlobTest, RoundTripsAnyLengthWithFreshIvs) {
  for (std::size_t n : {0, 1, 15, 16, 17, 1000}) {
    const auto plain = pattern(n, 3);
    const auto a = seal(keys, 7, plain);
    const auto b = seal(keys, 7, plain);
    // The overhead is a 16-byte IV in front and a 32-byte tag behind, so an empty plaintext still
    // gives a 48-byte blob that must open.
    ASSERT_EQ(a.size(), n + 48);
    EXPECT_NE(a, b);
    for (const auto* blob : {&a, &b}) {
      auto back = open_sealed(keys, 7, *blob);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST_F(SealedBlobTest, TamperingWrongIdWrongKeyAndShortBlobsFail) {
  const auto blob = seal(keys, 7, pattern(40, 1));
  std::vector<std::vector<std::uint8_t>> bad;
  // A 40-byte plaintext gives an 88-byte blob, so the offsets hit the first IV byte, the first and
  // last ciphertext bytes (16 and 55) and the last tag byte (87).
  for (std::size_t i : {std::size_t{0}, std::size_t{16}, std::size_t{55}, blob.size() - 1}) {
    bad.push_back(blob);
    bad.back()[i] ^= 0x01;
  }
  bad.push_back(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1));  // truncated
  bad.push_back(std::vector<std::uint8_t>(47, 0));                         // shorter than IV + tag
  for (const auto& b : bad) {
    auto r = open_sealed(keys, 7, b);
    ASSERT_FALSE(r.ok());
    // Every cause gives the same message, so a caller can't tell a damaged blob from one that is
    // too short.
    EXPECT_EQ(r.error().message(), "region content failed authentication (wrong key or erased region)");
  }
  EXPECT_FALSE(open_sealed(keys, 8, blob).ok());
  EXPECT_FALSE(open_sealed(derive_rck_subkeys(page_cipher_key_from(6)), 7, blob).ok());
  // The tag covers the bound id as 8 little-endian bytes, then IV and ciphertext.
  std::vector<std::uint8_t> message = {7, 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), blob.begin(), blob.end() - 32);
  EXPECT_EQ(hex(hmac_sha256(keys.mac_key.span(), message)), hex(std::span(blob).last(32)));
}

TEST(SlotMac, AnySingleBitChangeFailsVerification) {
  const SecretKey32 key = page_cipher_key_from(8);
  for (std::size_t len : {28, 60}) {
    auto msg = pattern(len, 4);
    Tag32 tag = slot_mac(key, msg);
    EXPECT_TRUE(verify_slot_mac(key, msg, tag));
    // A step of 5 is less than 8, so every message byte is hit at least once, and all eight bit
    // positions come up in turn. For 28 bytes that makes 45 flips out of 224 bits.
    for (std::size_t bit = 0; bit < len * 8; bit += 5) {
      msg[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify_slot_mac(key, msg, tag));
      msg[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    // The message is whole again by now, so a refusal here comes from the tag alone, of which all
    // 256 bits are tried.
    for (std::size_t bit = 0; bit < 256; ++bit) {
      tag[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify_slot_mac(key, msg, tag));
      tag[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
}

}  // namespace
}  // namespace viduvurar::storage
