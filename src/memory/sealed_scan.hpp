// The sealed scan: one ordered pass over every sealed row of an encrypted
// region that computes the region's content fingerprint and hands each row
// whose atom key is usable to a visitor; and the opening of one sealed row.
//
// Scanned columns: id, kind, sealed, score, confidence, created_at,
// immutable, expires_at, key_slot, key_gen ("... WHERE region_id = $1 ORDER
// BY id", one statement for the whole region).
//
// Content fingerprint: unkeyed BLAKE3 over (integers little-endian, floats
// as their IEEE single bits):
//   label (27 ASCII bytes) | region id (8) | dim (2) | metric tag (1)
//   then per row in id order:
//     id (8, signed) | len(sealed) (8) | sealed | key usable (1: 1 or 0)
//     and for a usable row only:
//     len(kind) (8) | kind | importance (4) | confidence (4) |
//     created_at (8, 0 when NULL) | immutable (1) |
//     expires_at (1, then 8) or (0 when NULL)
// So any change of any row (a new atom, a tombstoned key, a changed score,
// payload or expiry) changes it; the fingerprint needs no key.
//
// The visitor is called once per usable row in id order until it answers
// stop; the scan still reads and fingerprints every remaining row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/attached_region.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/sealed_index.hpp"
#include "storage/db/database.hpp"
#include "vector/ann/alloc.hpp"

namespace viduvurar::memory {

using WipedFloatVector = zoziz::WipedVec<float>;

// One row whose key is usable, as the visitor sees it (the blob borrowed).
struct ScannedRow {
  std::int64_t id = 0;
  std::string_view kind;
  std::span<const std::uint8_t> sealed;
  float importance = 0.0f;
  float confidence = 0.0f;
  const storage::WrappedKey* wrapped = nullptr;
  AtomKeyRef key;  // the row's key_slot and key_gen
  std::int64_t created_at = 0;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;
};

struct ScanResult {
  vector::Digest fingerprint{};
  bool completed = true;  // the visitor never answered stop
};

// Answers true to go on, false to stop.
using ScanVisitor = std::function<Result<bool, MemError>(const ScannedRow& row)>;

Result<ScanResult, MemError> sealed_ann_scan(Connection& c, storage::Database& db, const AttachedRegion& region,
                                             const CancelTokenRef& token, const ScanVisitor& visit);

// An opened sealed row; its vector and text are zeroed when released.
struct OpenedRow {
  WipedFloatVector vector;
  SecretText text;
  sql::JsonValue payload;
  OpenedRow() = default;
  OpenedRow(OpenedRow&&) noexcept = default;
  OpenedRow& operator=(OpenedRow&&) noexcept = default;
  ~OpenedRow() {
    wipe(text);
    wipe_json(payload);
  }
};

// Unwraps the atom key under the region's atom-wrap key, opens the blob for
// the atom id, and decodes vector, text and payload ("sealed text is not
// valid UTF-8", "sealed payload is not valid UTF-8", "sealed payload is
// invalid JSON: {}", and the framing and seal errors).
Result<OpenedRow, MemError> open_scanned_row(const SecretKey32& atom_wrap_key, const storage::WrappedKey& wrapped,
                                             std::int64_t atom_id, std::span<const std::uint8_t> blob);
// Only the vector of a sealed atom.
Result<WipedFloatVector, MemError> open_sealed_vector(const SecretKey32& atom_wrap_key,
                                                      const storage::WrappedKey& wrapped, std::int64_t atom_id,
                                                      std::span<const std::uint8_t> blob);

// The metadata of an opened row (read_charge: kind + text + the payload's
// unbounded estimated size, saturating).
AtomMetadata atom_metadata(const ScannedRow& row, OpenedRow& opened);

// The loader's rehydration of a persisted segment's vectors: each scanned
// row is opened, its vector copied to the row's position, its metadata kept.
struct RehydrationContext {
  const std::unordered_map<std::uint64_t, std::uint32_t>* positions = nullptr;
  bool unknown = false;
  const SecretKey32* atom_wrap_key = nullptr;
  const AttachedRegion* region = nullptr;
  std::unordered_set<std::int64_t>* zero_vector_ids = nullptr;
  WipedFloatVector* buffer = nullptr;
  std::uint64_t filled = 0;
  std::unordered_map<std::int64_t, AtomMetadata>* metadata = nullptr;
};
// Continue after refilling a known row; stop at the first unknown id.
Result<bool, MemError> rehydrate_scanned_row(RehydrationContext& context, const ScannedRow& row);

// Whether every component compares equal to 0 (a NaN is not zero).
bool all_zero(std::span<const float> v) noexcept;

}  // namespace viduvurar::memory
