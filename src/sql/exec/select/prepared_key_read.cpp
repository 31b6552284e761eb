#include "sql/exec/select/prepared_key_read.hpp"

#include <algorithm>
#include <array>

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/translate/classify.hpp"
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

bool plain_projection(const sql::SelectStmt& b) {
  if (!b.group_by.empty() || b.having || b.distinct || !b.order_by.empty() || b.limit || b.offset) return false;
  return std::all_of(b.columns.begin(), b.columns.end(), [](const sql::SelectItem& item) {
    return item.kind == sql::SelectItem::Kind::Expr && !sql::expr_contains_aggregate(**item.expr, true) &&
           !plan::expr_contains_window_function(**item.expr);
  });
}

namespace {

// One side of an equality: a bound leaf.
const sql::ex::BoundColumn* bound_leaf(const sql::Expr& e) { return e.as<sql::ex::BoundColumn>(); }

// One side of an equality that gives a key: a bound leaf, or a value
// computed from bound leaves, parameters and literals.
bool key_side(const sql::Expr& e) { return bound_leaf(e) || plan::computed_constant(e); }

// The WHERE as `key column = bound leaf` (or a value computed from them),
// one per column of an all-INTEGER primary key and nothing else; empty for
// any other shape.
std::vector<PreparedKeyRead::KeyLeaf> key_equalities(const sql::TableSchema& table, const sql::Expr& where) {
  using Leaves = std::vector<PreparedKeyRead::KeyLeaf>;
  for (std::uint16_t p : table.primary_key)
    if (table.columns[p].data_type.tag != sql::ValueTag::Integer) return {};
  const std::vector<const sql::Expr*> conjuncts = plan::split_conjuncts(where);
  if (conjuncts.size() != table.primary_key.size()) return {};
  Leaves out;
  std::vector<bool> seen(table.primary_key.size(), false);
  for (const sql::Expr* c : conjuncts) {
    const auto* eq = c->as<sql::ex::BinaryOp>();
    if (!eq || eq->op != sql::BinOp::Eq) return {};
    const bool leaf_left = key_side(*eq->left);
    if (!leaf_left && !key_side(*eq->right)) return {};
    const auto column = plan::column_reference(leaf_left ? *eq->right : *eq->left, table);
    if (!column) return {};
    const auto at = std::find(table.primary_key.begin(), table.primary_key.end(), *column);
    if (at == table.primary_key.end()) return {};
    const auto index = static_cast<std::size_t>(at - table.primary_key.begin());
    if (seen[index]) return {};
    seen[index] = true;
    const bool computed = !bound_leaf(leaf_left ? *eq->left : *eq->right);
    out.push_back(PreparedKeyRead::KeyLeaf{index, leaf_left, computed});
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> item_column(const sql::Expr& item, const eval::ColumnScope& scope) {
  if (const auto* c = item.as<sql::ex::Column>()) {
    auto at = eval::resolve_column(scope, c->name);
    return at ? std::optional<std::uint32_t>(*at) : std::nullopt;
  }
  const auto* q = item.as<sql::ex::QualifiedColumn>();
  if (!q || sql::ascii_iequals(q->table, "excluded") || sql::ascii_iequals(q->table, "new") ||
      sql::ascii_iequals(q->table, "old"))
    return std::nullopt;
  auto at = eval::resolve_qualified_column(scope, q->table, q->column);
  return at ? std::optional<std::uint32_t>(*at) : std::nullopt;
}

namespace {

// The record under `key` into `out`, as the transaction sees it (the write
// transaction with its own changes); false when there is none. A write
// transaction's tree root is found by name once per state of the
// transaction (`root`).
Result<bool, sql::SqlError> read_record_into(SubqueryTxn txn, std::string_view table, ByteView key,
                                             sql::ByteBuffer& out, KeptRoot& root) {
  if (storage::WriteTxn* w = txn.writer()) {
    if (!root.holds(*w)) root.keep(*w, VIDU_TRY(w->lookup_root(table)));
    return VIDU_TRY(w->lookup_into(root.root, key, out));
  }
  return VIDU_TRY(txn.snapshot()->get_into(table, key, out));
}

}  // namespace

bool KeptRoot::holds(const storage::WriteTxn& w) const noexcept {
  return txn == &w && txn_id == w.txn_id() && page_version == w.page_version() && mutations == w.mutations();
}

void KeptRoot::keep(const storage::WriteTxn& w, storage::PageId found) noexcept {
  txn = &w;
  txn_id = w.txn_id();
  page_version = w.page_version();
  mutations = w.mutations();
  root = found;
}

const sql::TableSchema* prepared_read_table(const catalog::Catalog& catalog, const SharedNameMap& named,
                                            const sql::SelectStmt& block) {
  if (!key_read_shape(block)) return nullptr;
  // The general path's order of names: a named result or system table, a
  // view, then a table.
  const std::string lowered = eval::to_ascii_lowercase(block.from);
  if (lookup_by_name(named, lowered) || bind::resolve_relation_name(lowered, catalog) ||
      catalog::find_view(catalog, block.from) || catalog::find_matview(catalog, block.from))
    return nullptr;
  const sql::TableSchema* table = catalog::find_table(catalog, block.from);
  if (!table || table->primary_key.empty() || table->has_virtual_columns()) return nullptr;
  return table;
}

std::optional<PreparedKeyRead> PreparedKeyRead::prepare(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::SelectStmt& block) {
  const sql::TableSchema* table = prepared_read_table(catalog, named, block);
  if (!table || !names_leading_key_column(**block.where_clause, *table)) return std::nullopt;
  auto state = std::make_shared<State>();
  state->table = *table;
  state->scope = eval::build_column_scope(state->table.columns);
  state->plain = plain_projection(block);
  std::optional<std::vector<std::uint16_t>> read;
  if (state->plain) {
    state->names = projection_names(state->table.columns, block.columns);
    for (const sql::SelectItem& item : block.columns) state->item_columns.push_back(item_column(**item.expr, state->scope));
    std::vector<const sql::Expr*> exprs{&**block.where_clause};
    for (const sql::SelectItem& item : block.columns) exprs.push_back(&**item.expr);
    read = block_columns_read(exprs, state->scope, state->table.columns.size());
  }
  state->decoder = read ? plan::build_decode_plan(state->table, std::move(*read))
                        : plan::build_full_decoder(state->table);
  state->key_leaves = key_equalities(state->table, **block.where_clause);
  PreparedKeyRead out;
  out.state_ = std::move(state);
  return out;
}

Result<std::optional<QueryResult>, sql::SqlError> PreparedKeyRead::run(const sql::SelectStmt& block,
                                                                       SubqueryTxn txn) const {
  using Out = std::optional<QueryResult>;
  const State& st = *state_;
  // LIMIT 0 (which may read an outer value) runs over no rows at all.
  if (limit_is_zero(block, txn.params)) return Out();
  const CancelTokenRef token = txn.cancel();
  const CancelToken* cancel = token.get();
  sql::ByteBuffer key;
  if (direct_key(**block.where_clause, key, txn.params, cancel)) {
    VIDU_TRY(sql::poll_token(cancel));
    return Out(VIDU_TRY(read_key(block, key, txn, cancel)));
  }
  const plan::AccessPath path =
      plan::plan_access_path(st.table, &**block.where_clause, true, txn.params);
  if (!std::holds_alternative<plan::PrimaryKeyLookup>(path)) {
    if (!std::holds_alternative<plan::PrimaryKeyPrefix>(path) && !std::holds_alternative<plan::PrimaryKeyRange>(path))
      return Out();
    // Under LIMIT or OFFSET the general path's scan stops once it has the
    // rows it keeps (a WHERE failing on a later row is never tested), and
    // which rows tied under ORDER BY stay is its top-k choice: left to it.
    if (block.limit || block.offset) return Out();
  }
  std::vector<Row> rows;
  const EntryVisitor take = [&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
    rows.push_back(VIDU_TRY(plan::decode_row_with_plan(st.decoder, key, record, cancel)));
    return storage::ScanStep::Continue;
  };
  VIDU_TRY(visit_path_entries(txn, st.table, path, take));
  return Out(VIDU_TRY(finish(block, std::move(rows), false, txn.params, cancel)));
}

bool PreparedKeyRead::key_ahead(const sql::SelectStmt& block, std::span<const sql::Value> params,
                                sql::ByteBuffer& key) const {
  if (limit_is_zero(block, params)) return false;
  if (direct_key(**block.where_clause, key, params, nullptr)) return true;
  const plan::AccessPath path = plan::plan_access_path(state_->table, &**block.where_clause, true, params);
  const auto* lookup = std::get_if<plan::PrimaryKeyLookup>(&path);
  if (!lookup) return false;
  key.clear();
  for (const sql::Value& v : lookup->key_values) sql::encode_key_value(v, key);
  return true;
}

// The most bytes an INTEGER key column takes: its tag, the length marker
// and up to eight bytes.
constexpr std::size_t kIntegerKeyBytes = 10;

bool PreparedKeyRead::direct_key(const sql::Expr& where, sql::ByteBuffer& key, std::span<const sql::Value> params,
                                 const CancelToken* cancel) const {
  const State& st = *state_;
  constexpr std::size_t kMostColumns = 8;
  const std::size_t n = st.key_leaves.size();
  if (n == 0 || n > kMostColumns) return false;
  // One key column's WHERE is its equality; several are split (no list made for one).
  std::vector<const sql::Expr*> split;
  if (n > 1) {
    split = plan::split_conjuncts(where);
    if (split.size() != n) return false;
  }
  std::array<const sql::Value*, kMostColumns> by_key{};
  std::array<sql::Value, kMostColumns> computed;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* eq = (n > 1 ? split[i] : &where)->as<sql::ex::BinaryOp>();
    if (!eq || eq->op != sql::BinOp::Eq) return false;
    const KeyLeaf& k = st.key_leaves[i];
    const sql::Expr& side = k.leaf_left ? *eq->left : *eq->right;
    if (k.computed) {
      // Computed for this run; a failure leaves the run to the planner,
      // which then scans (the error is raised only when a row is met).
      auto v = eval::eval_with_fresh_context(side, params, cancel);
      if (!v || v->tag() != sql::ValueTag::Integer) return false;
      computed[i] = std::move(*v);
      by_key[k.key_index] = &computed[i];
      continue;
    }
    const sql::ex::BoundColumn* leaf = bound_leaf(side);
    if (!leaf || leaf->value.tag() != sql::ValueTag::Integer) return false;
    by_key[k.key_index] = &leaf->value;
  }
  key.clear();
  key.reserve(kIntegerKeyBytes * n);  // one allocation, not one per doubling
  for (std::size_t i = 0; i < n; ++i) sql::encode_key_value(*by_key[i], key);
  return true;
}

Result<QueryResult, sql::SqlError> PreparedKeyRead::read_key(const sql::SelectStmt& block, ByteView key,
                                                              SubqueryTxn txn, const CancelToken* cancel) const {
  const State& st = *state_;
  std::vector<Row> rows;
  if (VIDU_TRY(read_record_into(txn, st.table.name, key, st.record, st.root)))
    rows.push_back(VIDU_TRY(plan::decode_row_with_plan(st.decoder, key, st.record, cancel)));
  return finish(block, std::move(rows), true, txn.params, cancel);
}

Result<std::optional<sql::Value>, sql::SqlError> PreparedKeyRead::run_scalar(const sql::SelectStmt& block,
                                                                             SubqueryTxn txn) const {
  using Out = std::optional<sql::Value>;
  const State& st = *state_;
  sql::ByteBuffer& key = st.key;
  if (!st.plain || block.columns.size() != 1) return Out();
  const CancelTokenRef token = txn.cancel();
  const CancelToken* cancel = token.get();
  if (!direct_key(**block.where_clause, key, txn.params, cancel)) return Out();
  VIDU_TRY(sql::poll_token(cancel));
  if (!VIDU_TRY(read_record_into(txn, st.table.name, key, st.record, st.root))) {
    VIDU_TRY(sql::poll_token(cancel));
    return Out(sql::Value::null());
  }
  Row& row = st.row;
  row.assign(st.decoder.plan.width, sql::Value());
  VIDU_TRY(plan::decode_into(st.decoder, key, st.record, row, cancel));
  sql::Value out;
  if (const std::optional<std::uint32_t> at = st.item_columns[0]) {
    out = std::move(row[*at]);
  } else {
    out = VIDU_TRY(eval::eval_in_row(**block.columns[0].expr, st.scope, row, txn.params, cancel));
  }
  VIDU_TRY(sql::poll_token(cancel));
  return Out(std::move(out));
}

Result<QueryResult, sql::SqlError> PreparedKeyRead::finish(const sql::SelectStmt& block, std::vector<Row> rows,
                                                            bool where_decided, std::span<const sql::Value> params,
                                                            const CancelToken* cancel) const {
  const State& st = *state_;
  if (st.plain) return project_plain(block, std::move(rows), where_decided, params, cancel);
  PipelineInput in;
  in.columns = st.table.columns;
  in.scope = &st.scope;
  in.stmt = &block;
  in.width = st.table.columns.size();
  in.params = params;
  in.cancel = cancel;
  return run_select_pipeline(std::move(rows), in);
}

Result<QueryResult, sql::SqlError> PreparedKeyRead::project_plain(const sql::SelectStmt& block, std::vector<Row> rows,
                                                                   bool where_decided, std::span<const sql::Value> params,
                                                                   const CancelToken* cancel) const {
  const State& st = *state_;
  // The WHERE over every row first, then the list over the rows it keeps,
  // in order, as the general pipeline's stages run them.
  const sql::Expr& where = **block.where_clause;
  const auto context = [&](const Row& row) {
    return eval::row_context(st.scope, row, params, cancel);
  };
  if (!where_decided)
    VIDU_TRY(keep_rows(rows, cancel, [&](const Row& row) -> Result<bool, sql::SqlError> {
      return where_keeps(where, eval::EvalContext{context(row), nullptr});
    }));
  QueryResult out;
  out.names = st.names;
  out.rows.reserve(rows.size());
  for (const Row& row : rows) {
    const eval::RowContext rc = context(row);
    Row projected;
    projected.reserve(block.columns.size());
    for (std::size_t i = 0; i < block.columns.size(); ++i) {
      if (const std::optional<std::uint32_t> at = st.item_columns[i]) projected.push_back(row[*at]);
      else projected.push_back(VIDU_TRY(eval::eval_expr(**block.columns[i].expr, eval::EvalContext{rc, nullptr})));
    }
    out.rows.push_back(std::move(projected));
  }
  VIDU_TRY(sql::poll_token(cancel));
  return out;
}

}  // namespace viduvurar::exec
