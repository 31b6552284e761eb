// View sources: view lookup by name, the inlining of filtering views, view
// execution with column aliases and the per-thread nesting limit, and the
// resolution of named results and system tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/catalog/schema_lookup.hpp"
#include "sql/catalog/test_system_fixture.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;

// Puts view definitions straight into the catalog map, without running a CREATE VIEW statement,
// and keeps parsed blocks alive for the tests.
class ViewTest : public catalog::system_testing::SystemTableTest {
 protected:
  // The body is stored as unparsed text, which lets tests register bodies that do not parse or are
  // not a SELECT. A second call with the same name replaces the first definition.
  void view(std::string name, std::string sql, std::vector<std::string> aliases = {}) {
    catalog_.views[name] = catalog::ViewDefinition{name, std::move(sql), std::move(aliases)};
  }
  // The text must be a query whose body is a single SELECT block. The returned reference points
  // into the statement held by parsed_, so it must not be kept beyond the fixture; the tests here
  // finish with one block before they ask for the next.
  const sql::SelectStmt& block(const std::string& text) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text;
    parsed_.push_back(std::move(*s));
    return *parsed_.back().as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
  }
  std::vector<sql::Statement> parsed_;
};

// A stand-in for the SELECT dispatch over views only: FROM-less blocks, and
// blocks whose FROM is a view (executed, its rows returned as they are).
class ViewRunner final : public SelectRunner {
 public:
  // Keeps a reference to the catalog, which must therefore outlive the runner.
  explicit ViewRunner(const catalog::Catalog& c) : catalog_(c), schema_(c) {}
  // execute_view calls back into this method with the body of the view, and a body that itself
  // reads a view enters execute_view again. The depth is recorded on entry, so max_depth holds the
  // deepest level whose body was really run.
  Result<Projection, SqlError> execute_select(const sql::SelectStmt& block, const SharedNameMap& named) override {
    max_depth = std::max(max_depth, ViewNesting::depth());
    if (!named.empty()) ++saw_outer_names;
    // A block without FROM ends the recursion.
    if (block.from.empty()) return run_select_without_from(block, eval::kNoParameters, nullptr);
    const catalog::ViewDefinition* v = catalog::find_view(catalog_, block.from);
    if (!v) return Err{SqlError::table_not_found(block.from)};
    // The select list and WHERE of the block are not applied to these rows, so view bodies that go
    // through here should be a bare SELECT * to give a meaningful result.
    IntermediateResult r = VIDU_TRY(execute_view(*this, *v, {}));
    return Projection{std::move(r.columns), std::move(r.rows)};
  }
  const sql::SchemaLookup& schema() const override { return schema_; }
  const CancelToken* cancel() const override { return nullptr; }

  std::uint32_t max_depth = 0;
  // Counts the calls that received at least one named result from outside.
  int saw_outer_names = 0;

 private:
  const catalog::Catalog& catalog_;
  catalog::CatalogSchemaLookup schema_;
};

TEST_F(ViewTest, FindViewIsCaseInsensitiveForAsciiOnly) {
  view("sales", "SELECT 1");
  view("\xc3\xa9t\xc3\xa9", "SELECT 1");  // été
  EXPECT_NE(catalog::find_view(catalog_, "sales"), nullptr);
  EXPECT_NE(catalog::find_view(catalog_, "Sales"), nullptr);
  EXPECT_NE(catalog::find_view(catalog_, "SALES"), nullptr);
  EXPECT_EQ(catalog::find_view(catalog_, "sale"), nullptr);
  // The stored name starts with the bytes C3 A9 and this one with C3 89. Folding ASCII letters
  // leaves both alone, so the names stay different.
  EXPECT_EQ(catalog::find_view(catalog_, "\xc3\x89t\xc3\xa9"), nullptr) << "É is not folded";
  catalog_.views.clear();
  EXPECT_EQ(catalog::find_view(catalog_, "sales"), nullptr);
}

TEST_F(ViewTest, InlinesOnlyPlainFilteringViewsOverTables) {
  create("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  view("v", "SELECT * FROM t WHERE a > 1");
  view("plain", "SELECT * FROM T");
  view("cols", "SELECT * FROM t", {"p", "q", "r"});
  view("list", "SELECT a FROM t");
  view("ordered", "SELECT * FROM t ORDER BY a");
  view("limited", "SELECT * FROM t LIMIT 1");
  view("dist", "SELECT DISTINCT * FROM t");
  view("withv", "WITH c AS (SELECT 1) SELECT * FROM t");
  view("sub", "SELECT * FROM t WHERE a IN (SELECT 1)");
  view("over_view", "SELECT * FROM v");
  view("grouped", "SELECT * FROM t GROUP BY id");
  SharedNameMap cte_t;
  // A named result called t, the same name as the table under view v. Merging v would move FROM t
  // into the outer block, where this result would hide the table, so the last case expects no
  // merge.
  shared_name_map_insert(cte_t, "t", intermediate_result_new({"x"}, {}, {sql::Collation::Binary}));
  struct Case {
    std::string view, outer;
    bool with_cte_t;
    std::string merged;  // "" when executed instead
  } cases[] = {
      {"v", "SELECT x.a FROM v AS x WHERE b < 5", false, "t AS x WHERE a > 1 AND b < 5: x.a"},
      {"v", "SELECT a FROM V", false, "t AS v WHERE a > 1: a"},
      {"plain", "SELECT * FROM plain WHERE b = 2 ORDER BY a LIMIT 3", false, "T AS plain WHERE b = 2: *"},
      {"plain", "SELECT * FROM plain", false, "T AS plain: *"},
      {"cols", "SELECT * FROM cols", false, ""},
      // A list of plain columns merges while the outer block reads only
      // those columns and its WHERE cannot fail.
      {"list", "SELECT * FROM list", false, "t AS list: a"},
      {"list", "SELECT a, a + 1 FROM list AS l WHERE a > 2 ORDER BY l.a", false, "t AS l WHERE a > 2: a a + 1"},
      {"list", "SELECT b FROM list", false, ""},
      {"list", "SELECT a FROM list WHERE id = 1", false, ""},
      {"list", "SELECT l.a FROM list AS l", false, "t AS l: l.a"},
      {"list", "SELECT a FROM list WHERE a / 0 > 1", false, ""},
      {"list", "SELECT a FROM list WHERE a IN (SELECT 1)", false, ""},
      {"ordered", "SELECT * FROM ordered", false, ""},
      {"limited", "SELECT * FROM limited", false, ""},
      {"dist", "SELECT * FROM dist", false, ""},
      {"withv", "SELECT * FROM withv", false, ""},
      {"sub", "SELECT * FROM sub", false, ""},
      {"over_view", "SELECT * FROM over_view", false, ""},
      {"grouped", "SELECT * FROM grouped", false, ""},
      {"v", "SELECT * FROM v JOIN t ON true", false, ""},
      {"v", "SELECT * FROM v", true, ""},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt& outer = block(c.outer);
    // Two outcomes are kept apart: an error means the view could not be processed, while an empty
    // value means it is valid but has to be executed.
    auto merged = inline_simple_view(outer, catalog_, *catalog::find_view(catalog_, c.view),
                                     c.with_cte_t ? cte_t : SharedNameMap{}, {});
    ASSERT_TRUE(merged.ok()) << c.outer << ": " << merged.error().message();
    // Stays empty when nothing was merged, which is what the cases with an empty expected text
    // compare against.
    std::string got;
    if (*merged) {
      const sql::SelectStmt& s = **merged;
      // The merged block reads the table but keeps the outer alias, or else the view's name, so
      // that a reference such as x.a still resolves. For the first case this gives "t AS x", then
      // the view's a > 1 ahead of the outer b < 5. A missing alias would show up as "?".
      got = s.from + " AS " + s.from_alias.value_or("?");
      if (s.where_clause) got += " WHERE " + sql::expr_to_sql(**s.where_clause);
      got += ":";
      for (const sql::SelectItem& item : s.columns) {
        got += ' ';
        // A star over a view with a column list must come back as those columns: SELECT * FROM
        // list gives "a", since a star on t would also expose id and b.
        got += item.kind == sql::SelectItem::Kind::Expr ? sql::expr_to_sql(**item.expr) : "*";
      }
      // ORDER BY and LIMIT are left out of the rendered text, so they are checked here, by the
      // number of sort terms and the presence of a limit only.
      EXPECT_EQ(s.order_by.size(), outer.order_by.size());
      EXPECT_EQ(s.limit.has_value(), outer.limit.has_value());
    }
    EXPECT_EQ(got, c.merged) << c.outer;
  }
  // A body that does not parse must give an error, not the empty value that stands for "execute it
  // instead".
  view("broken", "SELEC * FROM t");
  EXPECT_FALSE(inline_simple_view(block("SELECT * FROM broken"), catalog_, *catalog::find_view(catalog_, "broken"), {}, {})
                   .ok());
}

TEST_F(ViewTest, ExecutedViewsTakeTheirAliases) {
  view("two", "SELECT 1 AS a, 2 AS b", {"p"});
  view("three", "SELECT 1 AS a, 2 AS b", {"p", "q", "r"});
  view("nested", "SELECT * FROM two");
  view("notselect", "CREATE TABLE z (id INTEGER PRIMARY KEY)");
  ViewRunner runner(catalog_);
  struct Case {
    std::string view;
    // Aliases replace names from the left. One alias over two columns leaves the second as b, and
    // the third alias of "three" has no column and is dropped. "nested" shows that the renamed
    // columns pass through an outer view.
    std::vector<std::string> columns;
  } cases[] = {{"two", {"p", "b"}}, {"three", {"p", "q"}}, {"nested", {"p", "b"}}};
  for (const Case& c : cases) {
    auto r = execute_view(runner, *catalog::find_view(catalog_, c.view), {});
    ASSERT_TRUE(r.ok()) << c.view << ": " << r.error().message();
    EXPECT_EQ(r->columns, c.columns) << c.view;
    // Collations run parallel to the columns, so a surplus alias must not lengthen either list.
    EXPECT_EQ(r->collations.size(), c.columns.size()) << c.view;
    ASSERT_EQ(r->rows.size(), 1u);
  }
  EXPECT_EQ(runner.saw_outer_names, 0);
  auto bad = execute_view(runner, *catalog::find_view(catalog_, "notselect"), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value: view body is not a SELECT");
  // The depth is kept per thread and outlives the call, so the failing path has to restore it as
  // well.
  EXPECT_EQ(ViewNesting::depth(), 0u);
}

// The body of w reads w, so execute_view and the runner call each other until the limit. The
// attempt after level kMaxViewNesting fails before its body reaches the runner, which is why
// max_depth stops exactly at the limit.
TEST_F(ViewTest, SelfReferenceFailsAtTheThirtyThirdNesting) {
  view("w", "SELECT * FROM w");
  ViewRunner runner(catalog_);
  auto r = execute_view(runner, *catalog::find_view(catalog_, "w"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "circular or too deeply nested view reference: 'w'");
  EXPECT_EQ(runner.max_depth, kMaxViewNesting) << "the 32nd nested execution still ran";
  EXPECT_EQ(ViewNesting::depth(), 0u) << "every level was undone";
}

TEST_F(ViewTest, NamedResultsHideTablesWhichHideSystemTables) {
  // A null result without an error means that neither a named result nor a system table answers to
  // the name.
  auto source = [&](std::string_view name, const SharedNameMap& named) {
    auto r = resolve_named_source(name, catalog_, named, nullptr);
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? *r : nullptr;
  };
  const SharedResult names = source("timezone_names", {});
  const SharedResult pg_names = source("pg_timezone_names", {});
  ASSERT_NE(names, nullptr);
  ASSERT_NE(pg_names, nullptr);
  EXPECT_EQ(names->columns, pg_names->columns);
  EXPECT_EQ(names->rows.size(), pg_names->rows.size());
  EXPECT_GT(names->rows.size(), 0u);
  EXPECT_EQ(names->collations, std::vector<sql::Collation>(names->columns.size(), sql::Collation::Binary));
  EXPECT_NE(bind::resolve_relation_name("timezone_abbrevs", catalog_), nullptr);
  EXPECT_EQ(source("nosuch", {}), nullptr);
  EXPECT_EQ(source("TIMEZONE_NAMES", {}), nullptr) << "names arrive lower-cased";

  SharedNameMap cte;
  const SharedResult mine = intermediate_result_new({"x"}, {}, {sql::Collation::Binary});
  shared_name_map_insert(cte, "pg_timezone_names", mine);
  // Compares the handles themselves: the caller gets the registered result, not the system table
  // of that name.
  EXPECT_EQ(source("pg_timezone_names", cte), mine);

  create("CREATE TABLE timezone_names (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(bind::resolve_relation_name("timezone_names", catalog_), nullptr);
  // An ordinary table is no named source, so the lookup gives null here instead of falling back to
  // the system table it hides.
  EXPECT_EQ(source("timezone_names", {}), nullptr);
  // Only the exact name is hidden; the spelling with the pg_ prefix still reaches its system
  // table.
  EXPECT_NE(source("pg_timezone_names", {}), nullptr);
  // A view hides a system table in the same way as a table does.
  view("pg_timezone_abbrevs", "SELECT 1");
  EXPECT_EQ(bind::resolve_relation_name("pg_timezone_abbrevs", catalog_), nullptr);
}

}  // namespace
}  // namespace viduvurar::exec
