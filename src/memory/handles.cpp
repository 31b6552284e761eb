// Attached-region handles: lookup, validation, detachment and the preflight
// of operations that embed before they write.
#include "memory/engine.hpp"
#include "memory/read_limits.hpp"
#include "sql/json/json.hpp"

namespace viduvurar::memory {

// Outside the Vectors phase, the mark's target must equal what the region row now stores in model,
// dimension and metric, the metric compared by name. During Vectors the row may still differ from
// the target, so nothing is compared.
Result<void, MemError> check_repair_mark(const ReembedMark& mark, std::string_view stored_model,
                                         std::uint16_t stored_dim, Metric stored_metric, std::int64_t region_id) {
  if (mark.phase == ReembedPhase::Vectors) return {};
  if (mark.to_model == stored_model && mark.to_dim == stored_dim && mark.to_metric == metric_name(stored_metric)) {
    return {};
  }
  return Err{MemError::msg("memory region {} has a repair mark that disagrees with its stored provenance", region_id)};
}

// On a refused charge both the text and the payload are wiped in place before the error goes back,
// so a caller that bails out leaves no sealed content behind in them. On success they are left
// untouched.
Result<void, MemError> charge_sealed_read(std::uint64_t kind_length, SecretText& text, sql::JsonValue& payload) {
  auto charged = charge_atom(BudgetStack::RowDecoding, kind_length, text.size(), payload);
  if (!charged.ok()) {
    wipe(text);
    wipe_json(payload);
  }
  return charged;
}

// A hit returns the registry's entry without touching the database. On a miss the database row
// serves just to pick the error: not found without a row, not attached with one. The name is
// matched as given, so callers lower it first.
Result<AttachedRegion, MemError> MemoryEngine::attached_region(std::string_view name) {
  const std::string key(name);
  {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->regions.find(key);
    if (it != registry_->regions.end()) return it->second;
  }
  std::optional<RegionRow> row;
  {
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    row = VIDU_TRY(find_region_row(*c, key));
  }
  {
    // The registry lock is not held during the query, so another thread may have attached the
    // region meanwhile; this second look returns that handle instead of a stale error.
    std::lock_guard lock(registry_->mu);
    auto it = registry_->regions.find(key);
    if (it != registry_->regions.end()) return it->second;
  }
  if (!row) return Err{MemError::region_not_found(key)};
  return Err{MemError::region_not_attached(key)};
}

// The order of checks decides the error. Identity comes first and yields RegionNotFound, the one
// kind that makes callers detach the handle; changed provenance, a re-embed mark and a missing key
// follow with errors that leave it attached.
Result<void, MemError> MemoryEngine::validate_region(Connection& c, const AttachedRegion& handle,
                                                     std::string_view name, bool allow_repair) {
  const sql::Value param = sql::Value::integer(handle.region_id);
  QueryResult rows = VIDU_TRY(query(c,
                                    "SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, "
                                    "model_id, metadata FROM memory_regions WHERE id = $1",
                                    {&param, 1}));
  const auto not_found = [&] { return Err{MemError::region_not_found(std::string(name))}; };
  if (rows.rows.empty()) return not_found();
  const std::vector<sql::Value>& row = rows.rows.front();
  if (row.size() < 7) return not_found();
  const bool encrypted = VIDU_TRY(parse_encrypted_flag(row[1]));
  const std::string stored_name = VIDU_TRY(expect_text(row[0]));
  // The id alone is not enough: a row whose name or encryption flag differs from the handle's
  // counts as not found.
  if (stored_name != name || encrypted != handle.encrypted()) return not_found();
  const std::uint16_t dim = VIDU_TRY(parse_stored_dim(row[4]));
  const std::string metric_text = VIDU_TRY(expect_text(row[5]));
  const Metric metric = VIDU_TRY(parse_metric(metric_text));
  const std::string model = VIDU_TRY(expect_text(row[6]));
  if (dim != handle.dim || metric != handle.metric || model != *handle.model_id) {
    return Err{MemError::msg(
        "region '{}' was re-embedded to '{}' ({} dim) while this handle was in use; re-attach it before reading or "
        "writing again",
        name, model, dim)};
  }
  // Stays empty for a NULL metadata column, which is accepted; a value that is neither Jsonb, Text
  // nor NULL is an error.
  std::optional<std::string> metadata;
  if (row.size() >= 8) {
    if (row[7].is(sql::ValueTag::Jsonb)) {
      // Rendered as CAST(metadata AS TEXT) renders it; read raw, the
      // statement is a plain key lookup of stored columns.
      auto text = sql::jsonb_to_json_text(row[7].as_bytes(), nullptr, true);
      if (!text.ok()) return Err{MemError(std::move(text).error())};
      metadata = std::move(text).value();
    } else if (row[7].is(sql::ValueTag::Text)) {
      metadata = std::string(row[7].as_text());
    } else if (!row[7].is_null()) {
      return Err{MemError::msg("memory region {} has unreadable metadata", handle.region_id)};
    }
  }
  if (const std::optional<ReembedMark> mark = VIDU_TRY(parse_reembed_mark(metadata, handle.region_id))) {
    VIDU_TRY(check_repair_mark(*mark, model, dim, metric, handle.region_id));
    // A mark in the Repair phase passes if allow_repair is set. A Vectors mark is refused even
    // then, and with allow_repair false both phases are refused.
    if (!allow_repair || mark->phase != ReembedPhase::Repair) return Err{stopped_during_reembed(name, mark->to_model)};
  }
  if (!encrypted) return {};
  RegionRow key_row;
  key_row.id = handle.region_id;
  key_row.rsk_slot = VIDU_TRY(parse_rsk_slot(row[2]));
  // An encrypted region whose slot or generation is gone is reported as forgotten, not as missing.
  if (!key_row.rsk_slot) return Err{MemError::region_forgotten(std::string(name))};
  key_row.rsk_gen = VIDU_TRY(parse_rsk_gen(row[3]));
  if (!key_row.rsk_gen) return Err{MemError::region_forgotten(std::string(name))};
  VIDU_TRY(check_region_key_slot(*database_, name, key_row));
  return {};
}

// Returns null when the name is not attached, or when only_if_same is set and the entry has
// another region_id. That test keeps a late failure on an old region from detaching a newer one
// attached under the same name. With only_if_same false, region_id is ignored.
std::shared_ptr<DetachedRegion> MemoryEngine::detach_region(std::string_view name, bool only_if_same,
                                                            std::int64_t region_id) {
  auto detached = std::make_shared<DetachedRegion>();
  {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->regions.find(std::string(name));
    if (it == registry_->regions.end()) return nullptr;
    if (only_if_same && it->second.region_id != region_id) return nullptr;
    detached->entry = std::move(it->second);
    registry_->regions.erase(it);
  }
  detached->region_id = detached->entry.region_id;
  // The cache is taken after the registry lock is released, so that lock is not held while the
  // cache does its work.
  if (detached->entry.sealed_ann_cache) detached->cache = detached->entry.sealed_ann_cache->take();
  return detached;
}

void MemoryEngine::detach_if_vanished(std::string_view name, std::int64_t region_id, const MemError& error,
                                      OperationGuard& guard) {
  if (!error.is(MemError::Kind::RegionNotFound)) return;
  guard.defer(detach_region(name, true, region_id));
}

// An unencrypted region skips the query when the write's base stamp still equals the one
// preflight_region recorded, since nothing was committed in between. An encrypted region is
// validated in full whatever the stamp.
Result<void, MemError> MemoryEngine::validate_region_for_write(Connection& c, const AttachedRegion& handle,
                                                               std::string_view name,
                                                               const CommitStamp& validated_at) {
  if (!handle.encrypted() && write_base_stamp(c) == validated_at) return {};
  return validate_region(c, handle, name, false);
}

Result<storage::RegionUseGuard, MemError> MemoryEngine::preflight_region(std::string_view name,
                                                                         const AttachedRegion& handle,
                                                                         const CancelTokenRef& token,
                                                                         CommitStamp* validated_at) {
  VIDU_TRY(check_cancel(token));
  OperationGuard guard(database_);
  ReadConnection c = VIDU_TRY(read_connection());
  // The stamp is read before validation. A commit landing between the two then makes the stamp
  // look old and forces a new check at write time; read afterwards, it would hide that commit.
  if (validated_at) *validated_at = committed_stamp(*database_);
  if (auto valid = validate_region(*c, handle, name, false); !valid.ok()) {
    detach_if_vanished(name, handle.region_id, valid.error(), guard);
    c.reset();
    guard.release();
    return Err{std::move(valid).error()};
  }
  // The region use is acquired while the operation guard is still held, so validation and use are
  // not separated by a moment with neither in place.
  storage::RegionUseGuard use = database_->acquire_region_use(static_cast<std::uint64_t>(handle.region_id));
  guard.release();
  // Catches a cancel that arrived during validation; returning here destroys the region use just
  // acquired.
  if (is_cancelled(token)) return Err{MemError::interrupted()};
  c.reset();
  return use;
}

}  // namespace viduvurar::memory
