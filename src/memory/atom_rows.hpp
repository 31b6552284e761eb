// Stored atom rows: the AtomHit record that reads return, the typed readers
// of single stored column values, the decoding of plaintext and sealed fetch
// rows, the usability check of sealed rows' atom keys, and the charging of
// returned atoms to the read budgets.
//
// Plaintext fetch row: id, kind, payload, text_content, score, confidence,
// immutable, created_at, expires_at (columns 0-8). The payload comes as its
// stored JSONB bytes (decoded here, not rendered to text and parsed again),
// so that every column is a plain column read and a lookup by id takes the
// statement's compiled key lookup.
// Sealed fetch row: id, kind, sealed, score, confidence, immutable,
// created_at, expires_at, key_slot, key_gen (columns 0-9).
//
// A sealed row's key is usable only when its slot is Live, owned by the
// row's atom id and at the row's key_gen; a row with an unusable key is
// skipped by every reader, never an error. Key slots are read in one batch
// per page or id chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/read_limits.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/secret_text.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

// An atom as handed back. Its text and payload are zeroed when the record
// is released (the text of a sealed atom is plaintext).
struct AtomHit {
  std::int64_t id = 0;
  std::string kind;
  SecretText text;
  sql::JsonValue payload;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;

  AtomHit() = default;
  AtomHit(AtomHit&&) noexcept = default;
  AtomHit& operator=(AtomHit&&) noexcept = default;
  ~AtomHit() { wipe_contents(); }
  void wipe_contents() noexcept {
    wipe(text);
    wipe(kind);
    wipe_json(payload);
  }
};

// ---- stored column readers ("{}" is the value's debug form) ----------------
// NULL as "", TEXT ("stored text has unexpected type: {}").
Result<std::string, MemError> expect_optional_text(const sql::Value& v);
// NULL as JSON null, JSONB decoded, TEXT parsed ("stored payload has
// unexpected type: {}", "stored payload is invalid JSON: {}").
Result<sql::JsonValue, MemError> decode_stored_payload(const sql::Value& v);
// NULL 0, INTEGER rounded, a REAL that stays finite as f32 ("stored number
// is outside the finite f32 range: {}" in plain decimal; "stored number has
// unexpected type: {}").
Result<float, MemError> expect_f32(const sql::Value& v);
// NULL 0, INTEGER or TIMESTAMP ("stored timestamp has unexpected type: {}").
Result<std::int64_t, MemError> expect_timestamp(const sql::Value& v);
// NULL absent, INTEGER or TIMESTAMP ("expected nullable stored timestamp, got {}").
Result<std::optional<std::int64_t>, MemError> expect_nullable_timestamp(const sql::Value& v);
// INTEGER 0 or 1 ("stored boolean must be INTEGER 0 or 1, got {}").
Result<bool, MemError> expect_flag(const sql::Value& v);
// BLOB bytes ("expected blob, got {}").
Result<std::span<const std::uint8_t>, MemError> expect_blob(const sql::Value& v);

// ---- rows ----------------------------------------------------------------
inline constexpr std::string_view kPlainAtomColumns =
    "id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at";
inline constexpr std::string_view kSealedAtomColumns =
    "id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen";

// The lookup of one live atom of a region by id, with the row columns above:
// $1 the atom id, $2 the region id, $3 the reference time.
std::string live_atom_by_id_statement(std::string_view columns, std::string_view table);
// The lookup of the live atoms of a region among a list of ids: $1 the
// region id, $2 the reference time, "{}" where the IN list goes (query_ids).
std::string live_atoms_in_statement(std::string_view columns, std::string_view table);

// A plaintext fetch row, charged to the row-decoding budget
// ("unexpected fetch row shape" below 9 values).
Result<AtomHit, MemError> decode_plain_atom_row(std::span<const sql::Value> row);

// One sealed row's key: usable, and then its wrapped atom key.
struct KeyEntry {
  bool usable = false;
  storage::WrappedKey wrapped{};
  ~KeyEntry() { secure_zero(wrapped.data(), wrapped.size()); }
};

// A sealed fetch row whose key entry is usable: opened, filtered by the
// payload filter (a row that fails it is wiped and skipped: none), charged
// to the row-decoding budget. `kind_first` reads the kind before the blob
// test (the by-ids reader).
Result<std::optional<AtomHit>, MemError> decode_sealed_atom_row(std::span<const sql::Value> row,
                                                                const KeyEntry& key,
                                                                const SecretKey32& atom_wrap_key,
                                                                const sql::JsonValue* payload_filter,
                                                                bool kind_first = false);

// Reads the key slots of the references in one batch (read_atom_slots): one
// entry per reference. A missing atom key store is "atom key store is
// missing for a non-empty encrypted region".
Result<std::vector<KeyEntry>, MemError> read_key_slots(storage::Database& db, std::span<const AtomKeyRef> refs);
// The key references of sealed rows (id in column 0), then read_key_slots.
Result<std::vector<KeyEntry>, MemError> load_atom_keys(storage::Database& db,
                                                       std::span<const std::vector<sql::Value>> rows,
                                                       std::size_t slot_column, std::size_t gen_column);
// One row's key, for single-atom reads.
Result<KeyEntry, MemError> load_atom_key(storage::Database& db, std::int64_t atom_id, const sql::Value& key_slot,
                                         const sql::Value& key_gen);

// The model-free key checks (atom_maintenance_check): one usable flag per
// reference, or per row with the id, key_slot and key_gen at the positions.
Result<std::vector<bool>, MemError> read_atom_key_slots(storage::Database& db, std::span<const AtomKeyRef> refs);
Result<std::vector<bool>, MemError> load_atom_keys_maintenance(storage::Database& db,
                                                               std::span<const std::vector<sql::Value>> rows,
                                                               std::size_t id_column, std::size_t slot_column,
                                                               std::size_t gen_column);

// "atom key store is missing for a non-empty encrypted region" for a
// missing store file, else the storage error.
MemError key_store_error(storage::StorageError error);

// Ids joined by "," for an IN list.
std::string format_id_list(std::span<const std::int64_t> ids);
// Whether the id was already in the set (and inserts it).
bool id_set_insert(std::unordered_set<std::int64_t>& set, std::int64_t id);
// "atom ids must be unique; duplicate id {}" at the first repeat.
Result<void, MemError> check_unique_ids(std::span<const std::int64_t> ids);
// Ascending, without duplicates.
std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids);

// Charges every present hit to the result budget; at the first refusal
// every hit's contents are wiped.
Result<void, MemError> charge_fetched_atoms(std::span<std::optional<AtomHit>> hits);
Result<void, MemError> charge_fetched_atoms(std::span<AtomHit> hits);

}  // namespace viduvurar::memory
