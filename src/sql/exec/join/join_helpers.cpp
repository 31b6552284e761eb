/*
 * Splits ON conditions into AND terms, matches column references against layout names, and
 * assembles joined rows. The key extraction in join_layout.cpp uses the terms and resolved
 * positions, and its projections supply the picks that the row builders here follow. Those
 * builders differ in what they may consume: const rows are copied from, while rows taken by rvalue
 * give up their values only when the projection is `distinct`. Each pick's index is asserted
 * against its row before the value is read.
 */
#include "sql/exec/join/join_helpers.hpp"

#include "common/panic.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

using sql::Expr;
namespace ex = sql::ex;

// Recurses into left operands and loops along right ones, so stack depth grows with left nesting
// only. For (a AND b) AND c the recursion appends a and b, then the loop moves to c and appends it
// last.
void collect_and_terms(const Expr& e, std::vector<const Expr*>& out) {
  const Expr* cur = &e;
  for (;;) {
    const auto* b = cur->as<ex::BinaryOp>();
    if (!b || b->op != sql::BinOp::And) break;
    collect_and_terms(*b->left, out);
    cur = b->right.get();
  }
  out.push_back(cur);
}

// Takes the same walk as collect_and_terms, so the result equals the number of terms that function
// appends. `n` sums the left operands and the final 1 is the last right operand, or the whole
// expression when it is no AND.
std::size_t count_and_terms(const Expr& e) {
  std::size_t n = 0;
  const Expr* cur = &e;
  for (;;) {
    const auto* b = cur->as<ex::BinaryOp>();
    if (!b || b->op != sql::BinOp::And) break;
    n += count_and_terms(*b->left);
    cur = b->right.get();
  }
  return n + 1;
}

namespace {

// Whether a layout name is the bare name itself or ends in "." + name.
bool bare_name_matches(std::string_view entry, std::string_view name) {
  if (entry == name) return true;
  // The strict size test comes first because it keeps both subtractions from wrapping below zero.
  // Name "id" matches entry "t.id", where the byte before the tail is a dot, but not "t.uid",
  // where it is 'u'.
  return entry.size() > name.size() && entry.substr(entry.size() - name.size()) == name &&
         entry[entry.size() - name.size() - 1] == '.';
}

}  // namespace

std::optional<std::uint32_t> resolve_join_column(const Expr& e, const OutputColumns& layout) {
  if (const auto* q = e.as<ex::QualifiedColumn>()) {
    const std::size_t len = q->table.size() + 1 + q->column.size();
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const std::string& n = layout[i].name;
      // Comparing the length first puts the dot's index inside the string and rules out leftover
      // bytes, without building a joined name per call. For t.id the length is 1 + 1 + 2 = 4.
      if (n.size() == len && n.compare(0, q->table.size(), q->table) == 0 && n[q->table.size()] == '.' &&
          n.compare(q->table.size() + 1, std::string::npos, q->column) == 0)
        return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }
  if (const auto* c = e.as<ex::Column>()) {
    std::optional<std::uint32_t> found;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      if (!bare_name_matches(layout[i].name, c->name)) continue;
      // The scan must go on after a first hit, since only a second one shows that the name has no
      // single meaning.
      if (found) return std::nullopt;  // ambiguous
      found = static_cast<std::uint32_t>(i);
    }
    return found;
  }
  return std::nullopt;
}

namespace {

struct AmbiguityWalk {
  const OutputColumns& layout;

  bool column(const std::string& name) const {
    // The name is lowercased here, whereas resolve_join_column compares the reference exactly as
    // it receives it.
    const std::string lower = eval::to_ascii_lowercase(name);
    int count = 0;
    for (const sql::ColumnDef& c : layout)
      if (bare_name_matches(c.name, lower) && ++count > 1) return true;
    return false;
  }

  bool walk(const Expr& e) const {
    if (const auto* c = e.as<ex::Column>()) return column(c->name);
    // Operands and FILTER clauses; nested queries resolve their own names.
    bool found = false;
    // The callback returns nothing that could end the traversal, so `found` makes the remaining
    // children cheap to pass over once an ambiguity is known.
    sql::for_each_expr_child(e, sql::kChildOperand | sql::kChildFilter, [&](const Expr& x) {
      if (!found) found = walk(x);
    });
    return found;
  }
};

}  // namespace

bool expr_has_ambiguous_column(const Expr& e, const OutputColumns& layout) {
  return AmbiguityWalk{layout}.walk(e);
}

std::string source_qualifier(std::string_view name, const std::optional<std::string>& alias) {
  return eval::to_ascii_lowercase(alias ? std::string_view(*alias) : name);
}

// ---- Row builders ---------------------------------------------------------

Row concat_join_row(std::span<const sql::Value> left, std::span<const sql::Value> right) {
  Row out;
  out.reserve(left.size() + right.size());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

Row project_join_row(const JoinProjection& p, const Row* left, const Row* right) {
  Row out;
  out.reserve(p.entries.size());
  append_projected_values(out, p, left, right);
  return out;
}

void append_projected_values(Row& out, const JoinProjection& p, const Row* left, const Row* right) {
  for (const JoinPick& e : p.entries) {
    const Row* side = e.from_right ? right : left;
    if (!side) {
      // A default-constructed Value is NULL, which is how an outer join's missing side is filled.
      out.emplace_back();
      continue;
    }
    VIDU_ASSERT(e.index < side->size(), "join pick outside its row");
    out.push_back((*side)[e.index]);
  }
}

Row take_projected_row(const JoinProjection& p, Row&& left, Row&& right) {
  if (!p.distinct) return project_join_row(p, &left, &right);
  Row out;
  out.reserve(p.entries.size());
  for (const JoinPick& e : p.entries) {
    Row& side = e.from_right ? right : left;
    VIDU_ASSERT(e.index < side.size(), "join pick outside its row");
    out.push_back(std::move(side[e.index]));
  }
  return out;
}

Row finish_join_row(const JoinProjection& p, Row&& left, const Row* right) {
  const std::size_t width = p.entries.size();
  // The lower bound lets the right values be appended without reallocating; the upper one stops a
  // narrow result from keeping a much larger buffer. With a width of 4, left rows of capacity 4 to
  // 8 are compacted and others take the rebuild below.
  if (p.in_place && p.distinct && left.capacity() >= width && left.capacity() <= 2 * width) {
    // The prefix indices ascend strictly, so index i is never below i and a
    // value is moved down before its slot is overwritten.
    for (std::size_t i = 0; i < p.left_prefix_len; ++i) {
      const std::uint32_t from = p.entries[i].index;
      VIDU_ASSERT(from < left.size(), "join pick outside its row");
      if (from != i) left[i] = std::move(left[from]);
    }
    // Strictly ascending indices below the row's size mean the prefix is no longer than the row,
    // so this only shrinks it. Prefix picks 1 and 3 end up in slots 0 and 1, and the rest is
    // dropped.
    left.resize(p.left_prefix_len);
    // `in_place` guarantees that each pick from here on is a right one, so `from_right` needs no
    // test.
    for (std::size_t i = p.left_prefix_len; i < width; ++i) {
      if (!right) {
        left.emplace_back();
        continue;
      }
      VIDU_ASSERT(p.entries[i].index < right->size(), "join pick outside its row");
      left.push_back((*right)[p.entries[i].index]);
    }
    return std::move(left);
  }
  Row out;
  out.reserve(width);
  // Left and right picks may interleave here. Right values are always copied because that row is
  // only borrowed.
  for (const JoinPick& e : p.entries) {
    if (e.from_right) {
      if (!right) {
        out.emplace_back();
        continue;
      }
      VIDU_ASSERT(e.index < right->size(), "join pick outside its row");
      out.push_back((*right)[e.index]);
    } else {
      VIDU_ASSERT(e.index < left.size(), "join pick outside its row");
      if (p.distinct)
        out.push_back(std::move(left[e.index]));
      else
        out.push_back(left[e.index]);
    }
  }
  return out;
}

Row right_only_join_row(const JoinProjection& p, const Row& right) { return project_join_row(p, nullptr, &right); }

void append_moved_values(Row& to, Row&& from) {
  to.reserve(to.size() + from.size());
  for (sql::Value& v : from) to.push_back(std::move(v));
}

Row right_padded_row(std::size_t left_width, std::span<const sql::Value> right) {
  Row out;
  out.reserve(left_width + right.size());
  out.resize(left_width);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

void append_padded_values(Row& out, std::span<const sql::Value> values, std::size_t width) {
  VIDU_ASSERT(values.size() <= width, "joined row part wider than its width");
  out.insert(out.end(), values.begin(), values.end());
  // `out` may already hold earlier parts of the row, so the size grows by the shortfall alone: 3
  // values for a width of 4 add one NULL. The assertion above keeps the unsigned subtraction from
  // wrapping.
  out.resize(out.size() + (width - values.size()));
}

Result<void, sql::SqlError> sort_positions_by_int_key(std::span<sort::Position> positions,
                                                      std::span<const std::int64_t> keys,
                                                      const CancelToken* token) {
  // Only the positions move; `keys` stays as it is. Keys 5, -1, 5 turn positions 0, 1, 2 into 1,
  // 0, 2, the equal keys keeping their order.
  return sort::sort_positions(positions, token, [keys](sort::Position a, sort::Position b) {
    VIDU_ASSERT(a < keys.size() && b < keys.size(), "sort position out of range");
    return keys[a] <=> keys[b];
  });
}

}  // namespace viduvurar::exec
