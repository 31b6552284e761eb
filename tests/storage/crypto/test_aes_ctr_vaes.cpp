// The VAES AES-256-CTR kernel (on whichever register width the CPU runs it)
// against OpenSSL's EVP AES-256-CTR, byte for byte, and the dispatch of
// aes_ctr.hpp with the kernel on and off.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/crypto/aes256_ctr_vaes.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/hex.hpp"
#include "storage/crypto/random.hpp"
#include "storage/support/vector_registers.hpp"

namespace viduvurar::storage {
namespace {

using Iv = std::array<std::uint8_t, 16>;

std::vector<std::uint8_t> evp_ctr(const SecretKey32& key, const Iv& iv, const std::uint8_t* in, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  int n = 0;
  if (len != 0) EVP_EncryptUpdate(ctx, out.data(), &n, in, static_cast<int>(len));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

SecretKey32 random_key() {
  SecretKey32 k;
  random_bytes(k.span());
  return k;
}

Iv random_iv() {
  Iv iv;
  random_bytes(iv);
  return iv;
}

// An IV whose low 64 bits are 2^64 - blocks_left: the carry into the high
// half happens after `blocks_left` blocks.
Iv low_half_wraps_after(std::uint64_t blocks_left) {
  Iv iv = random_iv();
  const std::uint64_t low = std::uint64_t{0} - blocks_left;
  for (int i = 0; i < 8; ++i) iv[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(low >> (8 * i));
  return iv;
}

std::vector<std::uint8_t> random_data(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (n != 0) random_bytes(std::span<std::uint8_t>(v));
  return v;
}

// Restores the kernel switch however the test ends.
struct KernelOff {
  KernelOff() { aes256_ctr_vaes_set_disabled(true); }
  ~KernelOff() { aes256_ctr_vaes_set_disabled(false); }
};

constexpr std::size_t kLengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 511, 512, 513, 8160, 8192 + 7};

std::vector<Iv> interesting_ivs() {
  Iv all_ff;
  all_ff.fill(0xFF);  // the whole 128 bits wrap after one block
  Iv zero{};
  std::vector<Iv> ivs = {all_ff, zero, random_iv(), random_iv()};
  // The low half wraps at the first block, inside a register, at a register
  // edge, inside the last register of a pass, at a pass edge (16 blocks for
  // 256-bit registers, 32 for 512-bit ones), and in the tail of a page-sized
  // message.
  for (std::uint64_t left : {1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 300, 510}) {
    ivs.push_back(low_half_wraps_after(left));
  }
  Iv high_ff = low_half_wraps_after(7);  // a wrap of the low half that also wraps the high half
  std::memset(high_ff.data(), 0xFF, 8);
  ivs.push_back(high_ff);
  return ivs;
}

TEST(AesCtrVaes, KernelMatchesOpenSslForEveryLengthAndCounterEdge) {
  if (!aes256_ctr_vaes_supported()) GTEST_SKIP() << "no VAES with AVX-512 or AVX2 on this CPU (or switched off)";
  for (int k = 0; k < 3; ++k) {
    const SecretKey32 key = random_key();
    Aes256Schedule schedule;
    aes256_expand_key(key, schedule);
    for (const Iv& iv : interesting_ivs()) {
      for (std::size_t len : kLengths) {
        for (std::size_t misalign : {0, 1, 7}) {
          SCOPED_TRACE("len " + std::to_string(len) + " misalign " + std::to_string(misalign) + " iv " +
                       testing::hex(iv));
          // Bytes around the message catch a write past either end.
          std::vector<std::uint8_t> in_buf = random_data(len + misalign + 64);
          const std::uint8_t* in = in_buf.data() + misalign;
          const auto want = evp_ctr(key, iv, in, len);
          std::vector<std::uint8_t> out_buf(len + 128, 0xA5);
          std::uint8_t* out = out_buf.data() + 64 + misalign;
          aes256_ctr_vaes(schedule, iv.data(), in, out, len);
          EXPECT_EQ(testing::hex(std::vector<std::uint8_t>(out, out + len)), testing::hex(want));
          for (std::size_t i = 0; i < 64 + misalign; ++i) ASSERT_EQ(out_buf[i], 0xA5) << "before, byte " << i;
          for (std::size_t i = 64 + misalign + len; i < out_buf.size(); ++i) {
            ASSERT_EQ(out_buf[i], 0xA5) << "after, byte " << i;
          }
          // In place.
          std::vector<std::uint8_t> inplace(in, in + len);
          aes256_ctr_vaes(schedule, iv.data(), inplace.data(), inplace.data(), len);
          EXPECT_EQ(inplace, want);
        }
      }
    }
  }
}

// The key schedule is AES-256's: FIPS 197 appendix A.3 (the last round key)
// and appendix C.3 (one block under that key), through the CTR kernel with
// the plaintext block as the counter.
TEST(AesCtrVaes, KeyScheduleMatchesFips197) {
  if (!aes256_ctr_vaes_supported()) GTEST_SKIP() << "no VAES with AVX-512 or AVX2 on this CPU (or switched off)";
  SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Aes256Schedule schedule;
  aes256_expand_key(key, schedule);
  Iv block;
  for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(i * 0x11);
  std::array<std::uint8_t, 16> zeros{}, out{};
  aes256_ctr_vaes(schedule, block.data(), zeros.data(), out.data(), 16);
  EXPECT_EQ(testing::hex(out), "8ea2b7ca516745bfeafc49904b496089");

  SecretKey32 a3_key;
  const std::uint8_t a3[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
  std::memcpy(a3_key.data(), a3, 32);
  aes256_expand_key(a3_key, schedule);
  EXPECT_EQ(testing::hex(std::vector<std::uint8_t>(schedule.round_key[14], schedule.round_key[14] + 16)),
            "fe4890d1e6188d0b046df344706c631e");
}

// Round keys are key material: neither the key expansion nor the kernel
// leaves one in a vector register when it returns, where the next signal
// frame or spill would copy it to memory that is never wiped (OpenSSL's
// AES-NI code clears its register bank the same way).
TEST(AesCtrVaes, NoRoundKeyIsLeftInAVectorRegister) {
  if (!aes256_ctr_vaes_supported()) GTEST_SKIP() << "no VAES with AVX-512 or AVX2 on this CPU (or switched off)";
  struct Call {
    SecretKey32 key = random_key();
    Aes256Schedule schedule;
    Iv iv = random_iv();
    std::vector<std::uint8_t> data;
  };
  auto holds_a_round_key = [](const Aes256Schedule& schedule, const testing_support::VectorRegisters& regs) {
    for (std::size_t r = 0; r < regs.size(); ++r) {
      for (std::size_t at = 0; at < 64; at += 16) {
        for (const auto& round_key : schedule.round_key) {
          if (std::memcmp(regs[r].data() + at, round_key, 16) == 0) return "register " + std::to_string(r);
        }
      }
    }
    return std::string();
  };
  testing_support::VectorRegisters regs;
  Call c;
  testing_support::vector_registers_after([](void* p) {
    auto& c = *static_cast<Call*>(p);
    aes256_expand_key(c.key, c.schedule);
  }, &c, regs);
  EXPECT_EQ(holds_a_round_key(c.schedule, regs), "") << "after the key expansion";
  for (std::size_t len : {std::size_t{0}, std::size_t{16}, std::size_t{100}, std::size_t{512}, std::size_t{8160}}) {
    c.data = random_data(len);
    testing_support::vector_registers_after([](void* p) {
      auto& c = *static_cast<Call*>(p);
      aes256_ctr_vaes(c.schedule, c.iv.data(), c.data.data(), c.data.data(), c.data.size());
    }, &c, regs);
    EXPECT_EQ(holds_a_round_key(c.schedule, regs), "") << "after the kernel over " << len << " bytes";
  }
}

// The three entry points with the kernel on (where the CPU has it) and
// switched off give OpenSSL's bytes; a keyed object made before the switch
// keeps its path and stays right.
TEST(AesCtrVaes, DispatchOnAndOffGivesTheSameBytes) {
  const SecretKey32 key = random_key();
  Aes256CtrKeyed keyed_before(key);
  const Aes256CtrContexts shared(key);
  for (bool off : {false, true}) {
    std::unique_ptr<KernelOff> switch_off;
    if (off) switch_off = std::make_unique<KernelOff>();
    Aes256CtrKeyed keyed(key);
    for (const Iv& iv : interesting_ivs()) {
      for (std::size_t len : kLengths) {
        SCOPED_TRACE("off " + std::to_string(off) + " len " + std::to_string(len) + " iv " + testing::hex(iv));
        const auto in = random_data(len);
        const auto want = evp_ctr(key, iv, in.data(), len);
        std::vector<std::uint8_t> got(len);
        aes256_ctr(key, iv.data(), in.data(), got.data(), len);
        EXPECT_EQ(got, want) << "aes256_ctr";
        keyed.apply(iv.data(), in.data(), got.data(), len);
        EXPECT_EQ(got, want) << "keyed";
        keyed_before.apply(iv.data(), in.data(), got.data(), len);
        EXPECT_EQ(got, want) << "keyed before the switch";
        shared.apply(iv.data(), in.data(), got.data(), len);
        EXPECT_EQ(got, want) << "shared";
      }
    }
  }
}

// Keyed objects and the shared contexts, used by several threads at once on
// page-sized and odd-sized messages, with the kernel on and off.
TEST(AesCtrVaes, ThreadsAtOnceGetTheirOwnKeystream) {
  for (bool off : {false, true}) {
    std::unique_ptr<KernelOff> switch_off;
    if (off) switch_off = std::make_unique<KernelOff>();
    const SecretKey32 key = random_key();
    const Aes256CtrContexts shared(key);
    constexpr int kThreads = 6;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Aes256CtrKeyed keyed(key);
        for (int i = 0; i < 200; ++i) {
          const Iv iv = i % 5 == 0 ? low_half_wraps_after(static_cast<std::uint64_t>(1 + i % 40)) : random_iv();
          const std::size_t len = i % 2 == 0 ? 8160 : static_cast<std::size_t>((i * 131 + t * 17) % 1500);
          const auto in = random_data(len);
          const auto want = evp_ctr(key, iv, in.data(), len);
          std::vector<std::uint8_t> a(len), b(len);
          shared.apply(iv.data(), in.data(), a.data(), len);
          keyed.apply(iv.data(), in.data(), b.data(), len);
          if (a != want || b != want) ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, (std::array<int, kThreads>{})) << "kernel off: " << off;
  }
}

}  // namespace
}  // namespace viduvurar::storage
