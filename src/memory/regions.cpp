// Region creation, attachment and identity.
#include <fmt/format.h>

#include "memory/engine.hpp"
#include "memory/marked_region.hpp"
#include "memory/read_limits.hpp"
#include "memory/schema.hpp"
#include "memory/stored_rows.hpp"
#include "memory/words.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::memory {

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Returns the first difference found, in the order dimension, metric, model id, encryption. The
// stored value goes first in the error: a row of 384 and a request of 768 give dim_mismatch(name,
// 384, 768). Model ids are compared exactly, so two spellings that differ only in case count as
// two models.
Result<void, MemError> check_region_matches(const RegionRow& row, std::string_view name, std::uint16_t dim,
                                            Metric metric, std::string_view model_id, bool encrypted) {
  if (row.embedding_dim != dim) return Err{MemError::dim_mismatch(std::string(name), row.embedding_dim, dim)};
  if (row.embedding_metric != metric) {
    return Err{MemError::metric_mismatch(std::string(name), std::string(metric_name(row.embedding_metric)),
                                         std::string(metric_name(metric)))};
  }
  if (row.model_id != model_id) {
    return Err{MemError::model_mismatch(std::string(name), row.model_id, std::string(model_id))};
  }
  if (row.encrypted != encrypted) {
    return Err{MemError::msg("region '{}' exists with encrypted={}, requested encrypted={}", name,
                             bool_text(row.encrypted), bool_text(encrypted))};
  }
  return {};
}

}  // namespace

// Trims before testing, so both " Default " and a string of blanks are refused, and the trimmed
// copy is what callers store and compare. The placeholder test ignores ASCII case, but the
// returned id keeps its own.
Result<std::string, MemError> check_model_id(std::string_view model_id) {
  const std::string_view trimmed = trim_white_space(model_id);
  if (trimmed.empty()) return Err{MemError::message("model id must not be empty")};
  if (sql::ascii_iequals(trimmed, "unknown") || sql::ascii_iequals(trimmed, "default")) {
    return Err{MemError::msg("model id '{}' is a placeholder; supply the embedder's stable model id", trimmed)};
  }
  return std::string(trimmed);
}

// Turns the caller's name and embedder into the request that both ensure_region and
// attach_existing_region work from. It runs before they open a connection, so a bad dimension or
// model id fails without reading a table. The lowered name made here serves as the row's name and
// as the registry key.
Result<MemoryEngine::Preamble, MemError> MemoryEngine::region_preamble(std::string_view name, const Embedder& embedder,
                                                                       const CancelTokenRef& token) {
  Preamble p;
  p.name = lower_name(name);
  const std::uint64_t dim = embedder.dim();
  // The range is tested at 64 bits, before the cast below: narrowed to 16 bits, 65536 would become
  // 0 and 65920 would pass for 384.
  if (dim > 65535) return Err{MemError::msg("embedding dimension must be between 1 and {}, got {}", 65535, dim)};
  if (dim == 0) return Err{MemError::message("embedding dimension must be at least 1, got 0")};
  p.dim = static_cast<std::uint16_t>(dim);
  p.metric = embedder.metric();
  const std::string model = embedder.model_id();
  p.model_id = VIDU_TRY(check_model_id(model));
  VIDU_TRY(check_cancel(token));
  return p;
}

// Calling this for a region that exists is no error as long as dimension, metric, model id and
// encryption agree: ensure_region then attaches the stored row and returns its id.
Result<std::int64_t, MemError> MemoryEngine::create_region(std::string_view name, std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  return ensure_region(name, std::move(embedder), false, token);
}

Result<std::int64_t, MemError> MemoryEngine::create_encrypted_region(std::string_view name,
                                                                     std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  if (!database_->region_keys_enabled()) return Err{MemError(storage::StorageError::region_keys_disabled())};
  return ensure_region(name, std::move(embedder), true, token);
}

// Finds the row by its lowered name, then inserts or attaches. The work sits in a lambda so that
// each early return inside it still reaches the two steps that follow: the connection is given up
// first, the operation guard released second.
Result<std::int64_t, MemError> MemoryEngine::ensure_region(std::string_view name, std::shared_ptr<Embedder> embedder,
                                                           bool encrypted, const CancelTokenRef& token) {
  const Preamble request = VIDU_TRY(region_preamble(name, *embedder, token));
  OperationGuard guard(database_);
  ReadConnection c;
  Result<std::int64_t, MemError> result = [&]() -> Result<std::int64_t, MemError> {
    VIDU_TRY(check_cancel(token));
    c = VIDU_TRY(read_connection());
    const std::optional<MarkedRegionRow> found = VIDU_TRY(find_marked_region_row(*c, request.name));
    if (!found) {
      VIDU_TRY(check_cancel(token));
      if (!encrypted) {
        const std::int64_t id = VIDU_TRY(insert_plain_region(*c, request));
        // No atom carries the new id yet, so the highest atom id starts at 0 without a read.
        // Should the registry still hold an entry under this name, register_region swaps it out.
        return register_region(guard, request, id, 0, std::nullopt, std::move(embedder));
      }
      auto created = VIDU_TRY(insert_encrypted_region(*c, guard, request));
      return register_region(guard, request, created.first, 0, std::move(created.second), std::move(embedder));
    }
    // A reembed mark ends the call before anything is compared, so the caller learns of the
    // unfinished reembed and its target model instead of getting a mismatch error.
    if (found->mark) return Err{stopped_during_reembed(request.name, found->mark->to_model)};
    return attach_row(*c, guard, request, found->row, embedder, encrypted, token);
  }();
  c.reset();
  guard.release();
  return result;
}

// Attaches a stored region and never creates one. The caller does not say whether the region is
// encrypted; that is taken from the row.
Result<std::int64_t, MemError> MemoryEngine::attach_existing_region(std::string_view name,
                                                                    std::shared_ptr<Embedder> embedder,
                                                                    const CancelTokenRef& token, bool allow_repair) {
  const Preamble request = VIDU_TRY(region_preamble(name, *embedder, token));
  OperationGuard guard(database_);
  ReadConnection c;
  Result<std::int64_t, MemError> result = [&]() -> Result<std::int64_t, MemError> {
    VIDU_TRY(check_cancel(token));
    c = VIDU_TRY(read_connection());
    const std::optional<MarkedRegionRow> found = VIDU_TRY(find_marked_region_row(*c, request.name));
    if (!found) {
      // The registry can hold an entry whose row is gone. It is dropped here, so that later calls
      // by this name do not go on using it.
      guard.defer(detach_region(request.name, false, 0));
      return Err{MemError::region_not_found(request.name)};
    }
    const RegionRow* row = &found->row;
    // A marked row passes only if allow_repair is set, check_repair_mark accepts the mark against
    // the row, and the phase is Repair. In the other cases the call stops. Without a mark,
    // allow_repair changes nothing.
    if (const std::optional<ReembedMark>& mark = found->mark) {
      if (allow_repair) {
        VIDU_TRY(check_repair_mark(*mark, row->model_id, row->embedding_dim, row->embedding_metric, row->id));
      }
      if (!allow_repair || mark->phase != ReembedPhase::Repair) {
        return Err{stopped_during_reembed(request.name, mark->to_model)};
      }
    }
    if (row->encrypted && !database_->region_keys_enabled()) {
      return Err{MemError(storage::StorageError::region_keys_disabled())};
    }
    // Passing the row's own encryption flag back means that the encryption comparison in
    // check_region_matches cannot fail here; dimension, metric and model id still can.
    return attach_row(*c, guard, request, *row, embedder, row->encrypted, token);
  }();
  c.reset();
  guard.release();
  return result;
}

// Compares the registry entry with two things in turn: the stored row, then the request.
// Disagreement with the row means the entry is stale and the caller should attach anew;
// disagreement with the request is an error. No entry gives neither attached nor stale.
Result<MemoryEngine::RegisteredCheck, MemError> MemoryEngine::check_registered_region(std::string_view name,
                                                                                      const RegionRow& row,
                                                                                      const Preamble& request,
                                                                                      bool encrypted) {
  const std::string key(name);
  {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->regions.find(key);
    if (it != registry_->regions.end()) {
      const AttachedRegion& e = it->second;
      const bool current = e.region_id == row.id && e.dim == row.embedding_dim && e.metric == row.embedding_metric &&
                           *e.model_id == row.model_id && e.encrypted() == row.encrypted;
      // Staleness is settled before the request is looked at, so an outdated entry cannot cause a
      // mismatch error against a request that fits the row.
      if (!current) return RegisteredCheck{false, 0, true};
    }
  }
  std::lock_guard lock(registry_->mu);
  // The lock was given up after the first comparison, so the entry is looked up again; one removed
  // in between counts as not attached.
  auto it = registry_->regions.find(key);
  if (it == registry_->regions.end()) return RegisteredCheck{false, 0, false};
  const AttachedRegion& e = it->second;
  if (e.dim != request.dim) return Err{MemError::dim_mismatch(key, e.dim, request.dim)};
  if (e.metric != request.metric) {
    return Err{MemError::metric_mismatch(key, std::string(metric_name(e.metric)),
                                         std::string(metric_name(request.metric)))};
  }
  if (*e.model_id != request.model_id) return Err{MemError::model_mismatch(key, *e.model_id, request.model_id)};
  if (e.encrypted() != encrypted) {
    return Err{MemError::msg("region '{}' already attached with encrypted={}", key, bool_text(e.encrypted()))};
  }
  return RegisteredCheck{true, e.region_id, false};
}

// Reuses a registry entry that fits, or builds a new one from the row. The embedder comes by
// reference and is moved from only in the last step, once each check has passed; on reuse the
// entry keeps the embedder it already has.
Result<std::int64_t, MemError> MemoryEngine::attach_row(Connection& c, OperationGuard& guard, const Preamble& request,
                                                        const RegionRow& row, std::shared_ptr<Embedder>& embedder,
                                                        bool encrypted, const CancelTokenRef& token) {
  const RegisteredCheck check = VIDU_TRY(check_registered_region(request.name, row, request, encrypted));
  if (check.stale) guard.defer(detach_region(request.name, false, 0));
  if (check.attached) {
    if (encrypted) {
      // Being in the registry does not prove that the region's key can still be used, so it is
      // checked again on reuse. If that fails, the entry is detached before the error goes back.
      auto key = check_region_key(request.name, row);
      if (!key.ok()) {
        guard.defer(detach_region(request.name, true, row.id));
        return Err{std::move(key).error()};
      }
    }
    VIDU_TRY(check_cancel(token));
    return check.region_id;
  }
  VIDU_TRY(check_region_matches(row, request.name, request.dim, request.metric, request.model_id, encrypted));
  std::optional<RegionContentKey> key;
  if (encrypted) {
    auto opened = open_region_key(request.name, row);
    if (!opened.ok()) {
      // Only a forgotten region loses its registry entry here; other failures to open the key
      // leave the registry as it was.
      if (opened.error().is(MemError::Kind::RegionForgotten)) guard.defer(detach_region(request.name, true, row.id));
      return Err{std::move(opened).error()};
    }
    key = std::move(opened).value();
  }
  const std::string table = atoms_table_name(row.embedding_dim, row.embedding_metric, encrypted);
  const std::int64_t max_id = VIDU_TRY(max_atom_id(c, table, row.id, token));
  VIDU_TRY(check_cancel(token));
  return register_region(guard, request, row.id, max_id, std::move(key), std::move(embedder));
}

// Builds the whole entry first and takes the registry lock just for the swap.
std::int64_t MemoryEngine::register_region(OperationGuard& guard, const Preamble& request, std::int64_t region_id,
                                           std::int64_t max_atom_id, std::optional<RegionContentKey> key,
                                           std::shared_ptr<Embedder> embedder) {
  AttachedRegion handle;
  handle.embedder = std::move(embedder);
  handle.model_id = std::make_shared<const std::string>(request.model_id);
  handle.sealed_ann_cache = std::make_shared<SealedAnnCache>();
  if (!key) handle.ranked_read_cache = std::make_shared<RankedReadCache>();
  // Held by shared pointer, so copies of the entry share one counter and a raise made through a
  // copy is seen by the others.
  handle.max_atom_id = std::make_shared<std::atomic<std::int64_t>>(max_atom_id);
  handle.region_id = region_id;
  handle.content_key = std::move(key);
  handle.dim = request.dim;
  handle.metric = request.metric;
  handle.name = request.name;
  std::optional<AttachedRegion> replaced;
  {
    std::lock_guard lock(registry_->mu);
    auto [it, inserted] = registry_->regions.try_emplace(request.name);
    // The old entry is moved out under the lock but dealt with after it, which keeps the registry
    // lock short. Its cache and the entry itself then go to the guard instead of being destroyed
    // on the spot.
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(handle);
  }
  if (replaced) {
    auto detached = std::make_shared<DetachedRegion>();
    detached->region_id = replaced->region_id;
    if (replaced->sealed_ann_cache) detached->cache = replaced->sealed_ann_cache->take();
    detached->entry = std::move(*replaced);
    guard.defer(std::move(detached));
  }
  return region_id;
}

// Reserves the id, writes the row and makes sure of the atoms table in one transaction. If any of
// them fails, the rollback also takes back the step of next_region_id.
Result<std::int64_t, MemError> MemoryEngine::insert_plain_region(Connection& c, const Preamble& request) {
  VIDU_TRY(begin(c));
  Result<std::int64_t, MemError> id = [&]() -> Result<std::int64_t, MemError> {
    const std::int64_t region_id = VIDU_TRY(next_id(c, "next_region_id", 1));
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::text(request.name),
                                 sql::Value::integer(request.dim), sql::Value::text(metric_name(request.metric)),
                                 sql::Value::text(request.model_id)};
    VIDU_TRY(execute(c,
                     "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                     "created_at, metadata) VALUES ($1, $2, $3, $4, $5, 0, CURRENT_TIMESTAMP, NULL)",
                     params));
    VIDU_TRY(ensure_shape_table(c, request.dim, request.metric, false));
    return region_id;
  }();
  if (!id.ok()) {
    rollback_quietly(c);
    return id;
  }
  VIDU_TRY(commit_or_rollback(c));
  return id;
}

// Gives the highest atom id of one region, or 0 if it has no atoms. One grouped query covers all
// regions of the table, so attaching further regions of the same shape at the same generation is
// answered from the cache.
Result<std::int64_t, MemError> MemoryEngine::max_atom_id(Connection& c, std::string_view table,
                                                         std::int64_t region_id, const CancelTokenRef& token) {
  // Read before the query: if the generation moves during the scan, the result is kept under the
  // old number and the next call misses and scans again.
  const std::uint64_t counter = database_->txn_manager().generation();
  const std::string key(table);
  {
    std::lock_guard lock(max_id_mu_);
    auto it = max_id_cache_.find(key);
    if (it != max_id_cache_.end() && it->second.counter == counter) {
      // An entry of the current generation is complete, so a region absent from it has no atoms
      // and needs no query.
      auto found = it->second.maxima.find(region_id);
      return found == it->second.maxima.end() ? 0 : found->second;
    }
  }
  MaxIdEntry fresh;
  fresh.counter = counter;
  // A table without rows (a region just made, as a rule) has no maximum to
  // read: its row count says so without the scan.
  if (!known_empty(c, table) && c.table_schema(table)) {
    QueryResult rows = VIDU_TRY(query(c, fmt::format("SELECT region_id, MAX(id) FROM {} GROUP BY region_id", table)));
    for (const auto& row : rows.rows) {
      VIDU_TRY(check_cancel(token));
      const std::int64_t region = VIDU_TRY(expect_integer(row.at(0)));
      const std::int64_t max = VIDU_TRY(expect_integer(row.at(1)));
      fresh.maxima[region] = max;
    }
  }
  VIDU_TRY(check_cancel(token));
  auto found = fresh.maxima.find(region_id);
  const std::int64_t result = found == fresh.maxima.end() ? 0 : found->second;
  {
    std::lock_guard lock(max_id_mu_);
    max_id_cache_[key] = std::move(fresh);
  }
  return result;
}

// Looks a region up by name without attaching it. An unknown name is an empty optional, not an
// error.
Result<std::optional<RegionIdentity>, MemError> MemoryEngine::region(std::string_view name) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string lowered = lower_name(name);
  OperationGuard guard(database_);
  ReadConnection c;
  Result<std::optional<RegionIdentity>, MemError> result =
      [&]() -> Result<std::optional<RegionIdentity>, MemError> {
    c = VIDU_TRY(read_connection());
    const std::optional<RegionRow> row = VIDU_TRY(find_region_row(*c, lowered));
    if (!row) {
      VIDU_TRY(check_cancel(token));
      return std::optional<RegionIdentity>{};
    }
    // An encrypted region's identity is given out only if its key passes the check, even though
    // the row alone holds all the fields returned.
    if (row->encrypted) VIDU_TRY(check_region_key(lowered, *row));
    VIDU_TRY(check_cancel(token));
    // Both strings are charged to the result budget before they are copied into the result, so
    // going over it fails the call first.
    VIDU_TRY(charge_bytes(BudgetStack::Result, lowered.size()));
    VIDU_TRY(charge_bytes(BudgetStack::Result, row->model_id.size()));
    return std::optional<RegionIdentity>(
        RegionIdentity{lowered, row->embedding_dim, row->embedding_metric, row->encrypted, row->model_id});
  }();
  c.reset();
  guard.release();
  return result;
}

}  // namespace viduvurar::memory
