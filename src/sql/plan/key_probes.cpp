/*
 * Turns equalities on leading key columns followed by a constant IN list into a sorted,
 * duplicate-free list of encoded key prefixes. The two public functions describe a primary key or
 * an index as a KeyShape, and probes_for walks the shape's columns from the first one: an equality
 * extends the fixed prefix, and the first column without one must have a usable list, which ends
 * the walk. The lambdas in a shape capture the caller's locals by reference, so a shape must not
 * outlive the call that built it. The index variant then attaches an IndexScan naming the tree to
 * read.
 */
#include "sql/plan/key_probes.hpp"

#include <algorithm>
#include <functional>

#include "sql/catalog/index_tree_name.hpp"
#include "sql/encoding/key.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/key_bound.hpp"

namespace viduvurar::plan {

namespace {

using Convert = std::function<std::optional<Value>(const Value&)>;

// The converted non-NULL members of `conjunct` when it is a usable IN list
// on `column`; nothing otherwise.
std::optional<std::vector<Value>> in_list_values(const sql::Expr& conjunct, const sql::TableSchema& table,
                                                 std::uint16_t column, const Convert& convert,
                                                 std::span<const Value> params) {
  const auto* in = conjunct.as<sql::ex::InList>();
  if (!in || in->negated) return std::nullopt;
  const auto col = column_reference(*in->expr, table);
  if (!col || *col != column) return std::nullopt;
  std::vector<Value> out;
  out.reserve(in->list.size());
  for (const sql::Expr& item : in->list) {
    auto v = compared_value(item, false, table.columns[column].collation, params);
    // One member without a constant value gives up the whole list, since probes for the others
    // alone would miss the rows it matches.
    if (!v) return std::nullopt;
    // A list holding only NULLs ends as an engaged but empty vector, which later gives probes with
    // no keys rather than no probes.
    if (v->is_null()) continue;
    auto converted = convert(*v);
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

// The first usable IN list on `column` among the conjuncts.
std::optional<std::vector<Value>> first_in_list(const Conjuncts& conjuncts, const sql::TableSchema& table,
                                                std::uint16_t column, const Convert& convert,
                                                std::span<const Value> params) {
  for (const sql::Expr* c : conjuncts)
    if (auto values = in_list_values(*c, table, column, convert, params)) return values;
  return std::nullopt;
}

// The key columns' equalities, then an IN list: `key_column(i)` gives the
// i-th key column, or none past the last usable one; `convert(i, v)` the
// converted value of v for it, or none.
struct KeyShape {
  std::size_t columns = 0;
  std::function<std::optional<std::uint16_t>(std::size_t)> key_column;
  std::function<std::optional<Value>(std::size_t, const Value&)> convert;
};

std::optional<KeyProbes> probes_for(const sql::TableSchema& table, const Conjuncts& conjuncts,
                                    const Candidates& candidates, const KeyShape& shape,
                                    std::span<const Value> params) {
  KeyProbes probes;
  for (std::size_t i = 0; i < shape.columns; ++i) {
    const std::optional<std::uint16_t> col = shape.key_column(i);
    if (!col) return std::nullopt;
    // An equality fixes this column when one converts; an equality that
    // does not convert leaves the probes to the general planning.
    bool fixed = false;
    bool failed = false;
    // The first equality that converts fixes the column. With a = 1 AND a = 2 the prefix takes 1,
    // and the other comparison is left to the WHERE.
    for (const auto& c : candidates) {
      if (!c || c->op != BinOp::Eq || c->column != *col) continue;
      if (auto v = shape.convert(i, c->value)) {
        probes.equality_values.push_back(std::move(*v));
        fixed = true;
        break;
      }
      // No return yet, because a later equality on the same column may still convert.
      failed = true;
    }
    if (fixed) continue;
    if (failed) return std::nullopt;
    auto values = first_in_list(
        conjuncts, table, *col, [&](const Value& v) { return shape.convert(i, v); }, params);
    if (!values) return std::nullopt;
    // For a = 5 AND b IN (3, 1, 3) the prefix encodes 5, and each member's encoding is appended to
    // a copy of it, giving three keys of which two remain below.
    ByteBuffer prefix;
    for (const Value& v : probes.equality_values) sql::encode_key_value(v, prefix);
    std::vector<std::pair<ByteBuffer, Value>> keyed;
    keyed.reserve(values->size());
    for (Value& v : *values) {
      ByteBuffer key = prefix;
      sql::encode_key_value(v, key);
      keyed.emplace_back(std::move(key), std::move(v));
    }
    // Sorting puts equal keys side by side, which std::unique needs; a repeated key would read the
    // same rows twice.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    // Both vectors grow together, so keys[i] is always the probe of list_values[i].
    for (auto& [key, v] : keyed) {
      probes.keys.push_back(std::move(key));
      probes.list_values.push_back(std::move(v));
    }
    probes.column = *col;
    // True when the list sits on the last key column: with three columns, a list at i = 2
    // completes the key, one at i = 1 leaves a prefix.
    probes.whole_key = i + 1 == shape.columns;
    return probes;
  }
  // Equalities fixed every column, so there is no list to probe.
  return std::nullopt;
}

}  // namespace

std::optional<KeyProbes> primary_key_probes(const sql::TableSchema& table, const Conjuncts& conjuncts,
                                            const Candidates& candidates, std::span<const Value> params) {
  if (table.primary_key.empty()) return std::nullopt;
  KeyShape shape;
  shape.columns = table.primary_key.size();
  shape.key_column = [&](std::size_t i) { return std::optional<std::uint16_t>(table.primary_key[i]); };
  shape.convert = [&](std::size_t i, const Value& v) -> std::optional<Value> {
    auto b = coerce_key_bound(table.columns[table.primary_key[i]].data_type, BinOp::Eq, v);
    if (!b) return std::nullopt;
    return std::move(b->value);
  };
  return probes_for(table, conjuncts, candidates, shape, params);
}

std::optional<KeyProbes> index_key_probes(const sql::TableSchema& table, const sql::IndexSchema& index,
                                          const Conjuncts& conjuncts, const Candidates& candidates,
                                          std::span<const Value> params) {
  // The lambdas below dereference each part's column untested and rely on this check to exclude
  // expression parts.
  if (index.kind.inverted || !is_pure_column_index(index) || index.key_parts.empty()) return std::nullopt;
  KeyShape shape;
  shape.columns = index.key_parts.size();
  shape.key_column = [&](std::size_t i) -> std::optional<std::uint16_t> {
    const std::uint16_t col = *index.key_parts[i].column;
    // A part under another collation ends the walk without probes, even when the parts before it
    // are fixed.
    if (index.key_parts[i].collation != table.columns[col].collation) return std::nullopt;
    return col;
  };
  shape.convert = [&](std::size_t i, const Value& v) -> std::optional<Value> {
    const std::uint16_t col = *index.key_parts[i].column;
    auto b = index_key_bound(table.columns[col], index.key_parts[i].collation, BinOp::Eq, v);
    if (!b) return std::nullopt;
    return std::move(b->value);
  };
  auto probes = probes_for(table, conjuncts, candidates, shape, params);
  if (!probes) return std::nullopt;
  IndexScan ix;
  ix.index_name = index.name;
  ix.tree_name = catalog::index_tree_name(table.name, index.name);
  ix.key_columns = plain_column_positions(index.key_parts);
  // The list's column counts as an equality, so a = 1 AND b IN (2, 3) ranks as 2 when compared
  // with plain index paths.
  ix.equality_columns = probes->equality_values.size() + 1;
  ix.unique = index.unique;
  probes->index = std::move(ix);
  // probes_for measured this against the index's own columns; it is cleared so that a list on the
  // last one still yields prefixes.
  probes->whole_key = false;
  return probes;
}

}  // namespace viduvurar::plan
