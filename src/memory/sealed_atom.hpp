// Sealed atoms: the content of an encrypted region's atom (vector, text,
// payload), framed and sealed under the atom's own key.
//
// SealedAtom plaintext, little-endian, no padding, no header:
//
//   offset          size     field
//   0               2        dim (u16): vector components
//   2               4 dim    the vector, dim IEEE-754 f32 (not 4-byte aligned)
//   2 + 4 dim       4        T (u32): text length in bytes
//   6 + 4 dim       T        the text, UTF-8
//   6 + 4 dim + T   4        P (u32): payload length in bytes
//   10 + 4 dim + T  P        the payload, compact JSON text, UTF-8
//
// The fields cover the plaintext exactly (10 + 4 dim + T + P bytes).
//
// The sealed blob (the `sealed` column) is storage::seal over that plaintext
// bound to the atom id: a fresh 16-byte IV, the AES-256-CTR ciphertext, and
// an HMAC-SHA256 tag over id || IV || ciphertext (48 bytes of overhead). Its
// key pair comes from the atom's own random 32-byte key (derive_rck_subkeys),
// which is stored only wrapped (AES key wrap, 40 bytes) under the region's
// atom-wrap key, in the atom key store slot named by `key_slot`/`key_gen`.
// A blob opens only with its own atom's key and under its own atom id.
//
// Every buffer that holds plaintext or an unwrapped key is zeroed before it
// is released, on every path; no error text carries plaintext bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "memory/error.hpp"
#include "memory/secret_text.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/format.hpp"

namespace viduvurar::memory {

// The largest text or payload a SealedAtom can frame (its lengths are u32).
inline constexpr std::uint64_t kSealedFieldLimit = 0xFFFFFFFFull;

// Views into a SealedAtom plaintext.
struct SealedAtomView {
  std::uint16_t dim = 0;
  std::span<const std::uint8_t> vector;  // 4 * dim bytes
  std::string_view text;
  std::string_view payload;
};

// The plaintext of a vector (at most 65535 components), a text and a payload
// text (each below 4 GiB; the caller checks).
SecretByteVector encode_sealed_atom(std::span<const float> vector, std::string_view text, std::string_view payload);
// Splits a plaintext without copying: "sealed atom blob is truncated",
// "sealed atom blob has trailing bytes".
Result<SealedAtomView, MemError> decode_sealed_atom(std::span<const std::uint8_t> plaintext);
// The vector of a view, copied out of its unaligned bytes.
std::vector<float> sealed_vector(const SealedAtomView& view);

// An opened atom: its text and payload (the vector is left in the plaintext).
struct OpenedAtom {
  SecretText text;
  sql::JsonValue payload;
  OpenedAtom() = default;
  OpenedAtom(OpenedAtom&&) noexcept = default;
  OpenedAtom& operator=(OpenedAtom&&) noexcept = default;
  ~OpenedAtom() {
    wipe(text);
    wipe_json(payload);
  }
};

// An atom's opened plaintext (zeroed when dropped) after unwrapping its key
// under the atom-wrap key and authenticating the blob for the atom id.
Result<SecretByteVector, MemError> open_sealed_plaintext(const SecretKey32& atom_wrap_key,
                                                          const storage::WrappedKey& wrapped, std::uint64_t atom_id,
                                                          std::span<const std::uint8_t> blob);
// open_sealed_plaintext, then the framing, the UTF-8 of text and payload and
// the payload's JSON ("sealed text is not valid UTF-8", "sealed payload is
// not valid UTF-8", "sealed payload is invalid JSON: {}").
Result<OpenedAtom, MemError> open_sealed_atom(const SecretKey32& atom_wrap_key, const storage::WrappedKey& wrapped,
                                              std::uint64_t atom_id, std::span<const std::uint8_t> blob);

// A freshly sealed atom: the blob and its atom key wrapped under the region's
// atom-wrap key.
struct SealedAtomBlob {
  std::vector<std::uint8_t> blob;
  storage::WrappedKey wrapped_key{};
  ~SealedAtomBlob() { secure_zero(wrapped_key.data(), wrapped_key.size()); }
};
// Draws the atom key, seals the framed content bound to the atom id and
// wraps the key; the key and the plaintext are zeroed before returning.
SealedAtomBlob seal_atom(const SecretKey32& atom_wrap_key, std::int64_t atom_id, std::span<const float> vector,
                         std::string_view text, std::string_view payload);
// The fresh random bytes one seal takes: the atom key, then the blob's IV.
inline constexpr std::size_t kAtomSealRandomBytes = 32 + storage::kIvLen;
// The same with those bytes drawn by the caller from the secure random
// generator for this atom alone (a batch draws them for all its atoms at
// once); the caller wipes them.
SealedAtomBlob seal_atom_with(const SecretKey32& atom_wrap_key, std::int64_t atom_id, std::span<const float> vector,
                              std::string_view text, std::string_view payload,
                              std::span<const std::uint8_t, kAtomSealRandomBytes> fresh);

// A sealed row's key reference.
struct AtomKeyRef {
  std::uint64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};
// Checks in this order: key_slot INTEGER, within 32 unsigned bits ("atom {}
// key_slot is out of range"), the id not negative ("atom id {} is out of
// range"), key_gen INTEGER and not negative ("atom {} key generation is out
// of range").
Result<AtomKeyRef, MemError> decode_atom_key_ref(std::int64_t atom_id, const sql::Value& key_slot,
                                                 const sql::Value& key_gen);

// Whether the payload contains the filter by the JSONB @> rule.
bool json_contains(const sql::JsonValue& container, const sql::JsonValue& contained);

}  // namespace viduvurar::memory
