/*
 * Answers a subquery block run again and again with new leaf values by fetching at most one row
 * through the primary key. The prepare step checks the block's shape and what its FROM name
 * resolves to, then keeps a table copy with its scope and decoder. Each run plans the WHERE
 * afresh; a key lookup is fetched, decoded and passed to the general select pipeline. With any
 * other plan the run gives an empty optional, which is not an error but leaves the block for the
 * caller to run another way.
 */
#include "sql/exec/select/prepared_point_read.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/scan_limit.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool point_read_shape(const sql::SelectStmt& b) {
  return !b.from.empty() && b.joins.empty() && !b.from_subquery && !b.from_args && !b.from_json_table &&
         b.where_clause && !plan::uses_inverted_operator(**b.where_clause) && !limit_is_zero(b) &&
         !query_has_subquery(b);
}

}  // namespace

std::optional<PreparedPointRead> PreparedPointRead::prepare(const catalog::Catalog& catalog,
                                                            const SharedNameMap& named,
                                                            const sql::SelectStmt& block) {
  if (!point_read_shape(block)) return std::nullopt;
  // The general path's order of names: a named result or system table, a
  // view, then a table.
  const std::string name = sql::ascii_lower(block.from);
  if (lookup_by_name(named, name) || resolve_relation_name(name, catalog) || catalog::find_view(catalog, name) ||
      catalog::find_matview(catalog, name))
    return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(catalog, name);
  if (!table || table->primary_key.empty() || table->has_virtual_columns()) return std::nullopt;
  auto state = std::make_shared<State>();
  // The copy comes first because the scope refers to its column names; built from the catalog's
  // table, the scope would depend on an object this state does not own.
  state->table = *table;
  state->scope = eval::build_column_scope(state->table.columns);
  state->decoder = plan::build_full_decoder(state->table);
  PreparedPointRead out;
  out.state_ = std::move(state);
  return out;
}

Result<std::optional<QueryResult>, sql::SqlError> PreparedPointRead::run(const sql::SelectStmt& block,
                                                                         SubqueryTxn txn) const {
  using Out = std::optional<QueryResult>;
  const State& st = *state_;
  const plan::AccessPath path = plan::plan_access_path(st.table, &**block.where_clause, true);
  const auto* lookup = std::get_if<plan::PrimaryKeyLookup>(&path);
  if (!lookup) return Out();
  sql::ByteBuffer key;
  // The values share one buffer in key order, so a two-column key (3, 7) is the encoding of 3
  // followed by that of 7.
  for (const sql::Value& v : lookup->key_values) sql::encode_key_value(v, key);
  const CancelTokenRef token = std::visit([](auto* t) { return t->cancel(); }, txn);
  const CancelToken* cancel = token.get();
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  const std::optional<std::vector<std::uint8_t>> stored =
      VIDU_TRY(std::visit([&](auto* t) { return t->get(st.table.name, key); }, txn));
  std::vector<Row> rows;
  // A key that is not found leaves no rows, yet the pipeline still runs: SELECT count(*) then
  // gives one row holding 0.
  if (stored) rows.push_back(VIDU_TRY(plan::decode_row_with_plan(st.decoder, key, *stored, cancel)));
  PipelineInput in;
  in.columns = st.table.columns;
  in.scope = &st.scope;
  in.stmt = &block;
  in.width = st.table.columns.size();
  in.cancel = cancel;
  return Out(VIDU_TRY(run_select_pipeline(std::move(rows), in)));
}

}  // namespace viduvurar::exec
