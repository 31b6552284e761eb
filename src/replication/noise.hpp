// The Noise protocol pieces of the replication channel, for exactly one
// protocol: "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s" (handshake pattern NN
// with a pre-shared key at position 0, X25519, ChaCha20-Poly1305, BLAKE2s),
// with no prologue and no static keys, over OpenSSL 3.
//
//   -> psk, e          48 bytes: the initiator's ephemeral key and a tag
//   <- e, ee           48 bytes: the responder's ephemeral key and a tag
//
// psk runs MixKeyAndHash(psk) before the first token; with a pre-shared key
// every `e` also runs MixKey on its public key, so both handshake messages
// are authenticated by the key: a peer with another key fails the tag check
// of the first message it reads. Each side draws a fresh ephemeral key per
// handshake (the one exception, NoiseHandshake::with_ephemeral, exists for
// the published test vectors), so a recorded session cannot be replayed to
// a new responder.
//
// HASH is BLAKE2s-256; HKDF is built on HMAC-BLAKE2s (OpenSSL's EVP_MAC).
// A transport message is ChaCha20-Poly1305 with the nonce 4 zero bytes and
// the 64-bit counter little-endian, and the associated data empty; the
// counter 2^64 - 1 is never used ("state error: Exhausted").
//
// Secrets: the pre-shared key, the chaining key, every cipher key, HKDF
// output and DH result, and the ephemeral private key live in SecretArray
// buffers (zeroed when dropped); OpenSSL contexts are freed, which clears
// their key schedules.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

struct evp_cipher_ctx_st;

namespace viduvurar::replication {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kNoiseKeySize = 32;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseHandshakeSize = kNoiseKeySize + kNoiseTagSize;  // 48, empty payload
inline constexpr std::size_t kNoiseMaxMessage = 65535;

using NoiseKey = SecretArray<kNoiseKeySize>;

// One direction's cipher: a key and its 64-bit nonce, with one OpenSSL
// context reused for every message (freed, and so cleared, when dropped).
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState() = default;

  void initialize_key(std::span<const std::uint8_t, kNoiseKeySize> key) noexcept;
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return nonce_; }
  // SetNonce of the Noise framework (tests move a cipher near exhaustion).
  void set_nonce(std::uint64_t n) noexcept { nonce_ = n; }

  // `out` receives plaintext.size() + 16 bytes (the plaintext itself while no
  // key is set). "state error: Exhausted" when the nonce is used up.
  Result<void, std::string> encrypt_with_ad(ByteView ad, ByteView plaintext, std::uint8_t* out);
  // `out` receives ciphertext.size() - 16 bytes; "decrypt error" for a
  // message shorter than its tag or one that does not authenticate.
  Result<void, std::string> decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* context) const noexcept;
  };
  // ChaCha20-Poly1305 of one message; false when the cipher refuses (for a
  // decryption: the tag does not verify).
  bool seal_or_open(bool encrypt, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag);

  NoiseKey key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
};

enum class NoiseRole : std::uint8_t { Initiator, Responder };

// The two ciphers after the handshake: `send` for this side's messages.
struct NoiseSession {
  CipherState send;
  CipherState receive;
  NoiseRole role = NoiseRole::Initiator;
};

class NoiseHandshake {
 public:
  // A handshake with a fresh ephemeral key.
  NoiseHandshake(NoiseRole role, const NoiseKey& psk);
  // A handshake with the given ephemeral private key, for reproducing
  // published test vectors; the sessions never use it.
  static NoiseHandshake with_ephemeral(NoiseRole role, const NoiseKey& psk,
                                       std::span<const std::uint8_t, kNoiseKeySize> ephemeral_private);
  NoiseHandshake(NoiseHandshake&&) noexcept = default;
  ~NoiseHandshake() = default;

  NoiseRole role() const noexcept { return role_; }
  // Whether it is this side's turn to write.
  bool my_turn() const noexcept;
  bool finished() const noexcept { return step_ == 2; }

  // The next handshake message carrying `payload`.
  Result<std::vector<std::uint8_t>, std::string> write_message(ByteView payload);
  // Reads the peer's next handshake message; returns its payload.
  Result<std::vector<std::uint8_t>, std::string> read_message(ByteView message);
  // The transport ciphers, once both messages have passed.
  Result<NoiseSession, std::string> into_session();

  // The handshake hash so far (both sides agree on it after the handshake).
  std::span<const std::uint8_t, 32> handshake_hash() const noexcept { return h_.span(); }

 private:
  NoiseHandshake(NoiseRole role, const NoiseKey& psk, std::span<const std::uint8_t, kNoiseKeySize> ephemeral);
  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  void mix_key_and_hash(ByteView ikm);
  Result<void, std::string> encrypt_and_hash(ByteView plaintext, std::vector<std::uint8_t>& out);
  Result<std::vector<std::uint8_t>, std::string> decrypt_and_hash(ByteView ciphertext);
  Result<void, std::string> dh_ee(NoiseKey& out) const;

  NoiseRole role_;
  int step_ = 0;  // 0: message 1 next, 1: message 2 next, 2: done
  NoiseKey psk_;
  SecretArray<32> ck_;
  SecretArray<32> h_;
  CipherState cipher_;
  NoiseKey e_private_;
  std::uint8_t e_public_[kNoiseKeySize] = {};
  std::uint8_t re_[kNoiseKeySize] = {};
};

// BLAKE2s-256 of the bytes (exposed for the tests of the HKDF pieces).
SecretArray<32> noise_hash(ByteView data);
// HMAC-BLAKE2s of the bytes under `key`.
SecretArray<32> noise_hmac(ByteView key, ByteView data);

}  // namespace viduvurar::replication
