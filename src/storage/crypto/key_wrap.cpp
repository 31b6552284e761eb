#include "storage/crypto/key_wrap.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/panic.hpp"

namespace viduvurar::storage {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CipherCtx wrap_ctx(const SecretKey32& kek, bool wrap) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  VIDU_ASSERT(ctx != nullptr, "cipher context allocation succeeds");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  const int ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr, wrap ? 1 : 0);
  VIDU_ASSERT(ok == 1, "AES-256 key wrap initialises");
  return ctx;
}

}  // namespace

WrappedKey aes_kw_wrap_key32(const SecretKey32& kek, const SecretKey32& key) {
  CipherCtx ctx = wrap_ctx(kek, true);
  WrappedKey out{};
  int len = 0;
  const int ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, key.data(), static_cast<int>(key.size()));
  VIDU_ASSERT(ok == 1 && len == static_cast<int>(out.size()), "AES-256 key wrap of 32 bytes gives 40 bytes");
  return out;
}

Result<SecretKey32, StorageError> unwrap_key32(const SecretKey32& kek, const WrappedKey& wrapped) {
  CipherCtx ctx = wrap_ctx(kek, false);
  SecretArray<kWrappedKeyLen> scratch;  // room for whatever the unwrap writes before its check
  int len = 0;
  const int ok =
      EVP_DecryptUpdate(ctx.get(), scratch.data(), &len, wrapped.data(), static_cast<int>(wrapped.size()));
  if (ok != 1 || len != static_cast<int>(kKeyLen)) return Err{StorageError::key_unwrap_failed()};
  SecretKey32 key(std::span<const std::uint8_t, kKeyLen>(scratch.data(), kKeyLen));
  return key;
}

}  // namespace viduvurar::storage
