// The nested-query objects that run blocks in the statement's transaction,
// and the source helpers of the joined and view paths in both kinds of
// transaction.
//
//   ReadSnapshotSubqueries   runs every block with execute_select on the snapshot
//   WriteTxnSubqueries       runs every block with execute_select_in_write_txn
//   WriteTxnUncorrelatedSubqueries
//                            declines a block that reads its outer source (the
//                            caller evaluates it per outer row), runs the rest
// Each hands the result to derive_source_layout: the rows, with one column
// per result column named as the result names it and collated as the
// block's output column derives statically (BINARY when not derivable).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/named_results.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<SourceLayout, sql::SqlError> derive_source_layout(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                         const sql::SelectStmt& block, QueryResult result);
// The layout of a result whose column collations are already known (one per
// column; a count that differs derives them again).
Result<SourceLayout, sql::SqlError> source_layout_with(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                       const sql::SelectStmt& block, QueryResult result,
                                                       std::span<const sql::Collation> collations);

// The collations of a block's `columns` result columns, as a run of the
// block derives them (derive_source_layout), without running it.
std::vector<sql::Collation> block_result_collations(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                    const sql::SelectStmt& block, std::size_t columns);

class ReadSnapshotSubqueries final : public SubqueryRunner {
 public:
  ReadSnapshotSubqueries(storage::ReadTxn& snapshot, const catalog::Catalog& catalog, const SharedNameMap& named)
      : snapshot_(snapshot), catalog_(catalog), named_(named) {}
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> collations) override;
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }
  const SharedNameMap* named_results() const noexcept override { return &named_; }
  std::optional<SubqueryTxn> transaction() const noexcept override { return SubqueryTxn{&snapshot_}; }

 private:
  storage::ReadTxn& snapshot_;
  const catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

class WriteTxnSubqueries final : public SubqueryRunner {
 public:
  WriteTxnSubqueries(storage::WriteTxn& txn, catalog::Catalog& catalog, const SharedNameMap& named)
      : txn_(txn), catalog_(catalog), named_(named) {}
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> collations) override;
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }
  const SharedNameMap* named_results() const noexcept override { return &named_; }
  std::optional<SubqueryTxn> transaction() const noexcept override { return SubqueryTxn{&txn_}; }

 private:
  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

// Runs blocks in whichever transaction the handle designates: the write
// transaction as WriteTxnSubqueries does, a read snapshot as
// ReadSnapshotSubqueries does.
class TxnHandleSubqueries final : public SubqueryRunner {
 public:
  TxnHandleSubqueries(std::variant<storage::WriteTxn*, storage::ReadTxn*> handle, catalog::Catalog& catalog,
                      const SharedNameMap& named)
      : handle_(handle), catalog_(catalog), named_(named) {}
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<std::optional<SourceLayout>, sql::SqlError> run_block_collated(
      const sql::SelectStmt& block, std::span<const sql::Collation> collations) override;
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }
  const SharedNameMap* named_results() const noexcept override { return &named_; }
  std::optional<SubqueryTxn> transaction() const noexcept override { return handle_; }

 private:
  std::variant<storage::WriteTxn*, storage::ReadTxn*> handle_;
  catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

// What the correlated apply needs of the statement's transaction: run a
// query with its WITH clause, run a block, open a FROM source by name.
class CorrelatedSourceOps {
 public:
  virtual ~CorrelatedSourceOps() = default;
  virtual Result<QueryResult, sql::SqlError> run_query(const sql::SelectQuery& query) = 0;
  virtual Result<SourceLayout, sql::SqlError> run_block(const sql::SelectStmt& block) = 0;
  virtual Result<LoadedSource, sql::SqlError> open_source(std::string_view name) = 0;
};

class ReadSnapshotCorrelatedSources final : public CorrelatedSourceOps {
 public:
  ReadSnapshotCorrelatedSources(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                const SharedNameMap& named)
      : snapshot_(snapshot), catalog_(catalog), named_(named) {}
  Result<QueryResult, sql::SqlError> run_query(const sql::SelectQuery& query) override;
  Result<SourceLayout, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<LoadedSource, sql::SqlError> open_source(std::string_view name) override;

 private:
  storage::ReadTxn& snapshot_;
  const catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

class WriteTxnCorrelatedSources final : public CorrelatedSourceOps {
 public:
  WriteTxnCorrelatedSources(storage::WriteTxn& txn, catalog::Catalog& catalog, const SharedNameMap& named)
      : txn_(txn), catalog_(catalog), named_(named) {}
  Result<QueryResult, sql::SqlError> run_query(const sql::SelectQuery& query) override;
  Result<SourceLayout, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  Result<LoadedSource, sql::SqlError> open_source(std::string_view name) override;

 private:
  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  const SharedNameMap& named_;
};

// A FROM source on a read snapshot: a named result, a table (every row), a
// view, or a system table no table or view hides; TableNotFound otherwise.
Result<LoadedSource, sql::SqlError> open_source_in_snapshot(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                            const SharedNameMap& named, std::string_view name);

// The outer source of a correlated WHERE: its name, alias and columns.
struct OuterSource {
  std::string name;
  std::optional<std::string> alias;
  const std::vector<sql::ColumnDef>* columns = nullptr;
};

class WriteTxnUncorrelatedSubqueries final : public SubqueryRunner {
 public:
  WriteTxnUncorrelatedSubqueries(storage::WriteTxn& txn, catalog::Catalog& catalog, const SharedNameMap& named,
                                 OuterSource outer)
      : txn_(txn), catalog_(catalog), named_(named), outer_(std::move(outer)) {}
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override;
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }
  const SharedNameMap* named_results() const noexcept override { return &named_; }

 private:
  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  const SharedNameMap& named_;
  OuterSource outer_;
};

// Whether the expression's subqueries read a column of the outer source.
Result<bool, sql::SqlError> subquery_refers_outer_scope(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::Expr& e, const OuterSource& outer);

// A stored view's rows computed inside the write transaction (under the
// per-thread view nesting limit).
Result<SharedResult, sql::SqlError> run_view_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const catalog::ViewDefinition& view);

// A table (every row, the transaction's own changes included), a view or a
// system table no table or view hides, by name; TableNotFound otherwise.
Result<LoadedSource, sql::SqlError> open_source_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                             std::string_view name);

// The query with its WITH clause in the write transaction; a body without
// result set fails with "expected Query result".
Result<QueryResult, sql::SqlError> run_query_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const sql::SelectQuery& query, const SharedNameMap& named);

Result<QueryResult, sql::SqlError> select_with_joined_sources_in_write_txn(storage::WriteTxn& txn,
                                                                           catalog::Catalog& catalog,
                                                                           const sql::SelectStmt& block,
                                                                           const SharedNameMap& named);

// Some JOIN names (lowercased) a named result.
bool joins_name_named_result(const std::vector<sql::JoinClause>& joins, const SharedNameMap& named);
// Some JOIN names (lowercased) a view, or a system table no table or view hides.
bool joins_name_view_or_system_table(const std::vector<sql::JoinClause>& joins, const catalog::Catalog& catalog);

}  // namespace viduvurar::exec
