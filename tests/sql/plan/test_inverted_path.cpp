// Inverted-index paths: which WHERE clauses a full-text or GIN index serves,
// the keys it looks up and whether its rows need the recheck.
#include <gtest/gtest.h>

#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/plan/inverted_path.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::plan::testing {
namespace {

using IK = sql::InvertedKind::Kind;

// Makes an ordinary one-column index and then turns it into an inverted one. For full text,
// setting picks the configuration the column is indexed under: 0 is simple and 1, the default, is
// english.
sql::IndexSchema inverted_index(std::string name, std::uint16_t column, IK kind, std::uint8_t setting = 1) {
  sql::IndexSchema ix = catalog::index_on_columns(std::move(name), {column}, {sql::Collation::Binary}, false);
  ix.kind.inverted = true;
  ix.kind.inv.kind = kind;
  ix.kind.inv.config_id = setting;
  return ix;
}

// Keeps the order of the keys, so comparing the result also checks that order: 'b & a' must give a
// before b.
std::vector<std::string> texts(const std::vector<ByteBuffer>& keys) {
  std::vector<std::string> out;
  for (const ByteBuffer& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

class InvertedPaths : public PlanTest {
 protected:
  // t(id, body TEXT, tv TSVECTOR, doc JSONB, x INTEGER)
  sql::TableSchema docs(std::vector<sql::IndexSchema> indexes) {
    // The table is created on the first call and kept, because a test may call docs once per case.
    // Indexes go into a copy, so those of one case do not reach the next.
    if (!base_)
      base_ = table("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT, tv TSVECTOR, doc JSONB, x INTEGER)", "t");
    sql::TableSchema t = *base_;
    for (auto& ix : indexes) t.indexes.push_back(std::move(ix));
    return catalog::rebuild_table_schema(std::move(t));
  }
  // Gives nullopt for whichever other path the planner chooses, so an empty result means that no
  // inverted scan was picked, not that planning failed.
  std::optional<InvertedScan> plan(const sql::TableSchema& t, std::string_view where, bool allow = true) {
    const sql::Expr e = parse_where(where);
    AccessPath p = plan_access_path(t, &e, allow, {});
    if (auto* s = std::get_if<InvertedScan>(&p)) return std::move(*s);
    return std::nullopt;
  }
  std::optional<sql::TableSchema> base_;
};

// Keys are lexemes that must be present in a matching row. 'a | b' has none and gets no path, and
// 'a <-> a' gives a once. A recheck is due where the keys say less than the query: a negation, a
// prefix, a weight or a distance. A plain AND of words needs none.
TEST_F(InvertedPaths, FullTextQueriesGiveTheLexemesEveryMatchHolds) {
  const sql::TableSchema t = docs({inverted_index("fb", 1, IK::Fts, 1), inverted_index("ft", 2, IK::Fts, 0)});
  struct Case {
    const char* where;
    std::optional<std::vector<std::string>> keys;
    bool recheck;
  } cases[] = {
      {"tv @@ to_tsquery('simple', 'b & a')", std::vector<std::string>{"a", "b"}, false},
      {"tv @@ to_tsquery('simple', 'a | b')", std::nullopt, true},
      {"tv @@ to_tsquery('simple', 'a & !b')", std::vector<std::string>{"a"}, true},
      {"tv @@ to_tsquery('simple', 'a & b:*')", std::vector<std::string>{"a"}, true},
      {"tv @@ to_tsquery('simple', 'a:*')", std::nullopt, true},
      {"tv @@ to_tsquery('simple', 'a:A & b')", std::vector<std::string>{"a", "b"}, true},
      {"tv @@ to_tsquery('simple', 'a <-> b')", std::vector<std::string>{"a", "b"}, true},
      {"tv @@ to_tsquery('simple', 'a <-> a')", std::vector<std::string>{"a"}, true},
      {"tv @@ to_tsquery('simple', '!a')", std::nullopt, true},
      {"body @@ to_tsquery('english', 'cats & dogs')", std::vector<std::string>{"cat", "dog"}, false},
      {"t.body @@ to_tsquery('english', 'cats')", std::vector<std::string>{"cat"}, false},
      {"x = 1 AND tv @@ to_tsquery('simple', 'a')", std::nullopt, true},
      {"tv @@ to_tsquery('simple', 'a') AND x = 1", std::nullopt, true},
      {"tv @@ 'a'", std::nullopt, true},
      {"to_tsvector('simple', body) @@ to_tsquery('simple', 'a')", std::nullopt, true},
      {"x @@ to_tsquery('simple', 'a')", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::optional<InvertedScan> p = plan(t, c.where);
    // Fatal on a mismatch, because c.keys is dereferenced below once a path exists. Cases without
    // keys leave the loop before their recheck flag is read.
    ASSERT_EQ(p.has_value(), c.keys.has_value()) << c.where;
    if (!p) continue;
    EXPECT_EQ(texts(p->lookup_keys), *c.keys) << c.where;
    EXPECT_EQ(p->needs_recheck, c.recheck) << c.where;
    EXPECT_EQ(p->kind, IK::Fts);
    EXPECT_EQ(p->tree_name, p->column == 1 ? "__idx_t_fb" : "__idx_t_ft");
  }
  // Callers that cannot run an inverted scan never get one.
  EXPECT_FALSE(plan(t, "tv @@ to_tsquery('simple', 'a')", false).has_value());
  EXPECT_TRUE(plan(t, "tv @@ to_tsquery('simple', 'a')", true).has_value());
}

// The search stops at the first inverted index on the column even if a later one would fit: with a
// full-text index ahead of the GIN index on doc, @> is not served, while the GIN index alone
// serves it.
TEST_F(InvertedPaths, TheFirstInvertedIndexOfTheColumnDecides) {
  struct Case {
    std::vector<sql::IndexSchema> indexes;
    const char* where;
    bool served;
  };
  // The index is limited to rows with x > 0, which the query does not ask for, so a scan of it
  // could miss matches.
  sql::IndexSchema partial = inverted_index("pg", 3, IK::Gin, 0);
  partial.predicate_sql = "x > 0";
  partial.predicate = catalog::parse_stored_expr("x > 0").value();
  Case cases[] = {
      // A simple index on a TEXT column: @@ reads the column under english.
      {{inverted_index("fs", 1, IK::Fts, 0)}, "body @@ to_tsquery('simple', 'a')", false},
      {{inverted_index("fe", 1, IK::Fts, 1)}, "body @@ to_tsquery('simple', 'a')", true},
      {{inverted_index("ft", 3, IK::Fts, 0), inverted_index("g", 3, IK::Gin, 0)},
       R"(doc @> CAST('{"k": 1}' AS JSONB))", false},
      {{inverted_index("g", 3, IK::Gin, 0)}, R"(doc @> CAST('{"k": 1}' AS JSONB))", true},
      {{inverted_index("g", 3, IK::Gin, 0)}, R"(doc @@ to_tsquery('simple', 'a'))", false},
      {{inverted_index("ft", 2, IK::Fts, 0)}, R"(tv @> CAST('{"k": 1}' AS JSONB))", false},
      {{std::move(partial)}, R"(doc @> CAST('{"k": 1}' AS JSONB))", false},
      {{inverted_index("g", 3, IK::Gin, 0)}, R"(doc @> CAST('{}' AS JSONB))", false},
  };
  // Not const, because the indexes of each case are moved into its schema.
  for (Case& c : cases) {
    const sql::TableSchema t = docs(std::move(c.indexes));
    EXPECT_EQ(plan(t, c.where).has_value(), c.served) << c.where;
  }
}

TEST_F(InvertedPaths, GinPathsAlwaysRecheck) {
  sql::IndexSchema path_ops = inverted_index("gp", 3, IK::Gin, 0);
  path_ops.kind.inv.gin = sql::GinOpClass::JsonbPathOps;
  for (const sql::IndexSchema& ix : {inverted_index("g", 3, IK::Gin, 0), path_ops}) {
    const bool jsonb_ops = ix.kind.inv.gin == sql::GinOpClass::JsonbOps;
    const sql::TableSchema t = docs({ix});
    const std::optional<InvertedScan> p = plan(t, R"(doc @> CAST('{"k": 1, "m": {"n": "x"}}' AS JSONB))");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->needs_recheck);
    EXPECT_EQ(p->kind, IK::Gin);
    // The setting of a GIN path carries the operator class, 0 for jsonb_ops and 1 for
    // jsonb_path_ops, and not the config_id of the index, which is 0 for both.
    EXPECT_EQ(p->setting, jsonb_ops ? 0 : 1);
    // jsonb_ops leaves the member-name keys (0x01 ...) out of the lookup.
    for (const ByteBuffer& k : p->lookup_keys) {
      if (jsonb_ops) {
        EXPECT_NE(k.at(0), 0x01);
      }
    }
    // One key for each scalar in the document, 1 and "x", under either operator class.
    EXPECT_EQ(p->lookup_keys.size(), 2u);
  }
  // A query of member names only leaves jsonb_ops nothing to look up.
  auto names = inverted_lookup_keys(sql::Value::json(R"({"k": {}})"), IK::Gin, 0);
  // An empty list is a different answer from nullopt: the keys were worked out and there are none.
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  // Asked directly, since the planner gives no inverted path for '{}' and the flag could not be
  // seen through plan.
  EXPECT_TRUE(inverted_needs_recheck(IK::Gin, sql::Value::json("{}")));
}

}  // namespace
}  // namespace viduvurar::plan::testing
