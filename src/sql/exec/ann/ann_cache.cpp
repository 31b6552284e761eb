/*
 * Builds, hands out and stores ANN index entries in a registry that connections share. A query
 * asks for an entry first; when it gets null, one is made from a scan or a saved record, and
 * installing it returns whichever entry the caller should go on with. The registry is read and
 * changed under its lock, but building runs without it, so two threads may build the same index
 * and the install step settles which one stays. Entries travel as shared pointers to const, so one
 * that leaves the registry lives on while a query holds it.
 */
#include "sql/exec/ann/ann_cache.hpp"

#include <fmt/format.h>

#include "sql/catalog/names.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;

const char* metric_name(vector::DistanceMetric m) {
  switch (m) {
    case vector::DistanceMetric::L2: return "l2";
    case vector::DistanceMetric::Inner: return "inner";
    case vector::DistanceMetric::Cosine: return "cosine";
  }
  // Reached only when no case matches; such a value would share its cache key with L2.
  return "l2";
}

SqlError type_mismatch(std::string_view key) {
  return SqlError::invalid_value(fmt::format("ANN cache type mismatch for {}", key));
}

// The lookup asks for the base type, because that is the identity the value was stored under, and
// the cast then goes down to the full entry. This holds only while everything stored under that
// identity is an AnnCacheEntry. Null passes through the cast as null, which callers take as a type
// mismatch.
const AnnCacheEntry* as_entry(const catalog::RegistryValue& v) {
  return static_cast<const AnnCacheEntry*>(v.get<catalog::AnnCachedState>());
}

catalog::RegistryValue registry_value(std::shared_ptr<const AnnCacheEntry> e) {
  return catalog::RegistryValue{std::shared_ptr<const void>(e), typeid(catalog::AnnCachedState)};
}

// The aliasing constructor shares ownership with the registry's value while pointing at the typed
// entry, so the result stays valid after the registry drops or replaces that value.
std::shared_ptr<const AnnCacheEntry> shared_entry(const catalog::RegistryValue& v) {
  return std::shared_ptr<const AnnCacheEntry>(v.value, as_entry(v));
}

}  // namespace

// Table Docs, column 2 and Cosine give "ann:docs:2:cosine".
std::string ann_cache_key(std::string_view table, std::uint64_t vector_column, vector::DistanceMetric metric) {
  return fmt::format("ann:{}:{}:{}", catalog::fold_name(table), vector_column, metric_name(metric));
}

AnnStateConfig ann_build_config(const AnnIndexDecl& decl, const sql::TableSchema& table) {
  AnnStateConfig c;
  c.filter_columns = decl.filter_columns;
  // Collations are kept in the order of the filter columns. Since they are part of the compared
  // configuration, a changed collation makes a cached entry unusable. at() throws if the schema
  // has no such column.
  for (std::uint16_t col : decl.filter_columns) c.filter_collations.push_back(table.columns.at(col).collation);
  c.config_fingerprint = vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(decl.metric));
  c.dimension = decl.dimension;
  c.metric = decl.metric;
  return c;
}

std::int64_t ann_covered_key(const vector::AnnIndex& index) {
  std::int64_t bound = -1;
  // The flag matters when every key is below -1: for keys -5 and -3 the bound is -3, whereas
  // comparing with the initial -1 alone would leave it at -1.
  bool any = false;
  for (std::uint64_t id : index.row_ids()) {
    const auto k = static_cast<std::int64_t>(id);
    if (!any || k > bound) bound = k;
    any = true;
  }
  return bound;
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> build_ann_index(storage::ReadTxn& snapshot,
                                                                       const sql::TableSchema& table,
                                                                       const AnnIndexDecl& decl,
                                                                       std::optional<std::string> refusal,
                                                                       catalog::CommitCounter generation) {
  if (is_cancelled(snapshot.cancel())) return Err{SqlError::interrupted()};
  AnnScanOutput scan = VIDU_TRY(ann_segment_fingerprint(snapshot, table, decl));
  if (is_cancelled(snapshot.cancel())) return Err{SqlError::interrupted()};
  // An empty scan is a success with a null entry, so callers must test the pointer as well as the
  // result.
  if (scan.rows.empty()) return std::shared_ptr<const AnnCacheEntry>();
  auto built = vector::AnnIndex::build(std::move(scan.rows), decl.filter_columns.size(), decl.metric, decl.dimension,
                                       snapshot.cancel().get());
  // Cancellation is told apart first, so that an interrupted statement is not reported as rows the
  // index refused.
  if (!built.ok() && built.error().cancelled()) return Err{SqlError::interrupted()};
  if (!built.ok()) return Err{SqlError::invalid_value(fmt::format("ANN build failed: {}", built.error().display()))};
  if (is_cancelled(snapshot.cancel())) return Err{SqlError::interrupted()};
  auto entry = std::make_shared<AnnCacheEntry>();
  entry->index = std::make_shared<const vector::AnnIndex>(std::move(built).value());
  entry->dictionaries = std::move(scan.dictionaries);
  entry->config = ann_build_config(decl, table);
  entry->origin.refusal = std::move(refusal);
  entry->build_generation = generation;
  entry->max_covered_key = ann_covered_key(*entry->index);
  return std::shared_ptr<const AnnCacheEntry>(std::move(entry));
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> ann_cache_take(catalog::StateRegistry& registry,
                                                                      std::string_view key, std::string_view table,
                                                                      const AnnStateConfig& config,
                                                                      catalog::CommitCounter snapshot) {
  auto lock = registry.lock();
  // Tested before the entry is looked up, so a cached entry is neither used nor removed while the
  // table is in this state.
  if (registry.get(catalog::ann_pending_key(table)) != nullptr ||
      registry.get(catalog::ann_failed_commit_key(table)) != nullptr)
    return std::shared_ptr<const AnnCacheEntry>();
  const catalog::RegistryValue* v = registry.get(key);
  if (v == nullptr) return std::shared_ptr<const AnnCacheEntry>();
  const AnnCacheEntry* e = as_entry(*v);
  if (e == nullptr) return Err{type_mismatch(key)};
  // This must come before the removal below: an entry of generation 9 is no use to a snapshot at
  // 7, but readers at 9 or later may still take it.
  if (snapshot < e->build_generation) return std::shared_ptr<const AnnCacheEntry>();
  if (e->config == config && catalog::ann_state_is_current(registry, table, e->max_covered_key, e->build_generation))
    return shared_entry(*v);
  registry.remove(key);
  return std::shared_ptr<const AnnCacheEntry>();
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> install_ann_state(catalog::StateRegistry& registry,
                                                                         std::shared_ptr<const AnnCacheEntry> entry,
                                                                         std::string_view key,
                                                                         std::string_view table) {
  if (entry->build_generation == kOverlayGeneration) return entry;
  auto lock = registry.lock();
  // The lock was not held while the index was built, so a commit may have made it outdated. The
  // caller still gets its own entry, but it is not shared.
  if (!catalog::ann_state_is_current(registry, table, entry->max_covered_key, entry->build_generation)) return entry;
  const catalog::RegistryValue* v = registry.get(key);
  if (v == nullptr) {
    registry.insert(std::string(key), registry_value(entry));
    return entry;
  }
  const AnnCacheEntry* cached = as_entry(*v);
  if (cached == nullptr) return Err{type_mismatch(key)};
  // Another thread may have installed an equivalent entry meanwhile. Returning that one lets both
  // callers share a single index.
  if (cached->config == entry->config && cached->build_generation == entry->build_generation &&
      catalog::ann_state_is_current(registry, table, cached->max_covered_key, cached->build_generation))
    return shared_entry(*v);
  // Equal generations replace too. An entry of generation 7 leaves a cached 9 in place, while a 9
  // replaces a cached 7, or a cached 9 of another configuration.
  if (!(entry->build_generation < cached->build_generation)) registry.insert(std::string(key), registry_value(entry));
  return entry;
}

std::optional<AnnCacheStatus> ann_cache_status(catalog::StateRegistry& registry, std::string_view table,
                                               std::uint64_t vector_column) {
  auto lock = registry.lock();
  for (vector::DistanceMetric m :
       {vector::DistanceMetric::L2, vector::DistanceMetric::Inner, vector::DistanceMetric::Cosine}) {
    const catalog::RegistryValue* v = registry.get(ann_cache_key(table, vector_column, m));
    if (v == nullptr) continue;
    const AnnCacheEntry* e = as_entry(*v);
    // Here a value of another type is passed over and the next metric is tried, whereas taking or
    // installing an entry reports it as an error.
    if (e == nullptr) continue;
    return AnnCacheStatus{e->origin, e->build_generation.value};
  }
  return std::nullopt;
}

}  // namespace viduvurar::exec
