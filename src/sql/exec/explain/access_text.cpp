/*
 * Turns a chosen access path into the single EXPLAIN line for its table. A visitor produces the
 * USING part for each kind of path, and an empty result from it selects the SCAN wording over
 * SEARCH. Key values go through the literal renderer for primary keys and become question marks
 * for indexes. Two helpers serve the same output: one fetches the row count shown in the line, the
 * other replans a SELECT to tell whether an index alone answers it.
 */
#include "sql/exec/explain/access_text.hpp"

#include <fmt/format.h>

#include <charconv>

#include "sql/catalog/lookup.hpp"
#include "sql/convert/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

const char* operator_text(sql::BinOp op) {
  switch (op) {
    case sql::BinOp::Eq: return "=";
    case sql::BinOp::NotEq: return "!=";
    case sql::BinOp::Lt: return "<";
    case sql::BinOp::Gt: return ">";
    case sql::BinOp::LtEq: return "<=";
    case sql::BinOp::GtEq: return ">=";
    default: return "?";
  }
}

bool equals_nocase(std::string_view a, std::string_view b) { return sql::ascii_lower(a) == sql::ascii_lower(b); }

// Returns a reference, so the fallback for an out-of-range position is a static string that
// outlives the call.
const std::string& column_name(const sql::TableSchema& table, std::size_t position) {
  static const std::string kUnknown = "?";
  return position < table.columns.size() ? table.columns[position].name : kUnknown;
}

// "k1 = v1, k2 = v2" over the leading primary-key columns.
std::string key_equalities(const sql::TableSchema& table, const std::vector<sql::Value>& values) {
  std::string out;
  // Values and key columns are paired only up to the shorter list, so neither is read past its
  // end.
  const std::size_t n = std::min(values.size(), table.primary_key.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += fmt::format("{} = {}", column_name(table, table.primary_key[i]), render_plan_literal(values[i]));
  }
  return out;
}

// Holds the table by reference and is meant to live only for the std::visit call. Its overload for
// a full scan is the one that returns an empty string, and describe_access_path depends on that.
struct Detail {
  const sql::TableSchema& table;

  std::string operator()(const plan::FullScan&) const { return {}; }
  std::string operator()(const plan::PrimaryKeyLookup& p) const {
    return fmt::format("USING PRIMARY KEY ({})", key_equalities(table, p.key_values));
  }
  std::string operator()(const plan::PrimaryKeyPrefix& p) const {
    return fmt::format("USING PRIMARY KEY PREFIX ({})", key_equalities(table, p.prefix_values));
  }
  std::string operator()(const plan::PrimaryKeyRange& p) const {
    // A table without a declared key has no column to name, so SIZE_MAX is passed to get the "?"
    // placeholder.
    const std::string& name = table.primary_key.empty() ? column_name(table, SIZE_MAX)
                                                        : column_name(table, table.primary_key[0]);
    std::string items;
    // All bounds apply to the first key column, which is repeated for each: "id > 5, id <= 9".
    for (const plan::KeyBound& b : p.bounds) {
      if (!items.empty()) items += ", ";
      items += fmt::format("{} {} {}", name, operator_text(b.op), render_plan_literal(b.value));
    }
    return fmt::format("USING PRIMARY KEY RANGE ({})", items);
  }
  std::string operator()(const plan::IndexScan& p) const {
    std::string items;
    // Clamped because equality_columns is a count that indexes key_columns.
    const std::size_t m = std::min(p.equality_columns, p.key_columns.size());
    for (std::size_t i = 0; i < m; ++i) {
      if (!items.empty()) items += ", ";
      items += fmt::format("{} = ?", column_name(table, p.key_columns[i]));
    }
    // Bounds belong to the column right after the equality columns. With key columns a, b, c, one
    // equality column and two bounds, the text is "a = ?, b > ?, b < ?". When the equalities cover
    // the whole key there is no such column, and bounds are left out.
    if (!p.bounds.empty() && p.equality_columns < p.key_columns.size()) {
      const std::string& name = column_name(table, p.key_columns[p.equality_columns]);
      for (const plan::KeyBound& b : p.bounds) {
        if (!items.empty()) items += ", ";
        items += fmt::format("{} {} ?", name, operator_text(b.op));
      }
    }
    // A walk of the whole index has no conditions, so the parentheses are dropped; the covering
    // lines of joins are printed this way.
    if (items.empty()) return fmt::format("USING INDEX {}", p.index_name);
    return fmt::format("USING INDEX {} ({})", p.index_name, items);
  }
  std::string operator()(const plan::InvertedScan&) const { return "USING INVERTED INDEX"; }
  // The fixed leading columns, then the list's column with its probes:
  // their values for the primary key, a "?" for an index (whose key values
  // are never shown).
  std::string operator()(const plan::KeyProbes& p) const {
    const std::string& name = column_name(table, p.column);
    if (!p.index) {
      std::string items = key_equalities(table, p.equality_values);
      std::string list;
      for (const sql::Value& v : p.list_values) {
        if (!list.empty()) list += ", ";
        list += render_plan_literal(v);
      }
      // The separator is added only when fixed columns come first, giving "a = 1, b IN (2, 3)" or
      // just "b IN (2, 3)".
      if (!items.empty()) items += ", ";
      return fmt::format("USING PRIMARY KEY ({}{} IN ({}))", items, name, list);
    }
    std::string items;
    // Each item can end in a comma because the IN column follows in every case.
    for (std::size_t i = 0; i < p.equality_values.size() && i < p.index->key_columns.size(); ++i)
      items += fmt::format("{} = ?, ", column_name(table, p.index->key_columns[i]));
    return fmt::format("USING INDEX {} ({}{} IN ?)", p.index->index_name, items, name);
  }
};

// Plain decimal notation with the fewest digits that read back as `d`.
std::string plain_real(double d) {
  // Fixed notation can be long: the largest double has 309 digits, and the smallest ones need over
  // 320 characters for their leading zeros. The buffer must stay above that, since the
  // conversion's error code is not looked at.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string render_plan_literal(const sql::Value& v) {
  using sql::ValueTag;
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new tag; until it is handled, the return after the switch renders it.
  switch (v.tag()) {
    case ValueTag::Null: return "NULL";
    case ValueTag::Integer: return sql::int_to_text(v.as_int());
    case ValueTag::Real: return plain_real(v.as_real());
    case ValueTag::Text: return fmt::format("'{}'", v.as_text());
    case ValueTag::Blob: return "BLOB";
    case ValueTag::Boolean: return v.as_bool() ? "true" : "false";
    case ValueTag::Time: return fmt::format("TIME '{}'", sql::render_time(v.as_time()));
    case ValueTag::Date: return fmt::format("DATE '{}'", sql::render_date(v.as_date()));
    case ValueTag::Timestamp: return fmt::format("TIMESTAMP '{}'", sql::render_timestamp(v.as_timestamp()));
    case ValueTag::Interval: {
      const sql::Interval iv = v.as_interval();
      return fmt::format("INTERVAL '{}'", sql::render_interval(iv.months, iv.days, iv.micros));
    }
    case ValueTag::Json: return fmt::format("JSON '{}'", v.as_text());
    case ValueTag::Jsonb: return "JSONB '<binary>'";
    case ValueTag::TsVector: return "TSVECTOR '<binary>'";
    case ValueTag::TsQuery: return "TSQUERY '<binary>'";
    case ValueTag::Array: return sql::render_value(v);
    // Shows only the number of elements, so a long vector does not flood the line.
    case ValueTag::Vector: return fmt::format("VECTOR({})", v.as_vector().size());
  }
  return sql::render_value(v);
}

std::string describe_access_path(std::string_view table_name, const std::optional<std::string>& alias,
                                 const plan::AccessPath& path, const sql::TableSchema& table,
                                 std::optional<std::uint64_t> rows) {
  std::string alias_part;
  // An alias that differs from the table name only in ASCII case adds nothing: for table t, alias
  // T is omitted, while alias X prints as " AS x".
  if (alias && !equals_nocase(*alias, table_name)) alias_part = " AS " + sql::ascii_lower(*alias);
  const std::string detail = std::visit(Detail{table}, path);
  if (detail.empty()) {
    if (rows) return fmt::format("SCAN TABLE {}{} rows={}", table_name, alias_part, *rows);
    return fmt::format("SCAN TABLE {}{}", table_name, alias_part);
  }
  // With a count, the line reads like "SEARCH TABLE t USING PRIMARY KEY (id = 5) of 100 rows"; the
  // figure is the table's size, not the number of matches.
  if (rows) return fmt::format("SEARCH TABLE {}{} {} of {} rows", table_name, alias_part, detail, *rows);
  return fmt::format("SEARCH TABLE {}{} {}", table_name, alias_part, detail);
}

Result<std::optional<std::uint64_t>, sql::SqlError> table_row_count(storage::ReadView view,
                                                                    const catalog::Catalog& catalog,
                                                                    std::string_view name) {
  // The stored spelling is used for the lookup because the given name may differ in case. A name
  // the catalog does not know is still asked for, and a missing tree yields an empty count.
  if (const sql::TableSchema* t = catalog::find_table(catalog, name)) return explain_row_count(view, t->name);
  return explain_row_count(view, name);
}

}  // namespace viduvurar::exec

#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"

namespace viduvurar::exec {

// Plans the SELECT again from scratch, and answers false for a statement that does not plan as a
// filtered single-table read.
bool explain_uses_covering_index(const catalog::Catalog& catalog, const sql::SelectStmt& select,
                                 std::span<const sql::Value> params) {
  std::optional<plan::SingleTablePlan> p = plan::plan_single_table_select(catalog, select);
  if (!p) return false;
  // The pointer refers into p, which must stay alive until the return.
  const auto* filtered = std::get_if<plan::FilteredPlan>(&*p);
  if (!filtered) return false;
  // Parameters are passed in because the path, and so the covering decision, is planned from their
  // actual values.
  const plan::AccessPath path =
      plan::plan_access_path(filtered->table, &filtered->filter, true, params,
                             plan::PathOptions{true, std::nullopt});
  return plan::plan_covering_index_scan(filtered->table, path, filtered->needed_columns).has_value();
}

}  // namespace viduvurar::exec
