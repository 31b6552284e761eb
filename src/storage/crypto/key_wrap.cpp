#include "storage/crypto/key_wrap.hpp"

#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/panic.hpp"
#include "storage/crypto/aes256_ctr_vaes.hpp"
#include "storage/crypto/clear_vector_registers.hpp"

namespace viduvurar::storage {

namespace {

// RFC 3394 over single AES-256 blocks. OpenSSL's own key-wrap cipher runs
// its block function without the processor's AES instructions on x86 (and is
// fetched and keyed per call), which made one wrap cost about as much as
// sealing the value it protects. Where the AES-CTR kernel runs (the CPU has
// AES-NI and VAES and the kernel is not switched off, aes256_ctr_vaes.hpp),
// the blocks come from AES-NI on a schedule expanded on the stack; elsewhere
// from AES-256-ECB, which OpenSSL runs on AES-NI where the CPU has it and on
// its constant-time fallback otherwise. Keying an OpenSSL context and
// scrubbing it again were most of a wrap's cost (two key schedules and 24
// calls through EVP for 24 blocks). Both give the published algorithm's bytes.

constexpr std::size_t kBlocks = kKeyLen / 8;  // n = 4 halves of 64 bits
constexpr std::uint64_t kDefaultIv = 0xA6A6A6A6A6A6A6A6ull;

const EVP_CIPHER* ecb_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  VIDU_ASSERT(cipher != nullptr, "AES-256-ECB is available");
  return cipher;
}

// One ECB context per thread and direction, created on first use and freed
// when the thread ends. A call keys it, runs its blocks, and keys it again
// with zeros, so that no key schedule outlives the call.
class ThreadEcb {
 public:
  explicit ThreadEcb(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    VIDU_ASSERT(ctx_ != nullptr, "cipher context allocation succeeds");
    VIDU_ASSERT(EVP_CipherInit_ex2(ctx_, ecb_cipher(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1,
                "AES-256-ECB context initialises");
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ThreadEcb(const ThreadEcb&) = delete;
  ThreadEcb& operator=(const ThreadEcb&) = delete;
  ~ThreadEcb() { EVP_CIPHER_CTX_free(ctx_); }

  void key(const SecretKey32& kek) {
    VIDU_ASSERT(EVP_CipherInit_ex2(ctx_, nullptr, kek.data(), nullptr, encrypt_ ? 1 : 0, nullptr) == 1,
                "AES-256-ECB keys");
  }
  // block = AES(block) (or its inverse), in place.
  void block(std::uint8_t* b) {
    int written = 0;
    VIDU_ASSERT(EVP_CipherUpdate(ctx_, b, &written, b, 16) == 1 && written == 16,
                "AES-256-ECB transforms one block");
  }
  void scrub() {
    static constexpr std::uint8_t kZero[32] = {};
    VIDU_ASSERT(EVP_CipherInit_ex2(ctx_, nullptr, kZero, nullptr, encrypt_ ? 1 : 0, nullptr) == 1,
                "AES-256-ECB context scrubs");
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

// The 64-bit integrity half xor the step counter t (big-endian), in place.
void xor_counter(std::uint8_t* a, std::uint64_t t) { store_be<std::uint64_t>(a, load_be<std::uint64_t>(a) ^ t); }

#define VIDU_KW_AESNI_TARGET __attribute__((target("aes,sse4.1")))

VIDU_KW_AESNI_TARGET inline __m128i block_round_key(const Aes256Schedule& s, std::size_t r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(s.round_key[r]));
}

// b = AES-256(b) under the encryption schedule `s`, in place.
VIDU_KW_AESNI_TARGET void encrypt_block(const Aes256Schedule& s, std::uint8_t* b) {
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), block_round_key(s, 0));
  for (std::size_t r = 1; r < kAes256Rounds; ++r) x = _mm_aesenc_si128(x, block_round_key(s, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_aesenclast_si128(x, block_round_key(s, kAes256Rounds)));
}

// b = AES-256^-1(b) under the decryption schedule `d` (decryption_schedule), in place.
VIDU_KW_AESNI_TARGET void decrypt_block(const Aes256Schedule& d, std::uint8_t* b) {
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), block_round_key(d, 0));
  for (std::size_t r = 1; r < kAes256Rounds; ++r) x = _mm_aesdec_si128(x, block_round_key(d, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_aesdeclast_si128(x, block_round_key(d, kAes256Rounds)));
}

// The equivalent inverse cipher's schedule (FIPS 197 section 5.3.5): the
// encryption round keys in reverse order, the inner ones through InvMixColumns.
VIDU_KW_AESNI_TARGET void decryption_schedule(const Aes256Schedule& e, Aes256Schedule& d) {
  _mm_store_si128(reinterpret_cast<__m128i*>(d.round_key[0]), block_round_key(e, kAes256Rounds));
  for (std::size_t r = 1; r < kAes256Rounds; ++r) {
    _mm_store_si128(reinterpret_cast<__m128i*>(d.round_key[r]), _mm_aesimc_si128(block_round_key(e, kAes256Rounds - r)));
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(d.round_key[kAes256Rounds]), block_round_key(e, 0));
}

// The blocks leave round keys and states in the registers they used.
VIDU_KW_AESNI_TARGET void clear_block_registers() { clear_xmm_registers(); }

// The six passes of the wrap over work = A ‖ R1..R4, each block through `block`.
template <class Block>
void wrap_passes(std::uint8_t* work, std::uint8_t* b, Block&& block) {
  for (std::uint64_t j = 0; j < 6; ++j) {
    for (std::size_t i = 1; i <= kBlocks; ++i) {
      std::memcpy(b, work, 8);
      std::memcpy(b + 8, work + 8 * i, 8);
      block(b);
      xor_counter(b, kBlocks * j + i);
      std::memcpy(work, b, 8);
      std::memcpy(work + 8 * i, b + 8, 8);
    }
  }
}

// The six passes of the unwrap, in reverse.
template <class Block>
void unwrap_passes(std::uint8_t* work, std::uint8_t* b, Block&& block) {
  for (std::uint64_t j = 6; j-- > 0;) {
    for (std::size_t i = kBlocks; i >= 1; --i) {
      std::memcpy(b, work, 8);
      xor_counter(b, kBlocks * j + i);
      std::memcpy(b + 8, work + 8 * i, 8);
      block(b);
      std::memcpy(work, b, 8);
      std::memcpy(work + 8 * i, b + 8, 8);
    }
  }
}

ThreadEcb& thread_ecb(bool encrypt) {
  if (encrypt) {
    thread_local ThreadEcb forward(true);
    return forward;
  }
  thread_local ThreadEcb inverse(false);
  return inverse;
}

// Runs `passes` with a block function of the direction asked for (AES-256
// or its inverse under `kek`): AES-NI on schedules on the stack where the
// kernel runs, OpenSSL's ECB context of this thread otherwise. No schedule
// outlives the call.
template <class Passes>
void with_blocks(const SecretKey32& kek, bool encrypt, Passes&& passes) {
  if (!aes256_ctr_vaes_supported()) {
    ThreadEcb& ecb = thread_ecb(encrypt);
    ecb.key(kek);
    passes([&](std::uint8_t* block) { ecb.block(block); });
    ecb.scrub();
    return;
  }
  Aes256Schedule schedule;
  aes256_expand_key(kek, schedule);
  if (encrypt) {
    passes([&](std::uint8_t* block) { encrypt_block(schedule, block); });
  } else {
    Aes256Schedule inverse;
    decryption_schedule(schedule, inverse);
    passes([&](std::uint8_t* block) { decrypt_block(inverse, block); });
    secure_zero(&inverse, sizeof inverse);
  }
  clear_block_registers();
  secure_zero(&schedule, sizeof schedule);
}

}  // namespace

WrappedKey aes_kw_wrap_key32(const SecretKey32& kek, const SecretKey32& key) {
  // work = A ‖ R1..R4; b the block being transformed. Both hold key bytes.
  SecretArray<kWrappedKeyLen> work;
  SecretArray<16> b;
  store_be<std::uint64_t>(work.data(), kDefaultIv);
  std::memcpy(work.data() + 8, key.data(), kKeyLen);
  with_blocks(kek, true, [&](auto&& block) { wrap_passes(work.data(), b.data(), block); });
  WrappedKey out;
  std::memcpy(out.data(), work.data(), out.size());
  return out;
}

Result<SecretKey32, StorageError> unwrap_key32(const SecretKey32& kek, const WrappedKey& wrapped) {
  SecretArray<kWrappedKeyLen> work;
  SecretArray<16> b;
  std::memcpy(work.data(), wrapped.data(), wrapped.size());
  with_blocks(kek, false, [&](auto&& block) { unwrap_passes(work.data(), b.data(), block); });
  std::uint8_t iv[8];
  store_be<std::uint64_t>(iv, kDefaultIv);
  // The integrity value is compared without branching on its bytes.
  if (CRYPTO_memcmp(work.data(), iv, sizeof iv) != 0) return Err{StorageError::key_unwrap_failed()};
  SecretKey32 key(std::span<const std::uint8_t, kKeyLen>(work.data() + 8, kKeyLen));
  return key;
}

}  // namespace viduvurar::storage
