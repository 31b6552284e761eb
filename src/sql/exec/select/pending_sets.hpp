// STAND-IN until the row-set, WITH, compound, named-result and view
// executors land in this folder: the few types and calls the SELECT
// dispatch and pipeline make of them, with the smallest bodies that keep the
// pipeline honest. Merging those executors replaces this file (and
// pending_sets.cpp) with includes of their headers.
//
// Built here for real, because SELECT DISTINCT needs them now: the shared
// intermediate result with its name map, and a DISTINCT row set whose rows
// compare by values_equal after the key form of their column's collation
// (NOCASE folded, RTRIM trimmed, INTERVAL normalised), the first of equal
// rows winning.
//
// Answered with Unsupported naming the feature: WITH clauses, compound
// SELECT, view and system-table sources.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct IntermediateResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<sql::Collation> collations;
};
using SharedResult = std::shared_ptr<const IntermediateResult>;
using SharedNameMap = catalog::NameMap<SharedResult>;

SharedResult lookup_by_name(const SharedNameMap& map, std::string_view name);

class DistinctSet {
 public:
  DistinctSet(std::vector<sql::Collation> collations, std::size_t capacity);
  // True when no equal row was seen before; the row is then remembered.
  bool insert(std::span<const sql::Value> row);

 private:
  struct Hash {
    std::size_t operator()(const Row& r) const noexcept;
  };
  struct Eq {
    bool operator()(const Row& a, const Row& b) const noexcept;
  };
  std::vector<sql::Collation> collations_;
  std::unordered_set<Row, Hash, Eq> keys_;
};

inline DistinctSet distinct_set_new(std::vector<sql::Collation> collations, std::size_t capacity) {
  return DistinctSet(std::move(collations), capacity);
}
inline bool distinct_set_insert(DistinctSet& set, std::span<const sql::Value> row) { return set.insert(row); }

// The body of a query on a read snapshot (a SELECT block without WITH);
// WITH is refused.
Result<QueryResult, sql::SqlError> execute_with(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, const SharedNameMap& named);

// The WITH items of a query body inside the write transaction; refused.
Result<SharedNameMap, sql::SqlError> execute_cte(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectQuery& query, const SharedNameMap& named);

// Combines the two operands of a compound SELECT; refused.
Result<QueryResult, sql::SqlError> execute_compound_select(QueryResult left, QueryResult right,
                                                           const sql::CompoundSelect& compound,
                                                           const CancelToken* cancel);

// A FROM name bound in the map, or a system table (refused until the
// system-table sources land); none otherwise.
Result<SharedResult, sql::SqlError> resolve_named_source(const catalog::Catalog& catalog,
                                                         const SharedNameMap& named, std::string_view lowered);

// A block over a named result (a WITH result or a system table's rows);
// refused until the named-result sources land.
class SubqueryRunner;
Result<QueryResult, sql::SqlError> select_from_named_result(const sql::SelectStmt& block,
                                                            const IntermediateResult& source,
                                                            SubqueryRunner& runner, const CancelToken* cancel);

// A view named in FROM; refused.
Result<QueryResult, sql::SqlError> select_from_view(const sql::SelectStmt& block, std::string_view view_name);

// Runs a stored view's body inside the write transaction; refused.
Result<SharedResult, sql::SqlError> execute_view_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                              std::string_view view_name);

}  // namespace viduvurar::exec
