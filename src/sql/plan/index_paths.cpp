/*
 * Matches the conjuncts of a WHERE against secondary index definitions and turns what fits into an
 * IndexScan. For a plain-column index, build_index_path walks the key parts in order, collecting
 * equalities into an encoded prefix and then range bounds on the next part, with constants
 * converted by index_key_bound. For an expression index, one equality whose other side matches the
 * key expression gives the prefix. The ordering tests read a finished path back against its index.
 */
#include "sql/plan/index_paths.hpp"

#include <algorithm>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/collation.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/key_bound.hpp"
#include "sql/tree/debug_render.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::plan {

namespace {

using namespace sql::ex;

bool names_equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unqualified column reference's name, or null.
const std::string* plain_column_name(const sql::Expr& e) {
  const auto* c = e.as<Column>();
  return c ? &c->name : nullptr;
}

// A column whose key encoding under BINARY orders and equates as its
// values compare: the range check on its key parts is the WHERE's own
// comparison.
bool key_order_is_value_order(const sql::ColumnDef& column) {
  if (column.collation != sql::Collation::Binary) return false;
  switch (column.data_type.tag) {
    case sql::ValueTag::Integer:
    case sql::ValueTag::Real:
    case sql::ValueTag::Text:
    case sql::ValueTag::Blob:
    case sql::ValueTag::Boolean: return true;
    default: return false;
  }
}

// A column whose equality prefix matches the keys of its value alone: a
// TEXT or BLOB key's bytes are also the start of the keys of the longer
// values that continue with a zero byte, so their prefix walk meets those
// too (the WHERE then rejects them).
bool prefix_match_is_equality(const sql::ColumnDef& column) {
  switch (column.data_type.tag) {
    case sql::ValueTag::Integer:
    case sql::ValueTag::Real:
    case sql::ValueTag::Boolean: return true;
    default: return false;
  }
}

}  // namespace

std::optional<KeyBound> index_key_bound(const sql::ColumnDef& column, sql::Collation key_collation, BinOp op,
                                        const Value& value) {
  std::optional<KeyBound> b;
  // coerce_key_bound refuses intervals, so an interval constant on a key part stored by interval
  // length bypasses it and reaches the collation step below unchanged.
  if (key_collation == sql::Collation::IntervalLength && value.tag() == sql::ValueTag::Interval)
    b = KeyBound{op, value};
  else
    b = coerce_key_bound(column.data_type, op, value);
  if (!b) return std::nullopt;
  b->value = sql::collate_key_value(std::move(b->value), key_collation);
  return b;
}

// Decides whether the WHERE guarantees the index predicate, since a partial index lacks the rows
// that fail it. Either the whole WHERE or one conjunct is the predicate itself, or the predicate
// is `col IS NOT NULL` and some conjunct cannot hold for a NULL in that column. For `b IS NOT
// NULL`, the conjunct `b > 5` is enough, because a comparison with NULL is not true; `a = 1` is
// not.
bool partial_index_applies(const sql::IndexSchema& index, const sql::Expr& where,
                           const std::vector<const sql::Expr*>& conjuncts) {
  if (!index.predicate) return true;
  const sql::Expr& pred = *index.predicate;
  if (exprs_identical(pred, where)) return true;
  for (const sql::Expr* c : conjuncts)
    if (exprs_identical(pred, *c)) return true;
  const auto* nn = pred.as<IsNotNull>();
  if (!nn) return false;
  const std::string* name = plain_column_name(*nn->expr);
  if (!name) return false;
  auto names_it = [&](const sql::Expr& e) {
    const std::string* n = plain_column_name(e);
    return n && names_equal_ci(*n, *name);
  };
  for (const sql::Expr* c : conjuncts) {
    if (const auto* x = c->as<IsNotNull>(); x && names_it(*x->expr)) return true;
    if (const auto* b = c->as<BinaryOp>(); b && eval::is_comparison(b->op) && (names_it(*b->left) || names_it(*b->right)))
      return true;
  }
  return false;
}

// Expression parts are dropped, so position i here corresponds to key part i only when
// is_pure_column_index holds; build_index_path checks that before pairing the two.
std::vector<std::uint16_t> plain_column_positions(const std::vector<sql::IndexKeyPart>& parts) {
  std::vector<std::uint16_t> out;
  for (const sql::IndexKeyPart& p : parts)
    if (p.column) out.push_back(*p.column);
  return out;
}

bool is_pure_column_index(const sql::IndexSchema& index) {
  for (const sql::IndexKeyPart& p : index.key_parts)
    if (!p.column) return false;
  return true;
}

// Consumes candidates along the key: equalities while they last, then the comparisons on the first
// part without one. With index (a, b, c) and `a = 1 AND b > 5 AND b < 9 AND c = 2`, a goes into
// the prefix, both b comparisons become bounds, and the walk stops before c. Three of four
// candidates are used, so the path is not exact and the WHERE still has to be checked. Nothing is
// returned when no key part is bound.
std::optional<IndexScan> build_index_path(const sql::TableSchema& table, const sql::IndexSchema& index,
                                          const std::vector<std::optional<KeyCandidate>>& candidates,
                                          std::vector<std::size_t>* sources) {
  if (!is_pure_column_index(index)) return std::nullopt;
  IndexScan path;
  path.key_columns = plain_column_positions(index.key_parts);
  if (path.key_columns.empty() || candidates.empty()) return std::nullopt;
  std::vector<bool> used(candidates.size(), false);
  std::size_t used_count = 0;
  bool exact_columns = true;  // every column the path bounds compares by its key bytes
  std::vector<Value> equalities;
  std::vector<std::size_t> bound_sources;
  // The list can hold entries even when nothing is returned further down, so it means something
  // only alongside a path.
  if (sources) sources->clear();
  for (std::size_t i = 0; i < path.key_columns.size(); ++i) {
    const std::uint16_t col = path.key_columns[i];
    const sql::ColumnDef& column = table.columns[col];
    const sql::Collation key_collation = index.key_parts[i].collation;
    // This part's keys are stored under one collation while the column compares under another, so
    // neither this part nor those after it can bound the walk.
    if (key_collation != column.collation) break;
    const bool exact_column = key_order_is_value_order(column);
    bool bound = false;
    for (std::size_t c = 0; c < candidates.size() && !bound; ++c) {
      // The first usable equality on the column wins. In `a = 1 AND a = 2` the second stays
      // unused, which keeps the path from being exact.
      if (used[c] || !candidates[c] || candidates[c]->column != col || candidates[c]->op != BinOp::Eq) continue;
      auto b = index_key_bound(column, key_collation, BinOp::Eq, candidates[c]->value);
      if (!b) continue;
      equalities.push_back(std::move(b->value));
      if (sources) sources->push_back(c);
      used[c] = true;
      ++used_count;
      // One inexact column makes the whole path inexact: a TEXT equality serves as a prefix but
      // still leaves the WHERE to be checked.
      exact_columns = exact_columns && exact_column && prefix_match_is_equality(column);
      bound = true;
    }
    if (bound) continue;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (used[c] || !candidates[c] || candidates[c]->column != col || !is_range_op(candidates[c]->op)) continue;
      auto b = index_key_bound(column, key_collation, candidates[c]->op, candidates[c]->value);
      // Unlike an equality that does not convert, which is passed over, a comparison that does not
      // convert gives up the path, even with equalities already collected.
      if (!b) return std::nullopt;
      path.bounds.push_back(std::move(*b));
      if (sources) bound_sources.push_back(c);
      used[c] = true;
      ++used_count;
      exact_columns = exact_columns && exact_column;
    }
    // Entries are sorted by a later part only among equal values of this one, so without an
    // equality here the later parts cannot narrow the range.
    break;
  }
  if (equalities.empty() && path.bounds.empty()) return std::nullopt;
  if (sources) sources->insert(sources->end(), bound_sources.begin(), bound_sources.end());
  // An empty candidate is never marked used, so a conjunct that offers no key bound also makes
  // this false.
  path.exact = exact_columns && used_count == candidates.size();
  for (const Value& v : equalities) sql::encode_key_value(v, path.prefix);
  path.equality_columns = equalities.size();
  path.index_name = index.name;
  path.tree_name = catalog::index_tree_name(table.name, index.name);
  path.unique = index.unique;
  return path;
}

// COLLATE is looked through because it leaves the type as it is. A cast answers only for INTEGER,
// REAL and TEXT, a function only for the listed names; a bare column or an arithmetic expression
// gives nothing, which rules the index out of expression_index_path.
std::optional<sql::DataType> index_expr_type(const sql::Expr& e) {
  if (const auto* c = e.as<Collate>()) return index_expr_type(*c->expr);
  if (const auto* c = e.as<Cast>()) {
    const auto t = c->data_type.tag;
    if (t == sql::ValueTag::Integer || t == sql::ValueTag::Real || t == sql::ValueTag::Text) return c->data_type;
    return std::nullopt;
  }
  if (const auto* f = e.as<Function>()) {
    static constexpr std::string_view kText[] = {"HEX",     "TRIM",   "LOWER",  "UPPER",   "LTRIM",    "RTRIM",
                                                 "SUBSTR",  "CONCAT", "TYPEOF", "REPLACE", "SUBSTRING"};
    for (std::string_view n : kText)
      if (names_equal_ci(f->name, n)) return sql::DataType::of(sql::ValueTag::Text);
  }
  return std::nullopt;
}

bool exprs_identical(const sql::Expr& a, const sql::Expr& b) {
  // The structural debug text spells every node kind, operator, literal
  // (type and content) and identifier exactly.
  return sql::debug_string(a) == sql::debug_string(b);
}

sql::ExprKey expr_match_key(const sql::Expr& e) {
  sql::ExprKey k;
  if (const auto* c = e.as<Column>()) {
    k.kind = sql::ExprKey::Kind::Column;
    k.text = lower(c->name);
  } else if (const auto* q = e.as<QualifiedColumn>()) {
    k.kind = sql::ExprKey::Kind::Column;
    k.text = lower(q->column);
  } else if (e.is<Literal>()) {
    k.kind = sql::ExprKey::Kind::Literal;
    k.text = sql::debug_string(e);
  } else if (const auto* b = e.as<BinaryOp>()) {
    k.kind = sql::ExprKey::Kind::BinaryOp;
    k.op = b->op;
    k.operands.push_back(expr_match_key(*b->left));
    k.operands.push_back(expr_match_key(*b->right));
    // Sorting the two operands makes `b + a` and `a + b` the same key. Nothing is regrouped, so
    // `(a + b) + c` and `a + (b + c)` stay different.
    if (b->op == BinOp::Add || b->op == BinOp::Mul || b->op == BinOp::And || b->op == BinOp::Or) {
      if (sql::debug_string(k.operands[1]) < sql::debug_string(k.operands[0]))
        std::swap(k.operands[0], k.operands[1]);
    }
  } else if (const auto* u = e.as<UnaryOp>()) {
    k.kind = sql::ExprKey::Kind::UnaryOp;
    k.unary = u->op;
    k.operands.push_back(expr_match_key(*u->expr));
  } else if (const auto* f = e.as<Function>()) {
    k.kind = sql::ExprKey::Kind::Function;
    k.text = lower(f->name);
    for (const sql::Expr& a : f->args) k.operands.push_back(expr_match_key(a));
  } else if (const auto* c = e.as<Cast>()) {
    k.kind = sql::ExprKey::Kind::Cast;
    k.data_type = c->data_type;
    k.operands.push_back(expr_match_key(*c->expr));
  } else if (const auto* c = e.as<Collate>()) {
    k.kind = sql::ExprKey::Kind::Collate;
    k.collation = c->collation;
    k.operands.push_back(expr_match_key(*c->expr));
  } else {
    // Kinds without a case above compare by their exact debug text, so a difference in letter case
    // or a qualifier inside them prevents a match.
    k.kind = sql::ExprKey::Kind::Other;
    k.text = sql::debug_string(e);
  }
  return k;
}

bool match_keys_equal(const sql::ExprKey& a, const sql::ExprKey& b) {
  if (a.kind != b.kind || a.text != b.text || a.operands.size() != b.operands.size()) return false;
  using K = sql::ExprKey::Kind;
  if (a.kind == K::BinaryOp && a.op != b.op) return false;
  if (a.kind == K::UnaryOp && a.unary != b.unary) return false;
  if (a.kind == K::Cast && !(a.data_type == b.data_type)) return false;
  if (a.kind == K::Collate && a.collation != b.collation) return false;
  for (std::size_t i = 0; i < a.operands.size(); ++i)
    if (!match_keys_equal(a.operands[i], b.operands[i])) return false;
  return true;
}

bool expr_contains_parameter(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (x.is<Parameter>()) found = true;
  });
  return found;
}

// Looks for a conjunct `expr = constant`, in either order, whose expression is the index's first
// key part, and encodes the constant as a one-column prefix. For an index on `lower(name)` with no
// collation on either side, `LOWER(name) = 'bob'` matches through the normalised key and seeks the
// encoded 'bob'. Conjuncts that do not match are passed over; a matching one whose constant has no
// value or no bound ends the search with nothing.
std::optional<IndexScan> expression_index_path(const sql::TableSchema& table, const sql::IndexSchema& index,
                                               const std::vector<const sql::Expr*>& conjuncts,
                                               std::span<const Value> params) {
  if (index.key_parts.empty() || !index.key_parts[0].expr) return std::nullopt;
  const sql::Expr& key = *index.key_parts[0].expr;
  if (expr_contains_parameter(key)) return std::nullopt;
  const auto type = index_expr_type(key);
  if (!type) return std::nullopt;
  // Numeric keys and keys carrying a collation need an identical tree; the looser normalised match
  // is left for the remaining TEXT expressions.
  const bool exact = type->tag == sql::ValueTag::Integer || type->tag == sql::ValueTag::Real ||
                     eval::expr_collation(key).has_value();
  const sql::ExprKey key_match = expr_match_key(key);
  auto is_const = [](const sql::Expr& x) { return x.is<Literal>() || x.is<Parameter>(); };
  for (const sql::Expr* c : conjuncts) {
    const auto* b = c->as<BinaryOp>();
    if (!b || b->op != BinOp::Eq) continue;
    const sql::Expr* constant;
    const sql::Expr* side;
    if (is_const(*b->left)) {
      constant = &*b->left;
      side = &*b->right;
    } else if (is_const(*b->right)) {
      constant = &*b->right;
      side = &*b->left;
    } else {
      continue;
    }
    const bool matches = (exact || eval::expr_collation(*side).has_value())
                             ? exprs_identical(*side, key)
                             : match_keys_equal(expr_match_key(*side), key_match);
    if (!matches) continue;
    auto v = constant_value(*constant, params);
    if (!v) return std::nullopt;
    auto bound = coerce_key_bound(*type, BinOp::Eq, *v);
    if (!bound) return std::nullopt;
    if (bound->value.tag() == sql::ValueTag::Text) {
      // The prefix holds the text's plain encoding, but an equality under another collation could
      // accept values stored under different bytes, so such a conjunct is passed over.
      const auto coll = eval::comparison_collation(*b->left, *b->right, eval::empty_column_scope());
      if (coll && *coll != sql::Collation::Binary) continue;
    }
    IndexScan path;
    sql::encode_key_value(bound->value, path.prefix);
    path.equality_columns = 1;
    path.index_name = index.name;
    path.tree_name = catalog::index_tree_name(table.name, index.name);
    path.unique = index.unique;
    return path;
  }
  return std::nullopt;
}

bool index_path_orders_column(const sql::TableSchema& table, const IndexScan& path, std::uint16_t column) {
  const sql::IndexSchema* index = catalog::find_index(table, path.index_name);
  if (!index || index->kind.inverted || !is_pure_column_index(*index)) return false;
  // With the whole key fixed by equalities there is no next part to order by. For index (a, b) and
  // `a = 1`, equality_columns is 1 and key_parts[1], b, is the part tested.
  if (path.equality_columns >= index->key_parts.size()) return false;
  const sql::IndexKeyPart& part = index->key_parts[path.equality_columns];
  return *part.column == column && table.columns[column].collation == sql::Collation::Binary &&
         part.collation == sql::Collation::Binary;
}

bool index_path_on_pk_column(const sql::TableSchema& table, const IndexScan& path) {
  return table.primary_key.size() == 1 && index_path_orders_column(table, path, table.primary_key[0]);
}

}  // namespace viduvurar::plan
