/*
 * Recognises SELECT statements over one table whose aggregates can be folded during a scan, and
 * builds the plan that scan runs from. For each select item the planners first classify the call,
 * then locate its argument in the stored key or record, then append to vectors that share one
 * index per aggregate, so a push to one of them must be matched in the others. The grouped planner
 * also maps each output column to its aggregate and rewrites ORDER BY against those outputs, which
 * is why ordering is planned last. An empty optional means the shape is not taken; errors come
 * only from cancellation or from resolving an ORDER BY item.
 */
#include "sql/exec/select/aggregate_scan_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::ValueTag;

// Default-constructed, this is COUNT(*), which aggregate_call relies on. The column pointer is
// borrowed, so the definition it points to must outlive the call object.
struct ScanAggregateCall {
  AggregateKind kind = AggregateKind::CountStar;
  const sql::ColumnDef* column = nullptr;  // none for COUNT(*)
};

// Compares exactly, so callers must pass the name already in upper case. CountStar is never
// returned, since COUNT(*) is a separate expression node.
std::optional<AggregateKind> aggregate_kind(std::string_view upper) {
  if (upper == "COUNT") return AggregateKind::Count;
  if (upper == "SUM") return AggregateKind::Sum;
  if (upper == "AVG") return AggregateKind::Avg;
  if (upper == "MIN") return AggregateKind::Min;
  if (upper == "MAX") return AggregateKind::Max;
  return std::nullopt;
}

// Turns one select item into a call over a plain column, or none when any condition fails. None is
// not final for plan_aggregate_scan, which then tries expression_call; plan_group_aggregate gives
// up.
std::optional<ScanAggregateCall> aggregate_call(const sql::Expr& e, const sql::SelectStmt& s,
                                            const sql::TableSchema& table) {
  if (e.is<sql::ex::CountStar>()) return ScanAggregateCall{};
  const auto* f = e.as<sql::ex::Function>();
  if (!f || f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
  // Only a to z are changed, so the match does not depend on the locale.
  std::string upper(f->name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto kind = aggregate_kind(upper);
  if (!kind) return std::nullopt;
  const sql::ColumnDef* col = select_table_column(f->args.front(), s, table);
  if (!col || col->generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
  // This holds for every kind, COUNT included: COUNT(name) over a TEXT primary key gives none.
  if (col->primary_key && col->data_type.tag != ValueTag::Integer) return std::nullopt;
  return ScanAggregateCall{*kind, col};
}

// The result is the part's place within the key, not the column's place in the table: with
// primary_key {2, 0}, column 0 gives 1.
std::optional<std::size_t> key_index(const sql::TableSchema& table, std::uint16_t column) {
  const auto it = std::find(table.primary_key.begin(), table.primary_key.end(), column);
  if (it == table.primary_key.end()) return std::nullopt;
  return static_cast<std::size_t>(it - table.primary_key.begin());
}

// The argument source and DEFAULT of a call; none when the DEFAULT cannot
// be evaluated once.
std::optional<std::pair<ArgumentSource, std::optional<sql::Value>>> argument_of(const sql::TableSchema& table,
                                                                                const ScanAggregateCall& call) {
  using Out = std::pair<ArgumentSource, std::optional<sql::Value>>;
  if (!call.column) return Out{ArgumentSource{}, std::nullopt};
  // Key columns are settled first, so the record position and the absent-column value are only
  // asked for columns stored in the record.
  if (const auto k = key_index(table, call.column->position))
    return Out{ArgumentSource{ArgumentSource::Kind::Key, *k}, std::nullopt};
  // Three outcomes: nothing leaves the default empty, a value is kept for records that lack the
  // column, and NotConstant gives up the plan because one value could not stand for every such
  // record.
  const AbsentColumnValue absent = absent_column_value(table, call.column->position);
  std::optional<sql::Value> dflt;
  if (absent) {
    if (std::holds_alternative<NotConstant>(*absent)) return std::nullopt;
    dflt = std::get<sql::Value>(*absent);
  }
  return Out{ArgumentSource{ArgumentSource::Kind::Record, record_position(table, call.column->position)},
             std::move(dflt)};
}

// COUNT(*) has no column, so its position and collation keep the defaults of AggregateSpec.
AggregateSpec spec_of(const ScanAggregateCall& call) {
  AggregateSpec spec;
  spec.kind = call.kind;
  if (call.column) {
    spec.column = call.column->position;
    spec.collation = call.column->collation;
  }
  return spec;
}

// Tells whether partial states from separate chunks combine to the sequential result. A REAL SUM
// does not: 1e16 + 1 + 1 added in order stays 1e16, while 1e16 + (1 + 1) gives 1e16 + 2. One
// aggregate answering false makes the whole plan sequential.
bool merges_exactly(const ScanAggregateCall& call) {
  if (!call.column) return true;
  const ValueTag t = call.column->data_type.tag;
  switch (call.kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count:
      return true;
    case AggregateKind::Sum:
      return t == ValueTag::Integer;
    case AggregateKind::Avg:
      return false;
    case AggregateKind::Min:
    case AggregateKind::Max:
      return t == ValueTag::Integer || t == ValueTag::Text || t == ValueTag::Blob || t == ValueTag::Boolean ||
             t == ValueTag::Time || t == ValueTag::Date || t == ValueTag::Timestamp;
  }
  return false;
}

// Whether SUM or AVG could meet a value of another type than the numbers
// and intervals it takes: then decoded and stored rows name the type apart.
bool refuses_by_type(const ScanAggregateCall& call) {
  // This early return also protects the next line: COUNT(*) is the call with a null column, and it
  // leaves here.
  if (call.kind != AggregateKind::Sum && call.kind != AggregateKind::Avg) return false;
  const ValueTag t = call.column->data_type.tag;
  return t != ValueTag::Integer && t != ValueTag::Real && t != ValueTag::Interval;
}

// May add duplicates; plan_aggregate_scan sorts and removes them before building the decoder.
void append_referenced(const sql::Expr& e, const sql::TableSchema& table, std::vector<std::uint16_t>& out) {
  const std::vector<std::uint16_t> refs = plan::referenced_columns(e, table);
  out.insert(out.end(), refs.begin(), refs.end());
}

// Whether an aggregate argument is an expression the one-row aggregate scan
// evaluates over the decoded row (see the header).
bool streamable_argument(const sql::Expr& e, const sql::SelectStmt& s, const sql::TableSchema& table) {
  // Walks the tree down to its leaves, and a node kind not listed here refuses the whole argument.
  // LENGTH(a) + 1 passes as a binary operator over LENGTH of a stored column and a literal.
  if (e.is<sql::ex::Literal>()) return true;
  if (e.is<sql::ex::Column>()) {
    const sql::ColumnDef* col = select_table_column(e, s, table);
    return col && col->generated_kind != sql::GeneratedColumnKind::Virtual;
  }
  if (const auto* b = e.as<sql::ex::BinaryOp>())
    return streamable_argument(*b->left, s, table) && streamable_argument(*b->right, s, table);
  if (const auto* u = e.as<sql::ex::UnaryOp>()) return streamable_argument(*u->expr, s, table);
  if (const auto* c = e.as<sql::ex::Cast>()) return streamable_argument(*c->expr, s, table);
  if (const auto* f = e.as<sql::ex::Function>())
    return sql::ascii_upper(f->name) == "LENGTH" && !f->distinct && !f->filter && f->args.size() == 1 &&
           streamable_argument(f->args.front(), s, table);
  return false;
}

// COUNT, SUM or AVG over such an expression (a plain column is aggregate_call's).
std::optional<std::pair<AggregateKind, const sql::Expr*>> expression_call(const sql::Expr& e,
                                                                          const sql::SelectStmt& s,
                                                                          const sql::TableSchema& table) {
  const auto* f = e.as<sql::ex::Function>();
  if (!f || f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
  const auto kind = aggregate_kind(sql::ascii_upper(f->name));
  // MIN and MAX over an expression give no plan; they are taken only over a plain column, whose
  // collation spec_of copies.
  if (!kind || *kind == AggregateKind::Min || *kind == AggregateKind::Max) return std::nullopt;
  // A bare column reaching this point was already turned down by aggregate_call, for example a
  // TEXT key column, so it must not come back in as an expression.
  if (f->args.front().is<sql::ex::Column>() || !streamable_argument(f->args.front(), s, table)) return std::nullopt;
  // The pointer leads into the statement's tree; plan_aggregate_scan copies the expression, so the
  // plan does not depend on it.
  return std::pair{*kind, &f->args.front()};
}

bool from_is_plain_table(const sql::SelectStmt& s) {
  return !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty();
}

// Resolves the ORDER BY of a grouped plan against its outputs; none when an
// item is neither an output column nor the selected group column.
Result<bool, sql::SqlError> plan_group_order(const sql::SelectStmt& s, const sql::TableSchema& table,
                                             const sql::ColumnDef& group_column, GroupAggregatePlan& plan) {
  // Leaves order_by and order_layout empty, which is how a plan without ordering looks.
  if (s.order_by.empty()) return true;
  std::vector<sql::ColumnDef> outputs = build_select_output_columns(s.columns, table.columns);
  const eval::ColumnScope output_scope = eval::build_column_scope(outputs);
  // The first output that is the group key: for SELECT COUNT(*), g, g this is 1. It stays empty
  // when the group column is not selected.
  std::optional<std::size_t> group_output;
  for (std::size_t i = 0; i < plan.outputs.size(); ++i)
    if (!plan.outputs[i].aggregate) {
      group_output = i;
      break;
    }
  for (const sql::OrderByItem& o : s.order_by) {
    // Output columns are tried first, and a resolution error leaves the function as the
    // statement's error.
    std::optional<std::size_t> at = VIDU_TRY(resolve_order_by_item(o, output_scope));
    if (!at) {
      // Covers a group column selected under another name: in SELECT g AS k, COUNT(*) ... GROUP BY
      // g ORDER BY g, g is no output name but still sorts by output 0. When false is returned,
      // order_by may be partly filled, so the caller must drop the plan.
      const sql::ColumnDef* col = select_table_column(*o.expr, s, table);
      if (!col || col->position != group_column.position || !group_output) return false;
      at = group_output;
    }
    sql::OrderByItem item;
    // The name must match the one given to the layout column below, or the item would find no
    // column.
    item.expr = sql::Box<sql::Expr>(sql::Expr{sql::ex::Column{fmt::format("__reduvez_group_out_{}", *at)}});
    item.descending = o.descending;
    item.nulls_first = o.nulls_first;
    plan.order_by.push_back(std::move(item));
  }
  // Renaming comes after the scope was built from the real names, which the statement's items
  // resolve against. Numbered names keep outputs apart even when two share a name, as in SELECT g,
  // g.
  for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].name = fmt::format("__reduvez_group_out_{}", i);
  plan.order_layout = std::move(outputs);
  return true;
}

}  // namespace

bool where_cells_fixed(const sql::Expr& where, const sql::TableSchema& table) {
  // One referenced key column is enough to answer false, since its value is not read from the
  // record.
  const std::vector<std::uint16_t> refs = plan::referenced_columns(where, table);
  for (std::uint16_t c : refs)
    if (std::find(table.primary_key.begin(), table.primary_key.end(), c) != table.primary_key.end()) return false;
  const std::optional<sql::CellLayout> layout = plan::build_cell_layout_for(table, refs);
  return layout && layout->fixed.has_value();
}

ScanPredicate aggregate_key_filter(const sql::Expr& where, const sql::TableSchema& table, const bool* cells_fixed,
                                   std::span<const sql::Value> params) {
  // Known fixed cells skip building the predicate altogether. The monostate result means the WHERE
  // is evaluated on its columns instead.
  if (cells_fixed && *cells_fixed) return std::monostate{};
  ScanPredicate filter = build_scan_predicate(where, table, params);
  // Without a given answer, the layout is worked out only when there is a predicate it could
  // replace.
  if (!cells_fixed && !std::holds_alternative<std::monostate>(filter) && where_cells_fixed(where, table))
    return std::monostate{};
  return filter;
}

// Classifies each select item, collects the columns that must be decoded, and builds a decoder
// only when a WHERE or an expression argument needs one.
Result<std::optional<AggregateScanPlan>, sql::SqlError> plan_aggregate_scan(const sql::SelectStmt& s,
                                                                            const sql::TableSchema& table,
                                                                            std::span<const sql::Value> params,
                                                                            const CancelToken* cancel) {
  using Out = std::optional<AggregateScanPlan>;
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || !from_is_plain_table(s) || s.columns.empty())
    return Out();
  AggregateScanPlan plan;
  // The three flags start true and are only ever cleared, so one unsuitable aggregate decides for
  // the plan. A list of nothing but COUNT(*) keeps all three.
  plan.parallel_safe = true;
  plan.count_only = true;
  plan.stored_fold = true;
  std::vector<std::uint16_t> needed;
  bool expressions = false;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return Out();
    const auto call = aggregate_call(**item.expr, s, table);
    if (!call) {
      const auto ex = expression_call(**item.expr, s, table);
      if (!ex) return Out();
      AggregateSpec spec;
      spec.kind = ex->first;
      plan.specs.push_back(spec);
      // Placeholders keep the vectors aligned; the real argument of this aggregate is the
      // expression pushed to arguments below.
      plan.arg_sources.push_back(ArgumentSource{});
      plan.defaults.push_back(std::nullopt);
      plan.arguments.push_back(*ex->second);
      append_referenced(*ex->second, table, needed);
      expressions = true;
      continue;
    }
    auto arg = argument_of(table, *call);
    if (!arg) return Out();
    plan.specs.push_back(spec_of(*call));
    plan.arg_sources.push_back(arg->first);
    plan.defaults.push_back(std::move(arg->second));
    plan.arguments.push_back(std::nullopt);
    plan.parallel_safe = plan.parallel_safe && merges_exactly(*call);
    if (call->column) {
      plan.count_only = false;
      needed.push_back(call->column->position);
      plan.stored_fold = plan.stored_fold && !refuses_by_type(*call);
    }
  }
  if (expressions) plan.count_only = plan.stored_fold = plan.parallel_safe = false;
  plan.names = projection_names(table.columns, s.columns);
  plan.key_columns = table.primary_key.size();
  plan.record_positions = record_positions_of(plan.arg_sources);
  if (s.where_clause || expressions) {
    if (s.where_clause) {
      plan.key_filter = aggregate_key_filter(**s.where_clause, table, nullptr, params);
      // Arguments folded from stored bytes need no decoding, so only filter columns remain. For
      // SELECT SUM(a) ... WHERE b > 5 with INTEGER a, needed goes from {a} to empty, then to {b}
      // if the comparison is not pushed down. An expression argument has cleared stored_fold, so
      // its columns stay.
      if (plan.stored_fold) needed.clear();
      if (std::holds_alternative<std::monostate>(plan.key_filter)) append_referenced(**s.where_clause, table, needed);
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first; the count
    // below relies on the list being distinct.
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
    plan.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
    // Must be taken before needed is moved into the decode plan on the next line.
    const bool every_column = needed.size() >= table.columns.size();
    plan.decode_plan = plan::build_decode_plan(table, std::move(needed), plan.scope);
    plan::drop_unneeded_key_slots(*plan.decode_plan, table);
    plan.filter_layout = plan::decoder_cell_layout(table, *plan.decode_plan);
    // A filter naming every column still reads the cells straight into
    // their slots when it can; otherwise the whole row is decoded as ever.
    if (every_column && !plan.filter_layout) plan.decode_plan.reset();
  }
  return Out(std::move(plan));
}

// Requires a single stored INTEGER group column, then plans the outputs and finally their order.
// The group column need not be selected.
Result<std::optional<GroupAggregatePlan>, sql::SqlError> plan_group_aggregate(const sql::SelectStmt& s,
                                                                              const sql::TableSchema& table,
                                                                              std::span<const sql::Value> params) {
  using Out = std::optional<GroupAggregatePlan>;
  if (s.group_by.size() != 1 || s.having || s.limit || s.offset || s.distinct || !from_is_plain_table(s))
    return Out();
  GroupAggregatePlan plan;
  if (s.where_clause) {
    // Unlike plan_aggregate_scan there is no fallback to a decoded WHERE: without a bounds
    // comparison there is no plan.
    plan.key_filter = scan_predicate_bounds(**s.where_clause, table, params);
    if (!plan.key_filter) return Out();
  }
  const sql::ColumnDef* group = select_table_column(s.group_by.front(), s, table);
  if (!group || group->data_type.tag != sql::ValueTag::Integer ||
      group->generated_kind == sql::GeneratedColumnKind::Virtual)
    return Out();
  plan.group_column = group->position;
  if (const auto k = key_index(table, group->position)) {
    plan.group_key = ArgumentSource{ArgumentSource::Kind::Key, *k};
  } else {
    plan.group_key = ArgumentSource{ArgumentSource::Kind::Record, record_position(table, group->position)};
    // With DEFAULT 7 older records join group 7; with a NULL default group_key_default stays empty
    // and they form the NULL group; a default of another type gives no plan.
    const AbsentColumnValue absent = absent_column_value(table, group->position);
    if (absent) {
      if (std::holds_alternative<NotConstant>(*absent)) return Out();
      const sql::Value& v = std::get<sql::Value>(*absent);
      if (v.is(sql::ValueTag::Integer))
        plan.group_key_default = v.i64_unchecked();
      else if (!v.is_null())
        return Out();
    }
  }
  const std::vector<std::string> names = projection_names(table.columns, s.columns);
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const sql::SelectItem& item = s.columns[i];
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return Out();
    const sql::ColumnDef* col = select_table_column(**item.expr, s, table);
    // Tested before aggregate_call, which would refuse a bare column and so lose the plan.
    if (col && col->position == group->position) {
      plan.outputs.push_back(GroupOutputColumn{std::nullopt, names[i]});
      continue;
    }
    const auto call = aggregate_call(**item.expr, s, table);
    if (!call) return Out();
    auto arg = argument_of(table, *call);
    if (!arg) return Out();
    // The index is read before the spec is pushed, so it names the entry added on the next line.
    // SELECT g, COUNT(*), SUM(a) gives outputs none, 0 and 1.
    plan.outputs.push_back(GroupOutputColumn{plan.specs.size(), names[i]});
    plan.specs.push_back(spec_of(*call));
    plan.arg_sources.push_back(arg->first);
    plan.defaults.push_back(std::move(arg->second));
  }
  plan.key_columns = table.primary_key.size();
  plan.record_positions = record_positions_of(plan.arg_sources);
  // Runs after the loop because it searches the finished outputs for the group column.
  if (!VIDU_TRY(plan_group_order(s, table, *group, plan))) return Out();
  return Out(std::move(plan));
}

}  // namespace viduvurar::exec
