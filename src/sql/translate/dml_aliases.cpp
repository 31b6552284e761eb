/*
 * Takes a DML target's alias out of expressions by editing the tree in place. The walkers share
 * one DmlAliasScope, whose scopes stack gains an entry for a SELECT block on the way in and loses
 * it on the way out. They call each other recursively, and a qualified column ends in
 * rewrite_qualified, which tries the block sources first and the target second. A source whose
 * name would catch a rewritten target reference gets a generated name, so sources must be
 * registered before the expressions that use them are walked.
 */
#include "sql/translate/dml_aliases.hpp"

#include <fmt/format.h>

#include "sql/translate/expr_sql.hpp"
#include "sql/translate/translate_query.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::sql {

// target_qualifier is declared before table_name, so it is computed while the table argument still
// holds its text; swapping the two members would read a moved-from string.
DmlAliasScope::DmlAliasScope(std::string table, std::optional<std::string> alias, Phase p)
    : phase(p), target_qualifier(ascii_lower(alias ? *alias : table)), table_name(std::move(table)) {
  seen.insert(ascii_lower(table_name));
  seen.insert(target_qualifier);
}

namespace {

using Phase = DmlAliasScope::Phase;

// Searches from the innermost block outwards, so a source hides a target of the same name. In an
// INSERT source an unmatched qualifier other than the target's is left as written, while the
// target's own is an error unless it is old or new.
Result<void, SqlError> rewrite_qualified(DmlAliasScope& sc, Expr& e) {
  auto& qc = *e.as<ex::QualifiedColumn>();
  std::string q = ascii_lower(qc.table);
  for (size_t i = sc.scopes.size(); i-- > 0;) {
    for (const auto& [key, name] : sc.scopes[i]) {
      if (key == q) {
        qc.table = name;
        return {};
      }
    }
  }
  bool to_step4 = true;
  if (q == sc.target_qualifier && sc.phase != Phase::InsertSource) {
    if (sc.phase == Phase::OnConflict && q == "excluded")
      return Err{SqlError::ambiguous_column(fmt::format("{}.{}", qc.table, qc.column))};
    // Inside a SELECT block a bare name could bind to one of the block's sources, so the table
    // name stays as qualifier. With target t AS x, x.id becomes t.id in a subquery and plain id at
    // statement level.
    if (!sc.scopes.empty()) {
      qc.table = ascii_lower(sc.table_name);
    } else {
      // qc refers into e, so the column name must be moved out before e is overwritten.
      std::string col = std::move(qc.column);
      e = make_column(std::move(col));
    }
    return {};
  }
  if (sc.phase == Phase::InsertSource && q != sc.target_qualifier) to_step4 = false;
  if (!to_step4) return {};
  if (q == "old" || q == "new" || (q == "excluded" && sc.phase == Phase::OnConflict)) return {};
  return Err{SqlError::column_not_found(fmt::format("{}.{}", qc.table, qc.column))};
}

Result<void, SqlError> rewrite_dml_subquery(DmlAliasScope& sc, SelectStmt& s) {
  if (sc.phase == Phase::Returning || sc.phase == Phase::OnConflict)
    return Err{SqlError::unsupported("subqueries in RETURNING or ON CONFLICT expressions")};
  return scope_dml_aliases(sc, s);
}

Result<void, SqlError> opt(DmlAliasScope& sc, std::optional<Box<Expr>>& e) {
  if (e) VIDU_TRY(rewrite_dml_expr(sc, **e));
  return {};
}

Result<void, SqlError> list(DmlAliasScope& sc, std::vector<Expr>& xs) {
  for (Expr& x : xs) VIDU_TRY(rewrite_dml_expr(sc, x));
  return {};
}

// Adds a source to the innermost block and returns the name it must carry. For UPDATE t AS x ...
// WHERE EXISTS (SELECT 1 FROM t WHERE t.id = x.id), the inner t becomes __reduvez_dml_scope_0, its
// t.id follows it, and x.id can then become t.id without being captured.
Result<std::string, SqlError> register_source_qualifier(DmlAliasScope& sc, const std::string& qualifier) {
  std::string q = ascii_lower(qualifier);
  std::string name = q;
  if (sc.phase != Phase::InsertSource) {
    bool fresh = (sc.target_qualifier != sc.table_name && ascii_iequals(q, sc.table_name)) || q == "old" ||
                 q == "new" || q == "excluded" || sc.generated.count(q) > 0;
    if (fresh) {
      do {
        name = fmt::format("__reduvez_dml_scope_{}", sc.counter++);
      } while (sc.seen.count(name));
      sc.seen.insert(name);
      sc.generated.insert(name);
    }
  }
  auto& inner = sc.scopes.back();
  // Compares the qualifiers as the user wrote them, in lower case, because rewrite_qualified looks
  // them up by that key and would stop at the first of two equal ones.
  for (const auto& [key, _] : inner)
    if (key == q) return Err{SqlError::unsupported(fmt::format("duplicate source qualifier '{}'", q))};
  inner.emplace_back(q, name);
  return name;
}

Result<void, SqlError> walk_derived(DmlAliasScope& sc, DerivedTable& d) {
  auto walk = [&]() -> Result<void, SqlError> {
    for (CteDefinition& c : d.query->ctes) VIDU_TRY(rewrite_dml_query_body(sc, c.body));
    VIDU_TRY(rewrite_dml_query_body(sc, d.query->body));
    return {};
  };
  // A derived table that is not LATERAL must not see its sibling sources, so the current block's
  // entry is taken off for the walk and put back even if the walk fails. The caller must have
  // pushed that entry.
  if (d.lateral) return walk();
  auto saved = std::move(sc.scopes.back());
  sc.scopes.pop_back();
  auto r = walk();
  sc.scopes.push_back(std::move(saved));
  return r;
}

}  // namespace

Result<void, SqlError> rewrite_dml_expr(DmlAliasScope& sc, Expr& e) {
  if (e.is<ex::QualifiedColumn>()) return rewrite_qualified(sc, e);
  VIDU_TRY(try_each_expr_child(e, kEveryExprChild, [&](Expr& x) { return rewrite_dml_expr(sc, x); }));
  std::optional<SqlError> failed;
  // The callback returns nothing, so an error leaves it through failed.
  for_each_nested_query(e, [&](SelectStmt& q) {
    if (auto r = rewrite_dml_subquery(sc, q); !r.ok()) failed = std::move(r).error();
  });
  if (failed) return Err{std::move(*failed)};
  return {};
}

Result<void, SqlError> rewrite_dml_select_items(DmlAliasScope& sc, std::vector<SelectItem>& items) {
  for (SelectItem& item : items) {
    if (item.kind != SelectItem::Kind::Expr) continue;
    if (item.alias) {
      VIDU_TRY(rewrite_dml_expr(sc, **item.expr));
      continue;
    }
    std::string before = expr_to_sql(**item.expr);
    VIDU_TRY(rewrite_dml_expr(sc, **item.expr));
    // Without an alias the output name would follow the rewritten text, so the text from before
    // the rewrite becomes the alias when the two differ.
    if (expr_to_sql(**item.expr) != before) item.alias = std::move(before);
  }
  return {};
}

Result<void, SqlError> scope_dml_aliases(DmlAliasScope& sc, SelectStmt& s) {
  // The block's source names go into seen before the first registration, so a name generated for
  // an early source cannot equal that of a later one.
  if (!s.from.empty()) sc.seen.insert(ascii_lower(s.from_alias ? *s.from_alias : s.from));
  for (const JoinClause& j : s.joins)
    sc.seen.insert(ascii_lower(j.table.alias ? *j.table.alias : j.table.name));
  sc.scopes.emplace_back();
  auto body = [&]() -> Result<void, SqlError> {
    if (s.from_subquery) {
      DerivedTable& d = **s.from_subquery;
      VIDU_TRY(walk_derived(sc, d));
      std::string name = VIDU_TRY(register_source_qualifier(sc, d.alias));
      d.alias = name;
      s.from = name;
      if (s.from_alias) s.from_alias = name;
    } else if (!s.from.empty()) {
      if (s.from_args) VIDU_TRY(list(sc, *s.from_args));
      if (s.from_json_table) VIDU_TRY(rewrite_dml_expr(sc, *(*s.from_json_table)->source));
      std::string qualifier = s.from_alias ? *s.from_alias : s.from;
      std::string name = VIDU_TRY(register_source_qualifier(sc, qualifier));
      // A result other than the lower-case qualifier means a name was generated; otherwise the
      // user's spelling stays.
      if (name != ascii_lower(qualifier)) s.from_alias = name;
    }
    for (JoinClause& j : s.joins) {
      if (j.subquery) {
        DerivedTable& d = **j.subquery;
        VIDU_TRY(walk_derived(sc, d));
        std::string name = VIDU_TRY(register_source_qualifier(sc, d.alias));
        d.alias = name;
        j.table.name = name;
        if (j.table.alias) j.table.alias = name;
      } else {
        if (j.table.args) VIDU_TRY(list(sc, *j.table.args));
        std::string qualifier = j.table.alias ? *j.table.alias : j.table.name;
        std::string name = VIDU_TRY(register_source_qualifier(sc, qualifier));
        if (name != ascii_lower(qualifier)) j.table.alias = name;
      }
      // Walked before the next join is registered, so a condition sees the sources up to and
      // including its own join.
      VIDU_TRY(opt(sc, j.on_clause));
    }
    if (!s.joins.empty()) {
      bool star = false;
      for (const SelectItem& i : s.columns) star = star || i.kind == SelectItem::Kind::AllColumns;
      bool renamed = false;
      for (const auto& [k, v] : sc.scopes.back()) renamed = renamed || k != v;
      if (star && renamed)
        return Err{SqlError::unsupported(
            "joined wildcard projection whose source qualifier captures a DML target alias")};
    }
    VIDU_TRY(rewrite_dml_select_items(sc, s.columns));
    VIDU_TRY(opt(sc, s.where_clause));
    VIDU_TRY(opt(sc, s.limit));
    VIDU_TRY(opt(sc, s.offset));
    VIDU_TRY(opt(sc, s.having));
    VIDU_TRY(list(sc, s.group_by));
    for (OrderByItem& o : s.order_by) VIDU_TRY(rewrite_dml_expr(sc, *o.expr));
    return {};
  };
  auto r = body();
  // Runs after success and failure alike, because the early returns leave the lambda and not this
  // function.
  sc.scopes.pop_back();
  return r;
}

Result<void, SqlError> rewrite_dml_query_body(DmlAliasScope& sc, SelectBody& b) {
  if (auto* s = b.as<SelectStmt>()) return scope_dml_aliases(sc, *s);
  if (auto* c = b.as<CompoundSelect>()) {
    VIDU_TRY(rewrite_dml_query_body(sc, *c->left));
    VIDU_TRY(rewrite_dml_query_body(sc, *c->right));
    // Both arms have popped their scopes by now, so these expressions see the enclosing blocks and
    // the target but no source of either arm.
    for (OrderByItem& o : c->order_by) VIDU_TRY(rewrite_dml_expr(sc, *o.expr));
    VIDU_TRY(opt(sc, c->limit));
    VIDU_TRY(opt(sc, c->offset));
    return {};
  }
  if (sc.phase == Phase::InsertSource) return {};
  return Err{SqlError::unsupported("DML source inside a target-alias expression")};
}

// Accepts a single plain table without joins; word is the statement name put into the error text.
// Function arguments can be tested for only after translate_from_item has run.
Result<std::pair<std::string, std::optional<std::string>>, SqlError> resolve_dml_target(
    const parser::TableWithJoins& target, std::string_view word) {
  if (!target.joins.empty()) return Err{SqlError::unsupported(fmt::format("{} with joined target", word))};
  const auto* t = std::get_if<parser::tf::Table>(&target.relation.node);
  if (!t) return Err{SqlError::unsupported(fmt::format("non-table {} target", word))};
  FromItem item = VIDU_TRY(translate_from_item(target.relation));
  if (item.args) return Err{SqlError::unsupported(fmt::format("{} target function arguments", word))};
  return std::pair{std::move(item.name), std::move(item.alias)};
}

}  // namespace viduvurar::sql
