// Binding the FROM items of a correlated apply: bound sources, derived
// result column names, and the reference names of a query step.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/select/apply_sources.hpp"

namespace viduvurar::exec::test {
namespace {

// Yields an empty query when the text does not parse or holds another kind of statement, so
// callers never dereference a null pointer.
sql::SelectQuery parse_query(std::string_view text) {
  auto r = sql::parse_single_statement(text, false);
  EXPECT_TRUE(r.ok()) << text;
  const auto* q = r.ok() ? r->as<sql::SelectQuery>() : nullptr;
  return q ? *q : sql::SelectQuery{};
}

// Each case pairs the names a run reports with the names a derived table exposes. A star covers
// several result columns, so select items and result names do not line up by index: in the second
// case t.a is the second item but the third column. A UNION takes its names from its first block,
// and an expression without an alias keeps its reported name.
TEST(ApplySources, DerivedColumnNames) {
  struct Case {
    const char* sql;
    std::vector<std::string> result;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"SELECT t.a, t.b AS bb, * FROM t", {"t.a", "bb", "x", "y"}, {"a", "bb", "x", "y"}},
      {"SELECT *, t.a FROM t", {"x", "y", "t.a"}, {"x", "y", "a"}},
      {"SELECT t.a FROM t UNION SELECT u.b FROM u", {"t.a"}, {"a"}},
      {"SELECT 1 + 1, t.c FROM t", {"1 + 1", "t.c"}, {"1 + 1", "c"}},
  };
  for (const Case& c : cases) {
    const sql::SelectQuery q = parse_query(c.sql);
    EXPECT_EQ(name_derived_columns(q.body, c.result), c.expected) << c.sql;
  }
}

TEST(ApplySources, BindingFromNamedResultsOpenersAndDerivedTables) {
  catalog::Catalog catalog;
  SharedNameMap named;
  // The key is lower case while the lookup below asks for "LATE", so the match has to ignore case.
  // The collations run parallel to the column names, which makes "name" the NoCase one.
  named["late"] = std::make_shared<const IntermediateResult>(
      IntermediateResult{{"id", "name"}, {row({Value::integer(1), Value::text("x")})}, {sql::Collation::Binary,
                                                                                         sql::Collation::NoCase}});
  int opened = 0;
  // Compares the name exactly, so binding must hand over the spelling of the query, not a
  // lower-cased one. The counter shows whether a bind got this far.
  const ApplySourceOpener opener = [&](std::string_view name) -> Result<LoadedSource, sql::SqlError> {
    ++opened;
    if (name != "Stored") return Err{sql::SqlError::table_not_found(std::string(name))};
    return LoadedSource{table_of("stored", {{"id"}}), {row({Value::integer(5)})}};
  };
  // Ignores the query it is given; the derived table's column v comes from this result.
  const ApplyQueryRunner runner = [](const sql::SelectQuery&) -> Result<QueryResult, sql::SqlError> {
    QueryResult r;
    r.names = {"v"};
    r.rows = {row({Value::integer(7)})};
    return r;
  };

  auto a = bind_apply_source(catalog, named, nullptr, "LATE", std::string("L"), runner, opener, nullptr);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->qualifier, "l");
  EXPECT_EQ(a->name, "late");
  EXPECT_EQ(a->table.columns.at(1).collation, sql::Collation::NoCase);
  EXPECT_EQ(render_rows(a->rows, {0}), "(1)");
  EXPECT_EQ(opened, 0) << "a named result hides a table of that name";

  auto b = bind_apply_source(catalog, named, nullptr, "Stored", std::nullopt, runner, opener, nullptr);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->qualifier, "stored");
  EXPECT_EQ(opened, 1);

  auto missing = bind_apply_source(catalog, named, nullptr, "Nope", std::nullopt, runner, opener, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "table 'Nope' not found");

  sql::DerivedTable derived{sql::Box<sql::SelectQuery>(parse_query("SELECT 7 AS v")), false, "D"};
  auto d = bind_apply_source(catalog, named, &derived, "D", std::nullopt, runner, opener, nullptr);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->qualifier, "d");
  EXPECT_EQ(d->table.columns.at(0).name, "v");

  // The three binds are moved from here and must not be read afterwards. Columns follow source
  // order, 2 + 1 + 1 = 4, so stored.id lands at index 2, after l.id and l.name.
  const std::vector<BoundSource> sources{std::move(*a), std::move(*b), std::move(*d)};
  const OutputColumns layout = combined_source_layout(sources);
  ASSERT_EQ(layout.size(), 4u);
  EXPECT_EQ(layout[0].name, "l.id");
  EXPECT_EQ(layout[2].name, "stored.id");
  EXPECT_EQ(layout[3].name, "d.v");

  // The same named result bound without a token above, so the interruption can come only from the
  // tripped token.
  CancelToken token;
  token.cancel();
  auto cancelled = bind_apply_source(catalog, named, nullptr, "late", std::nullopt, runner, opener, &token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec::test
