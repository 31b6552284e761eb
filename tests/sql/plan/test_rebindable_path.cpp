// A kept access path re-bound to new leaf values against the path the
// planner chooses for those values in full: for WHERE shapes over a table
// with INTEGER, REAL, NOCASE TEXT and DATE index keys, a sequence of values
// switching type, sign and zero-ness (in three orders) must give the
// planner's path exactly whenever the kept one is handed out, and the
// conjuncts it answers must be INTEGER equalities its prefix holds. Sides
// computed from the leaves are taken; one reading a column is not. TEXT
// leaves bound the NOCASE key where the comparison takes its collation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sql/catalog/table_definition.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/plan/rebindable_path.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::plan::testing {
namespace {

using sql::Value;

std::string hex(const ByteBuffer& b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string bounds_text(const std::vector<KeyBound>& bounds) {
  std::string out;
  for (const KeyBound& b : bounds) {
    ByteBuffer k;
    sql::encode_key_value(b.value, k);
    out += fmt::format(" {}:{}", static_cast<int>(b.op), hex(k));
  }
  return out;
}

// Every field a walk of the path reads.
std::string describe(const AccessPath& path) {
  if (std::holds_alternative<FullScan>(path)) return "full";
  if (const auto* i = std::get_if<IndexScan>(&path))
    return fmt::format("index {} {} prefix {} eq {} exact {} unique {}{}", i->index_name, i->tree_name,
                       hex(i->prefix), i->equality_columns, i->exact, i->unique, bounds_text(i->bounds));
  if (const auto* r = std::get_if<PrimaryKeyRange>(&path)) return "pk range" + bounds_text(r->bounds);
  return fmt::format("other {}", path.index());
}

class Rebinding : public PlanTest {};

TEST_F(Rebinding, KeptPathsAreThePlannersPaths) {
  sql::TableSchema indexed = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, cat INTEGER, y INTEGER, r REAL, n TEXT COLLATE NOCASE, d DATE)", "t");
  indexed.indexes.push_back(catalog::index_on_columns("t_cat_id", {1, 0}, {}, false));
  indexed.indexes.push_back(catalog::index_on_columns("t_cat_y", {1, 2}, {}, false));
  indexed.indexes.push_back(catalog::index_on_columns("t_r", {3}, {}, false));
  indexed.indexes.push_back(catalog::index_on_columns("t_n", {4}, {sql::Collation::NoCase}, false));
  indexed.indexes.push_back(catalog::index_on_columns("t_d", {5}, {}, true));
  struct Shape {
    const char* where;  // $1 and $2 become leaves
    bool taken;
  };
  const Shape shapes[] = {
      {"cat = $1", true},
      {"cat = $1 AND y < 50", true},
      {"cat = $1 AND y < $2", true},
      {"y >= $2 AND cat = $1", true},
      {"cat = $1 AND y = $2", true},
      {"r = $1", true},
      {"r <= $1 AND r > $2", true},
      {"cat > $1 AND cat <= $2", true},
      {"n = $2 AND cat = $1", true},
      // TEXT leaves (BINARY) on the NOCASE key: keyed as the right operand,
      // compared row by row as the left one.
      {"n >= $1 AND n < $2", true},
      {"$2 = n", true},
      {"d = $1", true},
      {"$1 < cat AND y = 3", true},
      {"cat = $1 OR y = $2", true},
      {"id = $1", true},
      {"cat = 2 AND y BETWEEN 1 AND 9 AND r = $1", true},
      // Sides computed from the leaves (once per run, then bound as a leaf);
      // one that reads a column is not.
      {"cat = $1 + 1", true},
      {"cat = 10 / $1 AND y < $2", true},
      {"n = $2 || 'x'", true},
      {"coalesce($1, 4) * 2 = cat", true},
      {"cat = $1 + y", false},
      {"y BETWEEN $1 AND 9", false},
      {"cat = (SELECT $1)", false},
  };
  const std::vector<Value> values = {
      Value::integer(5),  Value::integer(0),  Value::integer(-3), Value::real(2.5),    Value::real(0.0),
      Value::real(-0.0),  Value::null(),      Value::text("a"),   Value::boolean(true), Value::date(19000),
      Value::integer(7),  Value::integer(0),  Value::integer(5),  Value::real(4.0),    Value::real(std::nan("")),
      Value::integer(-1), Value::integer(9),  Value::integer(0),  Value::integer(2),
  };
  for (const Shape& shape : shapes) {
    // Forwards, forwards from the zero, backwards.
    for (int order : {0, 1, 2}) {
      sql::Expr e = parse_where(shape.where);
      std::vector<sql::ex::BoundColumn*> first, second;
      sql::walk_expr(e, [&](const sql::Expr& x) {
        if (const auto* p = x.as<sql::ex::Parameter>())
          const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::BoundColumn{Value::integer(p->index)}};
      });
      sql::walk_expr(e, [&](const sql::Expr& x) {
        if (const auto* b = x.as<sql::ex::BoundColumn>())
          (b->value.as_int() == 1 ? first : second).push_back(const_cast<sql::ex::BoundColumn*>(b));
      });
      std::optional<RebindablePath> kept = RebindablePath::prepare(indexed, e);
      ASSERT_EQ(kept.has_value(), shape.taken) << shape.where;
      if (!kept) continue;
      int handed = 0;
      int expressed = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t at =
            order == 2 ? values.size() - 1 - i : (i + static_cast<std::size_t>(order)) % values.size();
        for (sql::ex::BoundColumn* leaf : first) leaf->value = values[at];
        for (sql::ex::BoundColumn* leaf : second) leaf->value = values[(at + 3) % values.size()];
        const AccessPath want = plan_access_path(indexed, &e, false, {});
        if (const AccessPath* got = kept->rebind({})) {
          ++handed;
          EXPECT_EQ(describe(*got), describe(want))
              << shape.where << " with " << sql::debug_string(values[at]) << " and "
              << sql::debug_string(values[(at + 3) % values.size()]);
          // An answered conjunct is `column = leaf` on an INTEGER key part
          // with an INTEGER leaf whose key bytes are in the path's prefix.
          for (const sql::Expr* c : kept->expressed()) {
            ++expressed;
            const auto* b = c->as<sql::ex::BinaryOp>();
            ASSERT_TRUE(b != nullptr && b->op == BinOp::Eq) << shape.where;
            const bool left_column = b->left->is<sql::ex::Column>();
            const std::optional<Value> leaf_value = constant_value(left_column ? *b->right : *b->left, {});
            ASSERT_TRUE(leaf_value.has_value()) << shape.where;
            EXPECT_EQ(leaf_value->tag(), sql::ValueTag::Integer) << shape.where;
            const auto* scan = std::get_if<IndexScan>(got);
            ASSERT_NE(scan, nullptr) << shape.where;
            ByteBuffer k;
            sql::encode_key_value(*leaf_value, k);
            EXPECT_TRUE(scan->index_name.starts_with("t_cat") &&
                        std::search(scan->prefix.begin(), scan->prefix.end(), k.begin(), k.end()) !=
                            scan->prefix.end())
                << shape.where << " with " << sql::debug_string(*leaf_value);
          }
        }
      }
      EXPECT_GT(handed, 0) << shape.where;
      const std::string where = shape.where;
      if (where == "cat = $1" || where == "cat = $1 AND y < 50") {
        EXPECT_GT(expressed, 0) << shape.where;
      }
      // Only an equality of cat with a leaf or a side computed from one.
      if (where.find("cat = $1") == std::string::npos && where.find("cat = 10 / $1") == std::string::npos &&
          where.find("= cat") == std::string::npos) {
        EXPECT_EQ(expressed, 0) << shape.where;
      }
    }
  }
}

}  // namespace
}  // namespace viduvurar::plan::testing
