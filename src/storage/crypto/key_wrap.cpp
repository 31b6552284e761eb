#include "storage/crypto/key_wrap.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/panic.hpp"

namespace viduvurar::storage {

namespace {

// RFC 3394 over single AES-256 blocks. OpenSSL's own key-wrap cipher runs
// its block function without the processor's AES instructions on x86 (and is
// fetched and keyed per call), which made one wrap cost about as much as
// sealing the value it protects; the wrap below takes its blocks from
// AES-256-ECB, which OpenSSL runs on AES-NI where the CPU has it and on its
// constant-time fallback otherwise. The output is the published algorithm's.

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

}  // namespace

WrappedKey aes_kw_wrap_key32(const SecretKey32& kek, const SecretKey32& key) {
  thread_local ThreadEcb ecb(true);
  // work = A ‖ R1..R4; b the block being transformed. Both hold key bytes.
  SecretArray<kWrappedKeyLen> work;
  SecretArray<16> b;
  store_be<std::uint64_t>(work.data(), kDefaultIv);
  std::memcpy(work.data() + 8, key.data(), kKeyLen);
  ecb.key(kek);
  for (std::uint64_t j = 0; j < 6; ++j) {
    for (std::size_t i = 1; i <= kBlocks; ++i) {
      std::memcpy(b.data(), work.data(), 8);
      std::memcpy(b.data() + 8, work.data() + 8 * i, 8);
      ecb.block(b.data());
      xor_counter(b.data(), kBlocks * j + i);
      std::memcpy(work.data(), b.data(), 8);
      std::memcpy(work.data() + 8 * i, b.data() + 8, 8);
    }
  }
  ecb.scrub();
  WrappedKey out;
  std::memcpy(out.data(), work.data(), out.size());
  return out;
}

Result<SecretKey32, StorageError> unwrap_key32(const SecretKey32& kek, const WrappedKey& wrapped) {
  thread_local ThreadEcb ecb(false);
  SecretArray<kWrappedKeyLen> work;
  SecretArray<16> b;
  std::memcpy(work.data(), wrapped.data(), wrapped.size());
  ecb.key(kek);
  for (std::uint64_t j = 6; j-- > 0;) {
    for (std::size_t i = kBlocks; i >= 1; --i) {
      std::memcpy(b.data(), work.data(), 8);
      xor_counter(b.data(), kBlocks * j + i);
      std::memcpy(b.data() + 8, work.data() + 8 * i, 8);
      ecb.block(b.data());
      std::memcpy(work.data(), b.data(), 8);
      std::memcpy(work.data() + 8 * i, b.data() + 8, 8);
    }
  }
  ecb.scrub();
  std::uint8_t iv[8];
  store_be<std::uint64_t>(iv, kDefaultIv);
  // The integrity value is compared without branching on its bytes.
  if (CRYPTO_memcmp(work.data(), iv, sizeof iv) != 0) return Err{StorageError::key_unwrap_failed()};
  SecretKey32 key(std::span<const std::uint8_t, kKeyLen>(work.data() + 8, kKeyLen));
  return key;
}

}  // namespace viduvurar::storage
