// Region rows: the single reader of `memory_regions` rows and of a region's
// `metadata` object, the re-embed mark an unfinished re-embedding leaves in
// it, and the model-free resolution of a region by name.
//
// RegionRow, as read (column: rule):
//   id             INTEGER >= 0 ("stored region id {} is out of range")
//   embedding_dim  INTEGER 0..65535 ("stored embedding_dim out of range")
//   embedding_metric  a stored metric name ("unknown stored metric '{}'")
//   model_id       TEXT
//   encrypted      INTEGER 0 or 1 ("stored encrypted must be INTEGER 0 or 1, got {}")
//   rsk_slot       NULL or INTEGER 0..2^32-1 ("rsk_slot out of range")
//   rsk_gen        NULL or INTEGER >= 0 ("key generation out of range")
// Wrong types are "expected integer, got {}" / "expected text, got {}" /
// "expected integer rsk_slot, got {}" / "expected integer key generation,
// got {}" with the value's debug rendering.
//
// Re-embed mark: five keys of the metadata object, tested in this order
// (the first missing or bad one is named in "memory region {} has an
// incomplete or invalid re-embed mark ({key})"):
//   reembed_to_model      non-empty string
//   reembed_to_dim        number written as plain digits, 1..65535
//   reembed_to_metric     a stored metric name
//   reembed_done_through  number, a signed 64-bit integer >= 0
//   reembed_phase         "vectors" or "repair"
// None of the five present means no mark.
//
// Nothing here writes or locks; everything runs on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/metric.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

struct RegionRow {
  std::int64_t id = 0;
  std::uint16_t embedding_dim = 0;
  Metric embedding_metric = Metric::Cosine;
  std::string model_id;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;
};

enum class ReembedPhase : std::uint8_t { Vectors, Repair };

struct ReembedMark {
  std::string to_model;
  std::uint16_t to_dim = 0;
  std::string to_metric;
  std::int64_t done_through = 0;
  ReembedPhase phase = ReembedPhase::Vectors;
};

// The row of the region of this (lower-cased) name, or none.
Result<std::optional<RegionRow>, MemError> find_region_row(Connection& c, std::string_view name);
// The region's metadata as JSON text; none without a row or with NULL metadata.
Result<std::optional<std::string>, MemError> read_region_metadata(Connection& c, std::int64_t region_id);
// The metadata object (an absent text is the empty object).
Result<sql::JsonValue, MemError> parse_region_metadata(const std::optional<std::string>& text);
Result<std::optional<ReembedMark>, MemError> parse_reembed_mark(const std::optional<std::string>& text,
                                                                std::int64_t region_id);

// read_region_metadata, then parse_reembed_mark.
Result<std::optional<ReembedMark>, MemError> read_reembed_mark(Connection& c, std::int64_t region_id);

// The seven values id, embedding_dim, embedding_metric, model_id, encrypted,
// rsk_slot, rsk_gen (extra values ignored).
Result<RegionRow, MemError> parse_region_row(std::span<const sql::Value> values);
// The first five of them; rsk_slot and rsk_gen are left absent.
Result<RegionRow, MemError> parse_region_columns(std::span<const sql::Value> values);
// INTEGER 0 or 1 ("stored encrypted must be INTEGER 0 or 1, got {}").
Result<bool, MemError> parse_encrypted_flag(const sql::Value& v);
// NULL or INTEGER 0..2^32-1; NULL or INTEGER >= 0.
Result<std::optional<std::uint32_t>, MemError> parse_rsk_slot(const sql::Value& v);
Result<std::optional<std::uint64_t>, MemError> parse_rsk_gen(const sql::Value& v);
// INTEGER 0..65535 ("stored embedding_dim out of range").
Result<std::uint16_t, MemError> parse_stored_dim(const sql::Value& v);

// The rule shared by the engine's and the model-free key checks: the
// region's key slot must be Live, owned by the row's id and at rsk_gen;
// absent key columns, a missing region key store file or any other record
// mean the region is forgotten (RegionForgotten with `name`); any other
// read failure is that storage error. Returns the slot's record.
Result<storage::SlotRecord, MemError> check_region_key_slot(storage::Database& db, std::string_view name,
                                                            const RegionRow& row);
// The model-free form of the check (same rule).
inline Result<storage::SlotRecord, MemError> maintenance_check_region_key(storage::Database& db,
                                                                          std::string_view name,
                                                                          const RegionRow& row) {
  return check_region_key_slot(db, name, row);
}

// The first step of the model-free maintenance operations: the region's
// row (RegionNotFound), no re-embed mark, an intact key for an encrypted
// region, and its shape table name.
Result<std::pair<RegionRow, std::string>, MemError> resolve_maintenance_region(Connection& c, storage::Database& db,
                                                                              std::string_view name);

// "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it"
MemError stopped_during_reembed(std::string_view name, std::string_view to_model);

}  // namespace viduvurar::memory
