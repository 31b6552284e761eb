// Idempotency keys: the digests that stand for a caller's key and request in
// `memory_idempotency`, the checks of a batch's keys, and the lookup of a
// binding inside the caller's transaction.
//
// key_mac = digest(u64 21 | key label (21 bytes) | u64 len | kind | u64 len | key)
// request_mac = digest(u64 21 | request label | u64 64 | key_mac (hex) |
//   u64 len | kind | u64 len | text | u64 len | payload (compact JSON) |
//   f32 importance | f32 confidence | u8 created_at? | [i64 created_at] |
//   u8 expires_at? | [i64 expires_at] | u8 immutable | u8 vector? |
//   [u64 dim | dim x f32] | u64 n | n x i64 provenance (ascending, unique) |
//   u64 len | evidence_ref (compact JSON; length 0 without))
// All integers little-endian; floats by their bits (0.0 and -0.0 differ).
// The digest is BLAKE3, keyed with the region's identity-MAC key on an
// encrypted region, rendered as 64 lower-case hex characters. The framed
// bytes (key, request text) are zeroed over their whole capacity.
//
// A binding counts only while its atom is live (unexpired; on an encrypted
// region its key usable); a stale row behaves as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "memory/atoms.hpp"
#include "memory/attached_region.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

inline constexpr std::string_view kIdempotencyKeyLabel = "viduvurar-idem-key-v1";
inline constexpr std::string_view kIdempotencyRequestLabel = "viduvurar-idem-req-v1";
static_assert(kIdempotencyKeyLabel.size() == 21 && kIdempotencyRequestLabel.size() == 21);

// BLAKE3 (keyed when a key is given) of the bytes, as 64 hex characters.
std::string keyed_digest_hex(const SecretKey32* key, std::span<const std::uint8_t> bytes);
std::string idempotency_key_mac(const SecretKey32* key, std::string_view kind, std::string_view idempotency_key);
std::string idempotency_request_mac(const SecretKey32* key, std::string_view key_mac, const NewAtom& atom,
                                    std::string_view payload_text, std::span<const std::int64_t> provenance,
                                    const std::optional<sql::JsonValue>& evidence_ref);

// "empty idempotency key"; "idempotency key {} appears twice in one batch"
// (the key quoted, NUL as \u{0}).
Result<void, MemError> check_batch_keys(std::span<const std::string> keys);
// The quoted form of a key in the duplicate message.
std::string quote_idempotency_key(std::string_view key);

struct KeyedDigests {
  std::string kind;
  std::string key_mac;
  std::string request_mac;
};
// Per entry, in input order: the kind, key_mac and request_mac (no
// provenance, no evidence).
std::vector<KeyedDigests> batch_idempotency_digests(const SecretKey32* key, std::span<const NewAtom> atoms,
                                                    std::span<const std::string> keys);

// A live binding: the stored request_mac and the bound atom.
struct Binding {
  std::string request_mac;
  std::int64_t atom_id = 0;
};
// The binding of (region, kind, key_mac) inside the caller's transaction;
// none when absent or stale (a stale row is deleted when `delete_stale`).
Result<std::optional<Binding>, MemError> lookup_idempotency_binding(storage::Database& db, Connection& c,
                                                                    const AttachedRegion& region,
                                                                    std::string_view kind, std::string_view key_mac,
                                                                    bool delete_stale);
// Binds (region, kind, key_mac) to the atom.
Result<void, MemError> insert_idempotency_binding(Connection& c, std::int64_t region_id, std::string_view kind,
                                                  std::string_view key_mac, std::string_view request_mac,
                                                  std::int64_t atom_id);

// The region's digest key: the identity-MAC key of an encrypted region.
inline const SecretKey32* digest_key(const AttachedRegion& region) {
  return region.content_key ? region.content_key->identity_mac_key.get() : nullptr;
}

}  // namespace viduvurar::memory
