#include "sql/exec/select/prepared_key_read.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/scan_limit.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/table_scan.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool key_read_shape(const sql::SelectStmt& b) {
  return !b.from.empty() && b.joins.empty() && !b.from_subquery && !b.from_args && !b.from_json_table &&
         b.where_clause && !plan::uses_inverted_operator(**b.where_clause) && !query_has_subquery(b);
}

// Whether the WHERE names the first primary-key column anywhere: every key
// path bounds it, so a block whose WHERE does not is never read by key.
bool names_leading_key_column(const sql::Expr& where, const sql::TableSchema& table) {
  const std::string leading = sql::ascii_lower(table.columns[table.primary_key.front()].name);
  bool found = false;
  sql::walk_expr(where, [&](const sql::Expr& x) {
    if (const auto* c = x.as<sql::ex::Column>()) found = found || sql::ascii_lower(c->name) == leading;
    else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) found = found || sql::ascii_lower(q->column) == leading;
  }, false);
  return found;
}

}  // namespace

std::optional<PreparedKeyRead> PreparedKeyRead::prepare(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::SelectStmt& block) {
  if (!key_read_shape(block)) return std::nullopt;
  // The general path's order of names: a named result or system table, a
  // view, then a table.
  const std::string lowered = eval::to_ascii_lowercase(block.from);
  if (lookup_by_name(named, lowered) || resolve_relation_name(lowered, catalog) ||
      catalog::find_view(catalog, block.from) || catalog::find_matview(catalog, block.from))
    return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(catalog, block.from);
  if (!table || table->primary_key.empty() || table->has_virtual_columns() ||
      !names_leading_key_column(**block.where_clause, *table))
    return std::nullopt;
  auto state = std::make_shared<State>();
  state->table = *table;
  state->scope = eval::build_column_scope(state->table.columns);
  state->decoder = plan::build_full_decoder(state->table);
  PreparedKeyRead out;
  out.state_ = std::move(state);
  return out;
}

Result<std::optional<QueryResult>, sql::SqlError> PreparedKeyRead::run(const sql::SelectStmt& block,
                                                                       SubqueryTxn txn) const {
  using Out = std::optional<QueryResult>;
  const State& st = *state_;
  // LIMIT 0 (which may read an outer value) runs over no rows at all.
  if (limit_is_zero(block)) return Out();
  const plan::AccessPath path = plan::plan_access_path(st.table, &**block.where_clause, true);
  if (!std::holds_alternative<plan::PrimaryKeyLookup>(path)) {
    if (!std::holds_alternative<plan::PrimaryKeyPrefix>(path) && !std::holds_alternative<plan::PrimaryKeyRange>(path))
      return Out();
    // Under LIMIT or OFFSET the general path's scan stops once it has the
    // rows it keeps (a WHERE failing on a later row is never tested), and
    // which rows tied under ORDER BY stay is its top-k choice: left to it.
    if (block.limit || block.offset) return Out();
  }
  const CancelTokenRef token = std::visit([](auto* t) { return t->cancel(); }, txn);
  const CancelToken* cancel = token.get();
  std::vector<Row> rows;
  const EntryVisitor take = [&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
    rows.push_back(VIDU_TRY(plan::decode_row_with_plan(st.decoder, key, record, cancel)));
    return storage::ScanStep::Continue;
  };
  if (auto* const* write = std::get_if<storage::WriteTxn*>(&txn))
    VIDU_TRY(visit_path_entries_in_write_txn(**write, st.table, path, take));
  else
    VIDU_TRY(visit_path_entries(*std::get<storage::ReadTxn*>(txn), st.table, path, take));
  PipelineInput in;
  in.columns = st.table.columns;
  in.scope = &st.scope;
  in.stmt = &block;
  in.width = st.table.columns.size();
  in.cancel = cancel;
  return Out(VIDU_TRY(run_select_pipeline(std::move(rows), in)));
}

}  // namespace viduvurar::exec
