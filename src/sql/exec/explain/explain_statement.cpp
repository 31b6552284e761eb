/*
 * Builds the text of a plan and, separately, adds run measurements to it. The statement's kind
 * picks its lines; queries descend recursively through their CTEs and set operands until each
 * SELECT block is handed to explain_plan, and every level indents what the level below returned.
 * An error at any depth is passed straight up, so no partial plan comes back. The analyze
 * functions work on the finished result: the caller opens a scope, runs the statement, closes the
 * scope, then has the figures written into the first row.
 */
#include "sql/exec/explain/explain_statement.hpp"

#include <fmt/format.h>

#include "sql/catalog/lookup.hpp"
#include "sql/exec/explain/access_text.hpp"
#include "sql/plan/planner.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// The prefix goes in front of whatever indentation a line already has, so nested calls add up: a
// SELECT two set operations deep ends up four spaces in.
void append_indented(ExplainLines& out, ExplainLines&& lines, std::string_view prefix) {
  for (std::string& l : lines) out.push_back(std::string(prefix) + l);
}

const char* set_operator_line(const sql::CompoundSelect& c) {
  switch (c.op) {
    case sql::SetOperator::Union: return c.all ? "UNION ALL" : "UNION";
    case sql::SetOperator::Intersect: return c.all ? "INTERSECT ALL" : "INTERSECT";
    case sql::SetOperator::Except: return c.all ? "EXCEPT ALL" : "EXCEPT";
  }
  // Reached only when no case above matched, so the caller still gets a printable string.
  return "UNION";
}

std::vector<std::string> cte_names_of(const sql::SelectQuery& q) {
  std::vector<std::string> names;
  for (const sql::CteDefinition& c : q.ctes) names.push_back(c.name);
  return names;
}

// The CTE lines of `q` ("WITH c AS" under `with_prefix`, bodies under
// `body_prefix`), then its body's lines unindented.
Result<ExplainLines, sql::SqlError> explain_query(ExplainContext& ctx, const sql::SelectQuery& q,
                                                  std::string_view with_prefix, std::string_view body_prefix) {
  // All names are collected before the first body is explained, so each CTE body is planned with
  // the whole WITH list in scope, its own name and later ones included.
  const std::vector<std::string> names = cte_names_of(q);
  ExplainLines lines;
  for (const sql::CteDefinition& c : q.ctes) {
    lines.push_back(fmt::format("{}WITH {} AS", with_prefix, c.name));
    append_indented(lines, VIDU_TRY(explain_query_body(ctx, c.body, names)), body_prefix);
  }
  append_indented(lines, VIDU_TRY(explain_query_body(ctx, q.body, names)), "");
  return lines;
}

// Names are printed as the statement holds them, without the lowercasing that the view and INSERT
// lines get, and the table is not looked up in the catalog.
std::string alter_line(const sql::AlterTableStmt& a) {
  using K = sql::AlterTableOp::Kind;
  const sql::AlterTableOp& op = a.op;
  switch (op.kind) {
    case K::AddColumn:
      // The column definition is optional in the tree; without one the line ends after "ADD COLUMN
      // " instead of dereferencing nothing.
      return fmt::format("ALTER TABLE {} ADD COLUMN {}", a.table, op.column ? (*op.column)->name : std::string());
    case K::DropColumn: return fmt::format("ALTER TABLE {} DROP COLUMN {}", a.table, op.name);
    case K::RenameColumn:
      return fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", a.table, op.old_name, op.new_name);
    case K::RenameTable: return fmt::format("ALTER TABLE {} RENAME TO {}", a.table, op.new_name);
    case K::EnableTrigger: return fmt::format("ALTER TABLE {} ENABLE TRIGGER {}", a.table, op.name);
    case K::DisableTrigger: return fmt::format("ALTER TABLE {} DISABLE TRIGGER {}", a.table, op.name);
    case K::EnableAllTriggers: return fmt::format("ALTER TABLE {} ENABLE TRIGGER ALL", a.table);
    case K::DisableAllTriggers: return fmt::format("ALTER TABLE {} DISABLE TRIGGER ALL", a.table);
  }
  return fmt::format("ALTER TABLE {}", a.table);
}

Result<ExplainLines, sql::SqlError> statement_lines(ExplainContext& ctx, const sql::Statement& s) {
  if (const auto* v = s.as<sql::CreateViewStmt>()) return ExplainLines{"CREATE VIEW " + sql::ascii_lower(v->name)};
  if (const auto* v = s.as<sql::DropViewStmt>()) return ExplainLines{"DROP VIEW " + sql::ascii_lower(v->name)};
  if (const auto* a = s.as<sql::AlterTableStmt>()) return ExplainLines{alter_line(*a)};
  if (const auto* ins = s.as<sql::InsertStmt>()) {
    const std::string table = sql::ascii_lower(ins->table);
    // The row count is the number of VALUES tuples, so VALUES (1), (2) prints "(2 rows)". When
    // there is no such list the source is taken as a query and dereferenced below.
    if (const auto* rows = ins->source.values())
      return ExplainLines{fmt::format("INSERT INTO {} ({} rows)", table, rows->size())};
    ExplainLines lines{fmt::format("INSERT INTO {} ... SELECT", table)};
    // Under an INSERT the WITH lines sit at two spaces and the CTE bodies at four, while the lines
    // of the source query itself stay at the margin.
    append_indented(lines, VIDU_TRY(explain_query(ctx, *ins->source.query(), "  ", "    ")), "");
    return lines;
  }
  if (const auto* q = s.as<sql::SelectQuery>()) return explain_query(ctx, *q, "", "  ");
  if (const auto* u = s.as<sql::UpdateStmt>())
    return explain_update_delete(ctx, u->table, u->where_clause ? u->where_clause->get() : nullptr, "UPDATE");
  if (const auto* d = s.as<sql::DeleteStmt>())
    return explain_update_delete(ctx, d->table, d->where_clause ? d->where_clause->get() : nullptr,
                                 "DELETE FROM");
  if (s.is<sql::stmt::Explain>()) return Err{sql::SqlError::unsupported("EXPLAIN EXPLAIN")};
  return Err{sql::SqlError::unsupported("EXPLAIN for this statement type")};
}

}  // namespace

// Both operands of a set operation receive the same CTE names, so a CTE is recognised at any
// nesting depth. For (A UNION B) EXCEPT C the lines are "EXCEPT", then "UNION" at two spaces with
// A and B at four, then C at two.
Result<ExplainLines, sql::SqlError> explain_query_body(ExplainContext& ctx, const sql::SelectBody& body,
                                                       const std::vector<std::string>& cte_names) {
  if (const auto* s = body.as<sql::SelectStmt>()) return explain_plan(ctx, *s, cte_names);
  if (const auto* c = body.as<sql::CompoundSelect>()) {
    ExplainLines lines{set_operator_line(*c)};
    append_indented(lines, VIDU_TRY(explain_query_body(ctx, *c->left, cte_names)), "  ");
    append_indented(lines, VIDU_TRY(explain_query_body(ctx, *c->right, cte_names)), "  ");
    return lines;
  }
  // A body that modifies data gives one line only; its table is not resolved here, so an unknown
  // name raises no error at this point.
  if (const auto* i = body.as<sql::InsertStmt>()) return ExplainLines{"INSERT INTO " + i->table};
  if (const auto* u = body.as<sql::UpdateStmt>()) return ExplainLines{"UPDATE " + u->table};
  if (const auto* d = body.as<sql::DeleteStmt>()) return ExplainLines{"DELETE FROM " + d->table};
  return Err{sql::SqlError::unsupported("EXPLAIN for this statement type")};
}

Result<ExplainLines, sql::SqlError> explain_update_delete(ExplainContext& ctx, const std::string& table,
                                                          const sql::Expr* where, const char* keyword) {
  // The lookup and the printed line use the lowercased name, while the not-found error keeps the
  // spelling of the statement.
  const std::string lowered = sql::ascii_lower(table);
  const sql::TableSchema* t = catalog::find_table(ctx.catalog, lowered);
  if (!t) return Err{sql::SqlError::table_not_found(table)};
  // The path is planned with the write options, so it can differ from that of a SELECT with the
  // same WHERE. A null `where` means the statement has no condition.
  const plan::AccessPath path =
      plan::plan_access_path(*t, where, false, ctx.params, plan::write_path_options());
  const std::optional<std::uint64_t> rows = VIDU_TRY(explain_row_count(ctx.view, t->name));
  return ExplainLines{fmt::format("{} {}", keyword, describe_access_path(lowered, std::nullopt, path, *t, rows))};
}

Result<QueryResult, sql::SqlError> explain_statement(ExplainContext& ctx, const sql::Statement& statement) {
  ExplainLines lines = VIDU_TRY(statement_lines(ctx, statement));
  QueryResult out;
  out.names.emplace_back("plan");
  out.rows.reserve(lines.size());
  for (std::string& l : lines) out.rows.push_back(Row{sql::Value::text(l)});
  return out;
}

AnalyzeScope analyze_begin() { return AnalyzeScope{std::chrono::steady_clock::now()}; }

AnalyzeStats analyze_end(const AnalyzeScope& scope, std::uint64_t emitted) {
  AnalyzeStats stats;
  const auto now = std::chrono::steady_clock::now();
  // Elapsed time stays zero unless the clock has reached the start, so it cannot be negative.
  // `scanned` is left unset for the caller to fill.
  if (now >= scope.start) stats.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - scope.start);
  stats.emitted = emitted;
  return stats;
}

void append_analyze_stats(QueryResult& result, const AnalyzeStats& stats) {
  // The figures extend an existing text line, so a result without a text value in its first cell
  // is left untouched.
  if (result.rows.empty() || result.rows[0].empty() || result.rows[0][0].tag() != sql::ValueTag::Text) return;
  const std::int64_t ns = stats.elapsed.count();
  // Whole seconds and the remainder are converted separately and then scaled: 1234567890 ns gives
  // 1 + 0.23456789 s, printed as 1234.568ms.
  const double ms = (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
  std::string line(result.rows[0][0].as_text());
  if (stats.scanned)
    line += fmt::format(" (actual time={:.3f}ms scanned={} emitted={})", ms, *stats.scanned, stats.emitted);
  else
    line += fmt::format(" (actual time={:.3f}ms emitted={})", ms, stats.emitted);
  result.rows[0][0] = sql::Value::text(line);
}

void append_analyze_lines(QueryResult& result, std::vector<std::string> lines) {
  for (std::string& l : lines) result.rows.push_back(Row{sql::Value::text(std::move(l))});
}

}  // namespace viduvurar::exec
