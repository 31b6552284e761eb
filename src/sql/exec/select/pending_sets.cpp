/*
 * Removes duplicate rows for DISTINCT and decides which query forms may run. A row is first turned
 * into a key by its columns' collations, so the set's hash and equality can compare keys without
 * knowing any collation. Of the query forms, a plain SELECT block without WITH is passed to
 * execute_select, and the others get an Unsupported error naming what was refused.
 */
#include "sql/exec/select/pending_sets.hpp"

#include "sql/exec/aggregate/aggregate_values.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

// An absent name gives null, not an error. The returned pointer shares ownership, so the result
// stays alive even if the map entry goes away.
SharedResult lookup_by_name(const SharedNameMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

DistinctSet::DistinctSet(std::vector<sql::Collation> collations, std::size_t capacity)
    : collations_(std::move(collations)) {
  keys_.reserve(capacity);
}

// The key is a separate copy, so the caller's row keeps its original values. Columns beyond the
// given collations compare as BINARY. Under NOCASE, 'Ab' returns true and a later 'AB' returns
// false, since both fold to the same key.
bool DistinctSet::insert(std::span<const sql::Value> row) {
  Row key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i)
    key.push_back(normalize_key_value(row[i], i < collations_.size() ? collations_[i] : sql::Collation::Binary));
  return keys_.insert(std::move(key)).second;
}

// Multiplying after each value makes the hash depend on column order. Values that values_equal
// treats as equal must have equal hash_value, or duplicates would be missed.
std::size_t DistinctSet::Hash::operator()(const Row& r) const noexcept {
  std::uint64_t h = r.size();
  for (const sql::Value& v : r) h = (h ^ sql::hash_value(v)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h);
}

bool DistinctSet::Eq::operator()(const Row& a, const Row& b) const noexcept {
  // The length test comes first because the loop indexes both rows by the length of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sql::values_equal(a[i], b[i])) return false;
  return true;
}

Result<QueryResult, sql::SqlError> execute_with(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, const SharedNameMap& named) {
  // WITH is refused before the body is looked at, so a block never runs with its WITH names
  // unbound.
  if (!query.ctes.empty()) return Err{sql::SqlError::unsupported("WITH")};
  if (const auto* s = query.body.as<sql::SelectStmt>()) return execute_select(snapshot, catalog, *s, named);
  if (query.body.as<sql::CompoundSelect>()) return Err{sql::SqlError::unsupported("compound SELECT")};
  return Err{sql::SqlError::unsupported("DML CTE bodies require an active write transaction")};
}

// The query is not inspected, so the refusal comes back even when it has no WITH items.
Result<SharedNameMap, sql::SqlError> execute_cte(storage::WriteTxn&, catalog::Catalog&, const sql::SelectQuery&,
                                                 const SharedNameMap&) {
  return Err{sql::SqlError::unsupported("WITH")};
}

Result<QueryResult, sql::SqlError> execute_compound_select(QueryResult, QueryResult, const sql::CompoundSelect&,
                                                           const CancelToken*) {
  return Err{sql::SqlError::unsupported("compound SELECT")};
}

// Named results are tried first, so a bound name hides a system table of the same name. A
// successful null means the name is neither, and the caller must test for it before use.
Result<SharedResult, sql::SqlError> resolve_named_source(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                         std::string_view lowered) {
  if (SharedResult r = lookup_by_name(named, lowered)) return r;
  if (resolve_relation_name(catalog, lowered)) return Err{sql::SqlError::unsupported("system table sources")};
  return SharedResult();
}

Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt&, const IntermediateResult&,
                                                            SubqueryRunner&, const CancelToken*) {
  return Err{sql::SqlError::unsupported("named result sources")};
}

Result<QueryResult, sql::SqlError> select_from_view(const sql::SelectStmt&, std::string_view) {
  return Err{sql::SqlError::unsupported("views")};
}

// Fails before touching the transaction or the catalog, so a refused view leaves both unchanged.
Result<SharedResult, sql::SqlError> execute_view_in_write_txn(storage::WriteTxn&, catalog::Catalog&,
                                                              std::string_view) {
  return Err{sql::SqlError::unsupported("views")};
}

}  // namespace viduvurar::exec
