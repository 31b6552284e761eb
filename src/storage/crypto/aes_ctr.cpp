#include "storage/crypto/aes_ctr.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/panic.hpp"

namespace viduvurar::storage {

namespace {

// The path without the VAES kernel. OpenSSL picks the AES implementation once
// per process (AES-NI when the processor has it, a constant-time
// vector-permute fallback otherwise).
const EVP_CIPHER* ctr_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  VIDU_ASSERT(cipher != nullptr, "AES-256-CTR is available");
  return cipher;
}

// One cipher context per thread, created on first use and freed (and wiped by
// OpenSSL) when the thread ends.
class ThreadCtx {
 public:
  ThreadCtx() : ctx_(EVP_CIPHER_CTX_new()) {
    VIDU_ASSERT(ctx_ != nullptr, "cipher context allocation succeeds");
    VIDU_ASSERT(EVP_EncryptInit_ex2(ctx_, ctr_cipher(), nullptr, nullptr, nullptr) == 1,
                "AES-256-CTR context initialises");
  }
  ThreadCtx(const ThreadCtx&) = delete;
  ThreadCtx& operator=(const ThreadCtx&) = delete;
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;  // a multiple of the block size that fits an int
  while (len != 0) {
    const std::size_t n = len < kChunk ? len : kChunk;
    int written = 0;
    // The keystream of one call never runs out: the counter wraps modulo 2^128.
    VIDU_ASSERT(
        EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(n)) == 1 && written == static_cast<int>(n),
        "AES-CTR encrypts every byte it is given");
    in += n;
    out += n;
    len -= n;
  }
}

// in xor keystream for a context whose key and IV are set: whole blocks
// straight, the last partial block through a zero-padded block of our own so
// that OpenSSL keeps no buffered keystream byte behind.
void apply_keystream(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  const std::size_t whole = len & ~std::size_t{15};
  update(ctx, in, out, whole);
  if (const std::size_t tail = len - whole; tail != 0) {
    std::uint8_t block[16] = {};
    std::memcpy(block, in + whole, tail);
    update(ctx, block, block, sizeof block);
    std::memcpy(out + whole, block, tail);
    OPENSSL_cleanse(block, sizeof block);
  }
}

}  // namespace

void aes256_ctr(const SecretKey32& key, const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len) {
  if (aes256_ctr_vaes_supported()) {
    Aes256Schedule schedule;
    aes256_expand_key(key, schedule);
    aes256_ctr_vaes(schedule, iv16, in, out, len);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return;
  }
  thread_local ThreadCtx tls;
  EVP_CIPHER_CTX* ctx = tls.get();
  VIDU_ASSERT(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv16, nullptr) == 1, "AES-256-CTR keys");
  apply_keystream(ctx, in, out, len);
  // Overwrite the key schedule left in the thread's context, so that no key
  // outlives its owner in a thread that happens to keep running.
  static constexpr std::uint8_t kZero[32] = {};
  VIDU_ASSERT(EVP_EncryptInit_ex2(ctx, nullptr, kZero, kZero, nullptr) == 1, "AES-256-CTR context scrubs");
}

Aes256CtrKeyed::Aes256CtrKeyed(const SecretKey32& key) : ctx_(nullptr), schedule_{} {
  if (aes256_ctr_vaes_supported()) {
    aes256_expand_key(key, schedule_);
    return;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  VIDU_ASSERT(ctx != nullptr, "cipher context allocation succeeds");
  VIDU_ASSERT(EVP_EncryptInit_ex2(ctx, ctr_cipher(), key.data(), nullptr, nullptr) == 1, "AES-256-CTR keys");
}

Aes256CtrKeyed::~Aes256CtrKeyed() {
  OPENSSL_cleanse(&schedule_, sizeof schedule_);
  // Freeing the context cleanses its key schedule.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void Aes256CtrKeyed::apply(const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  if (ctx_ == nullptr) {
    aes256_ctr_vaes(schedule_, iv16, in, out, len);
    return;
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  VIDU_ASSERT(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv16, nullptr) == 1, "AES-256-CTR counter resets");
  apply_keystream(ctx, in, out, len);
}

Aes256CtrContexts::~Aes256CtrContexts() { clear(); }

void Aes256CtrContexts::key_schedule() const {
  std::lock_guard lock(mu_);
  if (keyed_.load(std::memory_order_relaxed)) return;
  aes256_expand_key(key_, schedule_);
  keyed_.store(true, std::memory_order_release);
}

void Aes256CtrContexts::apply(const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t len) const {
  if (aes256_ctr_vaes_supported()) {
    if (!keyed_.load(std::memory_order_acquire)) key_schedule();
    aes256_ctr_vaes(schedule_, iv16, in, out, len);
    return;
  }
  std::unique_ptr<Aes256CtrKeyed> ctx;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ctx = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!ctx) ctx = std::make_unique<Aes256CtrKeyed>(key_);
  ctx->apply(iv16, in, out, len);
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(ctx));
}

void Aes256CtrContexts::clear() noexcept {
  std::vector<std::unique_ptr<Aes256CtrKeyed>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    OPENSSL_cleanse(&schedule_, sizeof schedule_);
    keyed_.store(false, std::memory_order_relaxed);
  }
}

std::size_t Aes256CtrContexts::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size() + (keyed_.load(std::memory_order_relaxed) ? 1 : 0);
}

}  // namespace viduvurar::storage
