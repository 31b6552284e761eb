/*
 * Runs a two-message Noise handshake over X25519, ChaCha20-Poly1305 and BLAKE2s, then yields one
 * transport cipher per direction. The first message mixes in the pre-shared key and carries the
 * initiator's ephemeral public key; the second carries the responder's and adds the Diffie-Hellman
 * secret of the two. Both sides must feed the same bytes in the same order into the running hash
 * h_ and the chaining key ck_, or the payload tag fails to verify. Once both messages are done,
 * into_session expands ck_ into the two transport keys.
 */
#include "replication/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.hpp"
#include "common/panic.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::replication {

namespace {

constexpr std::size_t kHashLen = 32;
// Refused before use, so ++nonce_ can never wrap to 0 and repeat a nonce under the same key.
constexpr std::uint64_t kNonceExhausted = UINT64_MAX;

// This and the next four deleters let unique_ptr release OpenSSL objects on early returns too.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

// The nonce of a transport message: 4 zero bytes, then the counter (LE).
void make_nonce(std::uint64_t n, std::uint8_t out[12]) noexcept {
  // For example, n = 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
  std::memset(out, 0, 4);
  store_le64(out + 4, n);
}

// The cipher, fetched once for the process (an implicit fetch per message
// would search the provider tables every time).
const EVP_CIPHER* chacha20_poly1305() {
  // Initialising a local static is thread-safe, so concurrent first callers share one fetch; the
  // cipher is kept until the process ends.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  VIDU_ASSERT(cipher != nullptr, "ChaCha20-Poly1305 is not available");
  return cipher;
}

// HKDF of the Noise framework: two or three 32-byte outputs.
void noise_hkdf(ByteView chaining_key, ByteView ikm, SecretArray<32>& out1, SecretArray<32>& out2,
                SecretArray<32>* out3) {
  // Extract, then expand: temp = HMAC(chaining_key, ikm), out1 = HMAC(temp, 01), out2 = HMAC(temp,
  // out1 || 02), out3 = HMAC(temp, out2 || 03). Each later output depends on the one before, so
  // the order is fixed.
  const SecretArray<32> temp = noise_hmac(chaining_key, ikm);
  const std::uint8_t one = 1;
  out1 = noise_hmac(temp.span(), ByteView(&one, 1));
  SecretArray<33> in2;
  std::copy_n(out1.data(), 32, in2.data());
  in2[32] = 2;
  out2 = noise_hmac(temp.span(), in2.span());
  if (out3 != nullptr) {
    SecretArray<33> in3;
    std::copy_n(out2.data(), 32, in3.data());
    in3[32] = 3;
    *out3 = noise_hmac(temp.span(), in3.span());
  }
}

std::unique_ptr<EVP_PKEY, PkeyFree> private_key(std::span<const std::uint8_t, kNoiseKeySize> raw) {
  // X25519 takes any 32 bytes as a private key, so a null here points to the library and not to
  // the key's value.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  VIDU_ASSERT(key != nullptr, "X25519 private key import failed");
  return key;
}

// The temporary returned to the public constructor lives until the delegated constructor has
// copied it into e_private_.
NoiseKey fresh_ephemeral() {
  NoiseKey key;
  storage::random_bytes(key.span());
  return key;
}

}  // namespace

SecretArray<32> noise_hash(ByteView data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  VIDU_ASSERT(ctx != nullptr, "EVP_MD_CTX_new failed");
  SecretArray<32> out;
  unsigned int len = 0;
  const bool ok = EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == kHashLen;
  VIDU_ASSERT(ok, "BLAKE2s-256 failed");
  return out;
}

SecretArray<32> noise_hmac(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  VIDU_ASSERT(mac != nullptr, "HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  VIDU_ASSERT(ctx != nullptr, "EVP_MAC_CTX_new failed");
  // A mutable array because the parameter builder takes a char*. Size 0 makes it measure the
  // string itself, and params only points at this buffer, so it must outlive EVP_MAC_init.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  SecretArray<32> out;
  std::size_t len = 0;
  const bool ok = EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kHashLen;
  VIDU_ASSERT(ok, "HMAC-BLAKE2s failed");
  return out;
}

// ---- CipherState -------------------------------------------------------------

void CipherState::ContextFree::operator()(evp_cipher_ctx_st* context) const noexcept {
  EVP_CIPHER_CTX_free(context);
}

// Works on the current nonce_ without advancing it; the callers do that after success. tag is
// written when sealing and read when opening.
bool CipherState::seal_or_open(bool encrypt, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
  if (!context_) {
    context_.reset(EVP_CIPHER_CTX_new());
    VIDU_ASSERT(context_ != nullptr, "EVP_CIPHER_CTX_new failed");
  }
  EVP_CIPHER_CTX* ctx = context_.get();
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  // Key and nonce are set again on each call, so the reused context carries nothing over from the
  // previous message.
  if (EVP_CipherInit_ex2(ctx, chacha20_poly1305(), key_.data(), nonce, encrypt ? 1 : 0, nullptr) != 1)
    return false;
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
  // not encrypted.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!in.empty() && EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  // When opening, the expected tag must be set before the final call, which verifies it; when
  // sealing, the tag exists only after that call.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + in.size(), &len) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, tag) != 1) return false;
  return true;
}

// Restarting the counter at 0 is sound only because the key changes with it; the same key must not
// be installed twice.
void CipherState::initialize_key(std::span<const std::uint8_t, kNoiseKeySize> key) noexcept {
  key_ = NoiseKey(key);
  has_key_ = true;
  nonce_ = 0;
}

Result<void, std::string> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  // Without a key the bytes pass through unchanged and no tag is added, so out needs
  // plaintext.size() bytes here and kNoiseTagSize more once a key is set.
  if (!has_key_) {
    std::copy(plaintext.begin(), plaintext.end(), out);
    return {};
  }
  if (nonce_ == kNonceExhausted) return Err{std::string("state error: Exhausted")};
  if (!seal_or_open(true, ad, plaintext, out, out + plaintext.size()))
    return Err{std::string("encrypt error")};
  ++nonce_;
  return {};
}

Result<void, std::string> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    std::copy(ciphertext.begin(), ciphertext.end(), out);
    return {};
  }
  if (nonce_ == kNonceExhausted) return Err{std::string("state error: Exhausted")};
  if (ciphertext.size() < kNoiseTagSize) return Err{std::string("decrypt error")};
  // The tag is the tail: with its 16 bytes, a 20-byte ciphertext holds n = 4 bytes of data.
  const std::size_t n = ciphertext.size() - kNoiseTagSize;
  std::uint8_t tag[kNoiseTagSize];
  std::copy_n(ciphertext.data() + n, kNoiseTagSize, tag);
  if (!seal_or_open(false, ad, ciphertext.first(n), out, tag)) {
    // Decryption writes out before the tag is verified, so unauthenticated plaintext must be wiped
    // on failure.
    secure_zero(out, n);
    return Err{std::string("decrypt error")};
  }
  // A rejected ciphertext does not use up a nonce, so the counter still matches the sender's next
  // valid message.
  ++nonce_;
  return {};
}

// ---- NoiseHandshake ----------------------------------------------------------

NoiseHandshake::NoiseHandshake(NoiseRole role, const NoiseKey& psk)
    : NoiseHandshake(role, psk, fresh_ephemeral().span()) {}

// With a chosen ephemeral the handshake is repeatable: the same psk, ephemeral and payload give an
// initiator the same first message.
NoiseHandshake NoiseHandshake::with_ephemeral(
    NoiseRole role, const NoiseKey& psk, std::span<const std::uint8_t, kNoiseKeySize> ephemeral_private) {
  return NoiseHandshake(role, psk, ephemeral_private);
}

NoiseHandshake::NoiseHandshake(NoiseRole role, const NoiseKey& psk,
                               std::span<const std::uint8_t, kNoiseKeySize> ephemeral)
    : role_(role), psk_(psk.clone()), e_private_(ephemeral) {
  // The protocol name is longer than the hash: h = HASH(name).
  static_assert(kNoiseProtocolName.size() > kHashLen);
  h_ = noise_hash(as_bytes_of(kNoiseProtocolName));
  ck_ = h_.clone();
  // Hashing nothing still changes h_ to HASH(h_), so this step cannot be dropped on one side
  // alone.
  mix_hash(ByteView());  // the (empty) prologue
  const auto key = private_key(e_private_.span());
  std::size_t len = sizeof e_public_;
  VIDU_ASSERT(EVP_PKEY_get_raw_public_key(key.get(), e_public_, &len) == 1 && len == kNoiseKeySize,
              "X25519 public key export failed");
}

// step_ counts the messages completed, whether written or read. The initiator writes at 0, the
// responder at 1, and from 2 on nobody does.
bool NoiseHandshake::my_turn() const noexcept {
  return (step_ == 0 && role_ == NoiseRole::Initiator) || (step_ == 1 && role_ == NoiseRole::Responder);
}

// h_ = HASH(h_ || data), which binds everything exchanged so far, in order.
void NoiseHandshake::mix_hash(ByteView data) {
  std::vector<std::uint8_t> in(h_.data(), h_.data() + kHashLen);
  in.insert(in.end(), data.begin(), data.end());
  h_ = noise_hash(in);
}

// Replaces both the chaining key and the cipher key; the nonce restarts at 0 with the new key.
void NoiseHandshake::mix_key(ByteView ikm) {
  SecretArray<32> ck;
  SecretArray<32> k;
  noise_hkdf(ck_.span(), ikm, ck, k, nullptr);
  ck_ = std::move(ck);
  cipher_.initialize_key(k.span());
}

// One HKDF call yields three outputs: the next chaining key, a value for the transcript hash, and
// the cipher key.
void NoiseHandshake::mix_key_and_hash(ByteView ikm) {
  SecretArray<32> ck;
  SecretArray<32> temp_h;
  SecretArray<32> k;
  noise_hkdf(ck_.span(), ikm, ck, temp_h, &k);
  ck_ = std::move(ck);
  mix_hash(temp_h.span());
  cipher_.initialize_key(k.span());
}

Result<void, std::string> NoiseHandshake::encrypt_and_hash(ByteView plaintext,
                                                           std::vector<std::uint8_t>& out) {
  // out already holds the ephemeral key, so the payload is appended at this offset. A 5-byte
  // payload gives at = 32 and a message of 32 + 5 + 16 = 53 bytes.
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + (cipher_.has_key() ? kNoiseTagSize : 0));
  VIDU_TRY(cipher_.encrypt_with_ad(h_.span(), plaintext, out.data() + at));
  // h_ is the associated data first and absorbs the ciphertext afterwards; decrypt_and_hash keeps
  // the same order, which the two sides need to agree.
  mix_hash(ByteView(out).subspan(at));
  return {};
}

Result<std::vector<std::uint8_t>, std::string> NoiseHandshake::decrypt_and_hash(ByteView ciphertext) {
  // Checked before the subtraction below, which would otherwise wrap around for a short input.
  if (cipher_.has_key() && ciphertext.size() < kNoiseTagSize) return Err{std::string("decrypt error")};
  std::vector<std::uint8_t> plain(ciphertext.size() - (cipher_.has_key() ? kNoiseTagSize : 0));
  VIDU_TRY(cipher_.decrypt_with_ad(h_.span(), ciphertext, plain.data()));
  mix_hash(ciphertext);
  return plain;
}

// Needs re_ filled by read_message. A peer key that leads to an all-zero shared secret makes
// OpenSSL's derive fail, which is returned as an error.
Result<void, std::string> NoiseHandshake::dh_ee(NoiseKey& out) const {
  const auto mine = private_key(e_private_.span());
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, re_, kNoiseKeySize));
  if (theirs == nullptr) return Err{std::string("invalid public key")};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  VIDU_ASSERT(ctx != nullptr, "EVP_PKEY_CTX_new failed");
  std::size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kNoiseKeySize) {
    out.clear();
    return Err{std::string("Diffie-Hellman agreement failed")};
  }
  return {};
}

Result<std::vector<std::uint8_t>, std::string> NoiseHandshake::write_message(ByteView payload) {
  if (!my_turn()) return Err{std::string("state error: not this side's turn to write")};
  std::vector<std::uint8_t> out;
  out.reserve(kNoiseKeySize + payload.size() + kNoiseTagSize);
  if (step_ == 0) mix_key_and_hash(psk_.span());  // psk
  // e
  out.insert(out.end(), e_public_, e_public_ + kNoiseKeySize);
  mix_hash(ByteView(e_public_, kNoiseKeySize));
  // With a pre-shared key, Noise mixes the ephemeral into the key as well as the hash. Without
  // this, each first message under one psk would be encrypted with the same key and nonce 0.
  mix_key(ByteView(e_public_, kNoiseKeySize));
  if (step_ == 1) {
    // ee
    NoiseKey shared;
    // The responder has read the initiator's message by now, so re_ holds its ephemeral key.
    VIDU_TRY(dh_ee(shared));
    mix_key(shared.span());
  }
  VIDU_TRY(encrypt_and_hash(payload, out));
  ++step_;
  return out;
}

Result<std::vector<std::uint8_t>, std::string> NoiseHandshake::read_message(ByteView message) {
  // After two messages my_turn() is false on both sides, so the step_ test is what refuses a
  // third.
  if (step_ >= 2 || my_turn()) return Err{std::string("state error: not this side's turn to read")};
  // The shortest valid message is an ephemeral key and the tag of an empty payload; this also
  // keeps the copy and the subspan below in range.
  if (message.size() < kNoiseKeySize + kNoiseTagSize) return Err{std::string("decrypt error")};
  if (step_ == 0) mix_key_and_hash(psk_.span());  // psk
  // e
  std::copy_n(message.data(), kNoiseKeySize, re_);
  mix_hash(ByteView(re_, kNoiseKeySize));
  mix_key(ByteView(re_, kNoiseKeySize));
  if (step_ == 1) {
    // ee
    NoiseKey shared;
    VIDU_TRY(dh_ee(shared));
    mix_key(shared.span());
  }
  // A different psk, or a changed byte in the message, surfaces here as a decrypt error, and step_
  // stays as it was.
  std::vector<std::uint8_t> payload = VIDU_TRY(decrypt_and_hash(message.subspan(kNoiseKeySize)));
  ++step_;
  return payload;
}

Result<NoiseSession, std::string> NoiseHandshake::into_session() {
  if (!finished()) return Err{std::string("state error: handshake not finished")};
  SecretArray<32> k1;
  SecretArray<32> k2;
  // Both sides hold the same ck_ here, so they derive the same k1 and k2 and differ only in which
  // one sends.
  noise_hkdf(ck_.span(), ByteView(), k1, k2, nullptr);
  NoiseSession session;
  session.role = role_;
  // The first key encrypts what the initiator sends.
  if (role_ == NoiseRole::Initiator) {
    session.send.initialize_key(k1.span());
    session.receive.initialize_key(k2.span());
  } else {
    session.send.initialize_key(k2.span());
    session.receive.initialize_key(k1.span());
  }
  // The session ciphers have their keys by now, so the secrets they came from are wiped and the
  // handshake cannot derive them again.
  ck_.clear();
  e_private_.clear();
  psk_.clear();
  return session;
}

}  // namespace viduvurar::replication
