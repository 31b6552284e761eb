// INSERT, UPDATE and DELETE.
#include <fmt/format.h>

#include "sql/parser/sql_printer.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/dml_aliases.hpp"
#include "sql/translate/translate_query.hpp"
#include "sql/translate/translate_statement.hpp"

namespace viduvurar::sql {

namespace ps = parser;
using Phase = DmlAliasScope::Phase;

namespace {

// Resolves one RETURNING entry into either a wildcard marker or a translated expression. A
// wildcard's options are checked before its meaning is decided, so an unsupported option is
// reported ahead of an unsupported qualifier. Only the plain expression case leaves the switch.
Result<SelectItem, SqlError> translate_returning_item(const ps::SelectItem& item,
                                                      const std::optional<std::string>& alias) {
  switch (item.kind) {
    case ps::SelectItem::Kind::QualifiedWildcard: {
      std::string name = object_name_to_string(item.qualifier);
      VIDU_TRY(check_wildcard_options(item.wildcard_options));
      // The alias is compared before the words old and new, so a statement whose alias is `old`
      // gets all columns for `old.*` instead of the AllFromOld marker. Swapping these tests would
      // change that. The comparison ignores ASCII case.
      if (alias && ascii_iequals(name, *alias)) return SelectItem::all_columns();
      if (ascii_iequals(name, "old"))
        return SelectItem{SelectItem::Kind::AllFromOld, std::nullopt, std::nullopt};
      if (ascii_iequals(name, "new"))
        return SelectItem{SelectItem::Kind::AllFromNew, std::nullopt, std::nullopt};
      return Err{SqlError::unsupported(
          fmt::format("RETURNING {}.* \xE2\x80\x94 only old.* and new.* qualified wildcards allowed", name))};
    }
    case ps::SelectItem::Kind::ExprWildcard:
      VIDU_TRY(check_wildcard_options(item.wildcard_options));
      return Err{SqlError::unsupported("expression.* in RETURNING")};
    case ps::SelectItem::Kind::Wildcard:
      VIDU_TRY(check_wildcard_options(item.wildcard_options));
      return SelectItem::all_columns();
    case ps::SelectItem::Kind::Expr: break;
  }
  // The check runs on the parsed form before anything is translated, so a forbidden aggregate is
  // reported even when the same expression would also fail translation.
  VIDU_TRY(reject_window_or_aggregate(**item.expr, "RETURNING"));
  Expr e = VIDU_TRY(translate_expr(**item.expr));
  std::optional<std::string> a;
  if (item.alias) a = item.alias->value;
  return SelectItem::of(std::move(e), std::move(a));
}

// Keeps "no clause" apart from failure: an absent RETURNING gives a successful result holding an
// empty optional, which callers test later. Items keep their written order and the first failing
// one ends the work.
Result<std::optional<std::vector<SelectItem>>, SqlError> translate_returning(
    const std::optional<std::vector<ps::SelectItem>>& items, const std::optional<std::string>& alias) {
  if (!items) return std::optional<std::vector<SelectItem>>{};
  std::vector<SelectItem> out;
  for (const ps::SelectItem& i : *items) out.push_back(VIDU_TRY(translate_returning_item(i, alias)));
  return std::optional<std::vector<SelectItem>>{std::move(out)};
}

// Serves the statements without an alias, which skip the scope rewrite. Wildcard items carry no
// expression and are passed over; `where` only supplies the clause name for the message.
Result<void, SqlError> refuse_subqueries(const std::vector<SelectItem>& items, std::string_view where) {
  for (const SelectItem& i : items)
    if (i.expr && contains_subquery(**i.expr))
      return Err{SqlError::unsupported(fmt::format("subqueries in {}", where))};
  return {};
}

// Moves the scope to its last phase and rewrites the items in place. The phase stays at Returning
// afterwards, so call this once the other clauses have been rewritten. An absent clause is
// accepted and changes only the phase.
Result<void, SqlError> scope_returning(DmlAliasScope& sc, std::optional<std::vector<SelectItem>>& r) {
  sc.phase = Phase::Returning;
  if (r) VIDU_TRY(rewrite_dml_select_items(sc, *r));
  return {};
}

// Builds the conflict clause from target and action. Column and constraint names are lowercased
// here, while the values go through translate_expr without alias handling; translate_insert does
// that afterwards.
Result<OnConflictClause, SqlError> translate_on_conflict(const ps::OnConflict& oc) {
  OnConflictClause out;
  switch (oc.target) {
    case ps::OnConflict::Target::None: break;
    case ps::OnConflict::Target::Columns:
      out.target = ConflictTarget{ConflictTarget::Kind::Columns, lowercase_name_list(oc.columns), {}};
      break;
    case ps::OnConflict::Target::Constraint:
      // The name is held as a list of parts, and only a single part is accepted: `c` passes, `s.c`
      // has two and is refused. The check also makes the read of element 0 below valid.
      if (oc.constraint.size() != 1) return Err{SqlError::parse("qualified constraint names not supported")};
      out.target = ConflictTarget{ConflictTarget::Kind::Constraint, {}, ascii_lower(oc.constraint[0].value)};
      break;
  }
  // DO NOTHING returns before the flag is cleared on the next line, so this relies on a new
  // OnConflictClause starting out as do-nothing.
  if (oc.do_nothing) return out;
  out.action.do_nothing = false;
  for (const ps::Assignment& a : oc.assignments) {
    // Once tuples are refused, each assignment is treated as having one target, which is why only
    // targets[0] is read below.
    if (a.tuple) return Err{SqlError::unsupported("tuple assignment in ON CONFLICT")};
    Expr value = VIDU_TRY(translate_expr(*a.value));
    out.action.assignments.push_back({ascii_lower(object_name_to_string(a.targets[0])), std::move(value)});
  }
  if (oc.where) out.action.where_clause = VIDU_TRY(translate_expr(**oc.where));
  return out;
}

}  // namespace

// Works in a fixed order: refuse unsupported forms, translate source, conflict clause and
// RETURNING, and only then rewrite alias references. The rewrite works on the translated trees in
// `out`, so it has to come last.
Result<Statement, SqlError> translate_insert(const ps::st::Insert& s) {
  if (s.hint) return Err{SqlError::unsupported("INSERT optimizer hints")};
  if (s.or_policy != ps::ConflictPolicy::None) return Err{SqlError::unsupported("INSERT OR conflict policy")};
  if (s.ignore) return Err{SqlError::unsupported("INSERT IGNORE")};
  if (s.overwrite) return Err{SqlError::unsupported("INSERT OVERWRITE")};
  if (s.replace_into) return Err{SqlError::unsupported("REPLACE INTO")};
  if (s.row_alias) return Err{SqlError::unsupported("INSERT proposed-row aliases")};
  if (s.set) return Err{SqlError::unsupported("INSERT SET assignments")};
  if (s.partition) return Err{SqlError::unsupported("INSERT PARTITION")};
  if (s.priority) return Err{SqlError::unsupported("INSERT priority")};
  if (s.settings) return Err{SqlError::unsupported("INSERT SETTINGS")};
  if (s.format) return Err{SqlError::unsupported("INSERT FORMAT")};
  if (s.table_function_args) return Err{SqlError::unsupported("INSERT into non-table object")};
  InsertStmt out;
  out.table = ascii_lower(object_name_to_string(s.table));
  out.columns = lowercase_name_list(s.columns);
  if (!s.source) return Err{SqlError::parse("INSERT requires VALUES or SELECT")};
  const ps::Query& src = **s.source;
  VIDU_TRY(check_query_unsupported(src));
  // A VALUES body is stored as bare expression rows with no place for query-level clauses, so
  // WITH, ORDER BY and LIMIT are refused instead of being lost. Any other body keeps them by going
  // through translate_select_query as a whole.
  if (const auto* values = std::get_if<ps::se::Values>(&src.body->node)) {
    if (src.with) return Err{SqlError::unsupported("WITH on INSERT VALUES")};
    if (!src.order_by.empty() || src.order_by_all)
      return Err{SqlError::unsupported("ORDER BY on INSERT VALUES")};
    if (src.limit || src.limit_all || src.offset)
      return Err{SqlError::unsupported("LIMIT/OFFSET on INSERT VALUES")};
    InsertSource::Rows rows;
    for (const auto& row : values->rows) rows.push_back(VIDU_TRY(translate_expr_list(row)));
    out.source.node = std::move(rows);
  } else {
    out.source.node = Box<SelectQuery>(VIDU_TRY(translate_select_query(src)));
  }
  // Tested after the source has been translated, so an error inside the source is the one reported
  // when both are present.
  if (s.on_duplicate)
    return Err{SqlError::parse("ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT")};
  if (s.on_conflict) out.on_conflict = VIDU_TRY(translate_on_conflict(*s.on_conflict));
  std::optional<std::string> alias;
  if (s.alias) alias = s.alias->value;
  out.returning = VIDU_TRY(translate_returning(s.returning, alias));
  // check_insert_expressions
  if (alias) {
    // One scope object serves the whole statement; its phase says which clause is being rewritten
    // and must be set before that clause is handed over. Here it runs InsertSource, OnConflict,
    // Returning.
    DmlAliasScope sc(out.table, alias, Phase::InsertSource);
    if (SelectQuery* q = out.source.query()) {
      // CTE bodies are held beside the main body, so they need their own pass; rewriting only
      // `q->body` would leave alias references inside them untouched.
      for (CteDefinition& c : q->ctes) VIDU_TRY(rewrite_dml_query_body(sc, c.body));
      VIDU_TRY(rewrite_dml_query_body(sc, q->body));
    } else {
      for (auto& row : *out.source.values())
        for (Expr& e : row) VIDU_TRY(rewrite_dml_expr(sc, e));
    }
    // With DO NOTHING there are no assignments or condition to rewrite, and the phase goes
    // straight from InsertSource to Returning.
    if (out.on_conflict && !out.on_conflict->action.do_nothing) {
      sc.phase = Phase::OnConflict;
      for (Assignment& a : out.on_conflict->action.assignments) VIDU_TRY(rewrite_dml_expr(sc, a.value));
      if (out.on_conflict->action.where_clause)
        VIDU_TRY(rewrite_dml_expr(sc, **out.on_conflict->action.where_clause));
    }
    VIDU_TRY(scope_returning(sc, out.returning));
  } else {
    // Without an alias no rewrite walks these trees, so subqueries in the conflict action and in
    // RETURNING are looked for directly.
    if (out.on_conflict && !out.on_conflict->action.do_nothing) {
      for (const Assignment& a : out.on_conflict->action.assignments)
        if (contains_subquery(a.value)) return Err{SqlError::unsupported("subqueries in ON CONFLICT")};
      if (out.on_conflict->action.where_clause && contains_subquery(**out.on_conflict->action.where_clause))
        return Err{SqlError::unsupported("subqueries in ON CONFLICT")};
    }
    if (out.returning) VIDU_TRY(refuse_subqueries(*out.returning, "RETURNING"));
  }
  return Statement{std::move(out)};
}

// Target resolution yields the table name and an optional alias. The alias then decides how the
// translated clauses are finished: by a scope rewrite, or by a subquery check on RETURNING alone.
Result<Statement, SqlError> translate_update(const ps::st::Update& s) {
  if (s.hint) return Err{SqlError::unsupported("UPDATE optimizer hints")};
  if (s.from) return Err{SqlError::unsupported("UPDATE FROM")};
  if (s.or_policy != ps::ConflictPolicy::None) return Err{SqlError::unsupported("UPDATE OR conflict policy")};
  if (s.limit) return Err{SqlError::unsupported("UPDATE LIMIT")};
  auto [table, alias] = VIDU_TRY(resolve_dml_target(s.table, "UPDATE"));
  UpdateStmt out;
  out.table = std::move(table);
  for (const ps::Assignment& a : s.assignments) {
    if (a.tuple) return Err{SqlError::unsupported("tuple assignment")};
    Expr value = VIDU_TRY(translate_expr(*a.value));
    out.assignments.push_back({object_name_to_string(a.targets[0]), std::move(value)});
  }
  if (s.where) out.where_clause = VIDU_TRY(translate_expr(**s.where));
  out.returning = VIDU_TRY(translate_returning(s.returning, alias));
  if (alias) {
    // The scope starts in the Set phase and is switched to Where and then Returning as each clause
    // is reached. Only the assigned values are rewritten, since the target column is a plain
    // string.
    DmlAliasScope sc(out.table, alias, Phase::Set);
    for (Assignment& a : out.assignments) VIDU_TRY(rewrite_dml_expr(sc, a.value));
    sc.phase = Phase::Where;
    if (out.where_clause) VIDU_TRY(rewrite_dml_expr(sc, **out.where_clause));
    VIDU_TRY(scope_returning(sc, out.returning));
  } else if (out.returning) {
    VIDU_TRY(refuse_subqueries(*out.returning, "RETURNING"));
  }
  return Statement{std::move(out)};
}

// Follows the same path as translate_update, minus the assignments: refuse, resolve the target,
// translate, then rewrite or check.
Result<Statement, SqlError> translate_delete(const ps::st::Delete& s) {
  if (s.hint) return Err{SqlError::unsupported("DELETE optimizer hints")};
  if (!s.targets.empty()) return Err{SqlError::unsupported("multi-target DELETE")};
  if (s.using_) return Err{SqlError::unsupported("DELETE USING")};
  if (!s.order_by.empty()) return Err{SqlError::unsupported("DELETE ORDER BY")};
  if (s.limit) return Err{SqlError::unsupported("DELETE LIMIT")};
  // Also refuses an empty list, so reading element 0 on the next line is valid.
  if (s.from.size() != 1) return Err{SqlError::unsupported("multi-table DELETE")};
  auto [table, alias] = VIDU_TRY(resolve_dml_target(s.from[0], "DELETE"));
  DeleteStmt out;
  out.table = std::move(table);
  if (s.where) out.where_clause = VIDU_TRY(translate_expr(**s.where));
  out.returning = VIDU_TRY(translate_returning(s.returning, alias));
  if (alias) {
    // DELETE has no assignments, so its scope begins directly at Where.
    DmlAliasScope sc(out.table, alias, Phase::Where);
    if (out.where_clause) VIDU_TRY(rewrite_dml_expr(sc, **out.where_clause));
    VIDU_TRY(scope_returning(sc, out.returning));
  } else if (out.returning) {
    VIDU_TRY(refuse_subqueries(*out.returning, "RETURNING"));
  }
  return Statement{std::move(out)};
}

}  // namespace viduvurar::sql
