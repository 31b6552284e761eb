// The helpers around the SELECT pipeline: subqueries rewritten into values,
// output columns and ORDER BY resolution, source names,
// INSERT ... SELECT row placement, row builders and entry walks.
#include <atomic>

#include "sql/eval/run_parameters.hpp"
#include "select_fixture.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/select/derived_tables.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/order_by.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/insert/insert_source.hpp"
#include "sql/exec/select/row_builders.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/exec/source_names.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {
namespace {

using testing::SelectTest;
using V = sql::Value;

// Exercises the steps that prepare and finish a SELECT, each called directly instead of through a
// whole query. Expressions and blocks are parsed from text, their subqueries are run by a runner
// over a snapshot or a write transaction, and the rewritten tree is checked by its SQL text, its
// node types or its value. Further tests cover output columns, ordering, source names, row
// placement, projection, column defaults and a query step over named and stored sources. The
// helper here parses an expression by placing it in a WHERE clause, so it also serves for plain
// arithmetic such as x + 1.
sql::Expr where_of(std::string_view sql_text) {
  return **SelectTest::parse_block(std::string("SELECT 1 FROM t WHERE ") + std::string(sql_text)).where_clause;
}

// Answers every block as not run, counting the offers.
class DecliningRunner final : public SubqueryRunner {
 public:
  int offers = 0;
  // An empty optional inside a successful result means that the block was not run and the subquery
  // stays in place. An error here would instead fail the whole rewrite.
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt&) override {
    ++offers;
    return std::optional<SourceLayout>();
  }
};

// Starts with t empty and u holding x = 1, NULL and 3. The NULL matters to the IN and ANY tests,
// and the three rows make an unfiltered scalar subquery fail. Tests that need rows in t insert
// them.
class SelectHelpers : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    make("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, n TEXT COLLATE NOCASE)");
    make("CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER)");
    insert("u", {{V::integer(1), V::integer(1)}, {V::integer(2), V::null()}, {V::integer(3), V::integer(3)}});
  }

  // The snapshot and the runner end with this call, while callers evaluate the result afterwards,
  // so the returned expression must carry the subquery values itself.
  Result<sql::Expr, sql::SqlError> rewrite(std::string_view where) {
    const sql::Expr e = where_of(where);
    storage::ReadTxn r = db_->begin_read();
    const SharedNameMap named;
    ViewSubqueries runner(RunView(r, {}), catalog_, named);
    return rewrite_expression(e, runner);
  }
};

TEST_F(SelectHelpers, RewriteExpressionReplacesSubqueriesByValues) {
  struct Case {
    const char* where;
    const char* rewritten;  // the SQL text of the copy (below: its value), or the error
  };
  // Row counts decide the outcome: id = 9 matches nothing, so the scalar subquery becomes NULL and
  // NOT EXISTS becomes TRUE. A subquery with two columns is refused during the rewrite, even where
  // it would give a single row.
  const std::vector<Case> cases = {
      {"(SELECT x FROM u WHERE id = 1) = 1", "1 = 1"},
      {"(SELECT x FROM u WHERE id = 9) = 1", "NULL = 1"},
      {"NOT EXISTS (SELECT 1 FROM u WHERE id = 9)", "TRUE"},
      {"EXISTS (SELECT 1 FROM u)", "TRUE"},
      {"a IN (SELECT x, id FROM u)", "subquery must return exactly one column"},
      {"(SELECT x, id FROM u WHERE id = 1) = 1", "subquery must return exactly one column"},
  };
  for (const Case& c : cases) {
    auto r = rewrite(c.where);
    const std::string got = r.ok() ? sql::expr_to_sql(*r) : r.error().message();
    EXPECT_EQ(got, c.rewritten) << c.where;
  }
  // Several rows: the copy is built and fails only when it is evaluated, so a
  // branch that is never taken never fails.
  const std::vector<Case> several = {
      {"(SELECT x FROM u) = 1", "scalar subquery returned more than one row"},
      {"CASE WHEN FALSE THEN (SELECT x FROM u) END IS NULL", "TRUE"},
      {"FALSE AND (SELECT x FROM u) = 1", "FALSE"},
  };
  for (const Case& c : several) {
    auto r = rewrite(c.where);
    ASSERT_TRUE(r.ok()) << c.where << ": " << r.error().message();
    // The expressions in this list name no column outside their subqueries, so they can be
    // evaluated without a row. The CASE yields NULL because its branch is not taken, which makes
    // IS NULL true.
    auto value = eval::eval_with_fresh_context(*r, eval::kNoParameters, nullptr);
    const std::string got = value.ok() ? (value->as_bool() ? "TRUE" : "FALSE") : value.error().message();
    EXPECT_EQ(got, c.rewritten) << c.where;
  }
  // IN: a hashed set of the non-NULL values, marked as having seen NULL.
  auto in = rewrite("a IN (SELECT x FROM u)");
  ASSERT_TRUE(in.ok()) << in.error().message();
  const auto* set = in->as<sql::ex::InSet>();
  ASSERT_NE(set, nullptr);
  // The x values 1, NULL and 3 leave two members and the NULL mark. The mark has to be kept
  // because in SQL a value missing from a list that holds NULL compares as NULL, not as false.
  EXPECT_EQ(set->values.size(), 2u);
  EXPECT_TRUE(set->has_null);
  EXPECT_FALSE(set->negated);
  // ANY: the comparison against an ARRAY of every row's value, NULLs included.
  auto any = rewrite("a = ANY (SELECT x FROM u)");
  ASSERT_TRUE(any.ok()) << any.error().message();
  const auto* q = any->as<sql::ex::Quantified>();
  // The right side must no longer be a subquery but a bound value. The array has 3 elements for
  // the 3 rows of u, where the IN set above holds 2 and a flag.
  ASSERT_TRUE(q && !q->right.is_subquery());
  const auto* bound = std::get<1>(q->right.node)->as<sql::ex::BoundColumn>();
  ASSERT_NE(bound, nullptr);
  ASSERT_EQ(bound->value.tag(), sql::ValueTag::Array);
  EXPECT_EQ(bound->value.as_array().size(), 3u);
}

TEST_F(SelectHelpers, RewriteOffersOnlyWhatItMayReplace) {
  // Holds four subqueries in four places: the IN list, EXISTS, an ARRAY element and the argument
  // of a window function. The offer count below must match them.
  const sql::Expr e = where_of(
      "a IN (SELECT x FROM u) AND EXISTS (SELECT 1 FROM u) AND ARRAY[(SELECT 1)] IS NOT NULL AND "
      "SUM((SELECT 2)) OVER () > 0");
  DecliningRunner runner;
  auto r = rewrite_expression(e, runner);
  ASSERT_TRUE(r.ok());
  // The subqueries of the ARRAY literal and of the window function's arguments
  // are offered too: left in place they would reach the evaluator unrun.
  EXPECT_EQ(runner.offers, 4);
  // Since the runner declined the offers, the copy must print exactly like the original
  // expression.
  EXPECT_EQ(sql::expr_to_sql(*r), sql::expr_to_sql(e));
  EXPECT_TRUE(r->is<sql::ex::BinaryOp>());
}

TEST_F(SelectHelpers, SubqueryRewriteOfABlock) {
  // Places a subquery in the select list, WHERE, ORDER BY and LIMIT, so that one rewrite shows
  // which clauses are changed. The first three must become values, while LIMIT keeps its subquery.
  const sql::SelectStmt block = parse_block(
      "SELECT (SELECT x FROM u WHERE id = 3), a AS k FROM t WHERE a IN (SELECT x FROM u) ORDER BY (SELECT 1) "
      "LIMIT (SELECT 1)");
  EXPECT_TRUE(query_has_subquery(block));
  // A subquery found in LIMIT alone does not count, in line with the rewrite leaving that clause
  // as it is.
  EXPECT_FALSE(query_has_subquery(parse_block("SELECT a FROM t LIMIT (SELECT 1)")));
  storage::ReadTxn r = db_->begin_read();
  const SharedNameMap named;
  ViewSubqueries runner(RunView(r, {}), catalog_, named);
  auto out = rewrite_select_subqueries(block, runner);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The item keeps the name it had as written.
  ASSERT_EQ(out->columns.size(), 2u);
  // Once replaced, the item is just the value 3 and would lose its heading. The text of the
  // original subquery is therefore stored as its alias.
  EXPECT_EQ(out->columns[0].alias, std::optional<std::string>(sql::expr_to_sql(**block.columns[0].expr)));
  EXPECT_EQ(sql::expr_to_sql(**out->columns[0].expr), "3");
  EXPECT_TRUE((*out->where_clause)->is<sql::ex::InSet>());
  EXPECT_EQ(sql::expr_to_sql(*out->order_by[0].expr), "1");
  // LIMIT is never rewritten.
  EXPECT_TRUE((*out->limit)->is<sql::ex::ScalarSubquery>());
}

TEST_F(SelectHelpers, OutputColumns) {
  // Two input columns, an INTEGER a under the default collation and a TEXT c under NOCASE. They
  // differ in both type and collation, so a mix-up between them shows in the expected lists.
  std::vector<sql::ColumnDef> input(2);
  input[0].name = "a";
  input[0].data_type = sql::DataType::of(sql::ValueTag::Integer);
  input[1].name = "c";
  input[1].data_type = sql::DataType::of(sql::ValueTag::Text);
  input[1].collation = sql::Collation::NoCase;
  struct Case {
    const char* list;
    std::vector<std::string> names;
    std::vector<sql::ValueTag> types;
    std::vector<sql::Collation> collations;
  };
  using T = sql::ValueTag;
  using C = sql::Collation;
  // A Null tag marks an output whose type is not settled from the select list, as for sum(a), a +
  // 1 or a column with a COLLATE clause. The star expands to a and c ahead of b, and an explicit
  // COLLATE overrides the collation of the input column.
  const std::vector<Case> cases = {
      {"count(a), avg(a), sum(a)", {"COUNT(a)", "AVG(a)", "SUM(a)"}, {T::Integer, T::Real, T::Null}, {C::Binary, C::Binary, C::Binary}},
      {"t.a", {"t.a"}, {T::Null}, {C::Binary}},
      {"*, a + 1 AS b", {"a", "c", "b"}, {T::Integer, T::Text, T::Null}, {C::Binary, C::NoCase, C::Binary}},
      {"a COLLATE NOCASE AS m, c COLLATE BINARY AS k, c", {"m", "k", "c"}, {T::Null, T::Null, T::Text},
       {C::NoCase, C::Binary, C::NoCase}},
  };
  for (const Case& k : cases) {
    const sql::SelectStmt s = parse_block(std::string("SELECT ") + k.list + " FROM t");
    const std::vector<sql::ColumnDef> out = build_select_output_columns(s.columns, input);
    ASSERT_EQ(out.size(), k.names.size()) << k.list;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Names are compared without regard to ASCII case, so the spelling of function names such as
      // count does not decide the test.
      EXPECT_EQ(eval::to_ascii_lowercase(out[i].name), eval::to_ascii_lowercase(k.names[i])) << k.list;
      EXPECT_EQ(out[i].data_type.tag, k.types[i]) << k.list << " " << i;
      EXPECT_EQ(out[i].collation, k.collations[i]) << k.list << " " << i;
      EXPECT_EQ(out[i].position, i);
    }
  }
  // ORDER BY items against one output column named total.
  std::vector<sql::ColumnDef> output(1);
  output[0].name = "total";
  const eval::ColumnScope scope = eval::build_column_scope(output);
  sql::OrderByItem by_position, by_name, by_expr;
  // Ordinals count from 0 but the message counts from 1, as the SQL text does: ordinal 1 against a
  // single column is reported as position 2.
  by_position.output_ordinal = 1;
  by_name.output_name = "Total";
  auto bad = resolve_order_by_item(by_position, scope);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value: ORDER BY position 2 out of range");
  by_position.output_ordinal = 0;
  EXPECT_EQ(*resolve_order_by_item(by_position, scope), std::optional<std::size_t>(0));
  EXPECT_EQ(*resolve_order_by_item(by_name, scope), std::optional<std::size_t>(0));
  // An item with neither position nor name resolves to an empty optional, not an error: no output
  // column stands for it.
  EXPECT_EQ(*resolve_order_by_item(by_expr, scope), std::optional<std::size_t>());
  // A second column named total makes the name match twice, which must be an error and not a
  // silent choice of the first.
  output.push_back(output[0]);
  auto twice = resolve_order_by_item(by_name, eval::build_column_scope(output));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), sql::SqlError::Kind::AmbiguousColumn);
}

TEST_F(SelectHelpers, OrderRowsKeepsRowsOnFailure) {
  std::vector<sql::ColumnDef> layout(1);
  layout[0].name = "v";
  std::vector<Row> rows;
  // The values run from 5000 down to 1, so even a partial ascending sort would change the order.
  // The token is cancelled before the call, and the rows must come back exactly as they were.
  for (int i = 0; i < 5000; ++i) rows.push_back({V::integer(5000 - i)});
  const std::vector<Row> before = rows;
  sql::OrderByItem item;
  item.expr = sql::make_column("v");
  const std::vector<sql::OrderByItem> items{item};
  CancelToken token;
  token.cancel();
  auto r = order_rows(rows, items, layout, eval::kNoParameters, &token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(render(rows), render(before));
  // A name that resolves past a shorter row.
  std::vector<sql::ColumnDef> wide(2);
  wide[0].name = "v";
  wide[1].name = "w";
  sql::OrderByItem by_name;
  by_name.output_name = "w";
  const eval::ColumnScope scope = eval::build_column_scope(wide);
  // The scope knows two columns but the row has one value. The name w resolves to index 1, which
  // must be caught as an error before the row is read at that index.
  const Row short_row{V::integer(1)};
  auto k = order_key_of_row(by_name, short_row, scope, eval::kNoParameters, nullptr);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "invalid value: ORDER BY column `w` is outside the row");
}

TEST_F(SelectHelpers, RelationNamesAndSourceNames) {
  // Both spellings must resolve to the same relation. The lookup is exact in case, and an ordinary
  // table such as t yields null, since it is not built in.
  EXPECT_EQ(bind::resolve_relation_name("timezone_names", catalog_), bind::resolve_relation_name("pg_timezone_names", catalog_));
  EXPECT_NE(bind::resolve_relation_name("timezone_abbrevs", catalog_), nullptr);
  EXPECT_EQ(bind::resolve_relation_name("TIMEZONE_NAMES", catalog_), nullptr);
  EXPECT_EQ(bind::resolve_relation_name("t", catalog_), nullptr);
  // A stored table takes precedence: once the catalog has a timezone_names, the built-in relation
  // of that name is no longer returned.
  make("CREATE TABLE timezone_names (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(bind::resolve_relation_name("timezone_names", catalog_), nullptr);

  const std::vector<sql::ColumnDef> cols(2);
  // Turns pairs of qualifier and table name into the lists of names each source answers to. The
  // descriptions point at the shared cols, which outlives them.
  auto names = [&](std::vector<std::pair<std::string, std::string>> sources) {
    std::vector<SourceDescription> d;
    for (auto& [q, n] : sources) d.push_back({q, n, &cols});
    std::vector<std::vector<std::string>> out;
    for (SourceNames& s : build_qualifier_names(d)) out.push_back(s.names);
    return out;
  };
  using Names = std::vector<std::vector<std::string>>;
  // A source answers to its alias, lowercased, and to its table name, with a repeated name listed
  // once. When two sources share the table name t, that name could mean either, so x and y are
  // left as the names to use.
  EXPECT_EQ(names({{"A", "t"}, {"u", "u"}}), (Names{{"a", "t"}, {"u"}}));
  EXPECT_EQ(names({{"x", "t"}, {"y", "t"}}), (Names{{"x"}, {"y"}}));
  std::vector<SourceDescription> d{{"t", "t", &cols}, {"u", "u", &cols}};
  // The offset is where the columns of a source begin in the joined row: the first source has 2
  // columns, so the second starts at 2.
  EXPECT_EQ(build_qualifier_names(d)[1].offset, 2u);
}

TEST_F(SelectHelpers, InsertSourceRows) {
  QueryResult source{{"a", "b"}, {{V::integer(1), V::real(7.0)}}};
  auto mismatch = take_source_rows(source, 3);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "invalid value: INSERT ... SELECT column count mismatch: expected 3, got 2");
  auto rows = take_source_rows(source, 2);
  ASSERT_TRUE(rows.ok());
  const sql::TableSchema& t = *catalog::find_table(catalog_, "t");
  Row target(3);
  // Value i of the source goes to the table column at positions[i], here id and a. The target has
  // the full width of t, and its third column is not named.
  const std::vector<std::uint16_t> positions{0, 1};
  auto placed = place_source_row({V::integer(4), V::real(7.0)}, target, positions, t);
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(target[1].as_int(), 7);
  EXPECT_EQ(target[0].as_int(), 4);
  EXPECT_EQ(target[1].tag(), sql::ValueTag::Integer);  // converted to the column's type
  // The count is checked against the listed positions, not the width of the table: one value for
  // two positions is an error.
  auto wrong = place_source_row({V::integer(4)}, target, positions, t);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid value: INSERT ... SELECT column count mismatch: expected 2, got 1");
}

TEST_F(SelectHelpers, ProjectDecodedRow) {
  const Row abc{V::text("a"), V::text("b"), V::text("c")};
  // The columns are picked in the order listed, so {2, 0} gives c and then a. The result must be
  // the same whichever way the move flag is set.
  for (bool move : {false, true}) {
    RowProjection p{RowProjection::Columns{{2, 0}, move}};
    auto r = project_decoded_row(p, abc, eval::kNoParameters, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(render({*r}), std::vector<std::string>{"c|a"});
  }
  RowProjection twice{RowProjection::Columns{{1, 1}, false}};
  EXPECT_EQ(render({*project_decoded_row(twice, abc, eval::kNoParameters, nullptr)}), std::vector<std::string>{"b|b"});
  std::vector<sql::ColumnDef> layout(1);
  layout[0].name = "x";
  auto scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(layout));
  // With x = 1 the first expression succeeds and the second divides by zero. The failure of one
  // expression fails the whole row, and no partial row is returned.
  RowProjection ex{RowProjection::Expressions{{where_of("x + 1"), where_of("x / 0")}, scope}};
  auto failed = project_decoded_row(ex, {V::integer(1)}, eval::kNoParameters, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), sql::SqlError::Kind::DivisionByZero);
  CancelToken token;
  token.cancel();
  // A cancelled token must stop each kind of projection, including AllColumns, which has no
  // expression to evaluate. For ex the row holds text, yet the error must be the interruption and
  // not one from evaluating it.
  for (const RowProjection& p : {RowProjection{RowProjection::AllColumns{}}, twice, ex}) {
    auto r = project_decoded_row(p, abc, eval::kNoParameters, &token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
  }
}

TEST_F(SelectHelpers, SourceLayoutCarriesCollations) {
  insert("t", {{V::integer(1), V::integer(1), V::text("Ab")}});
  const sql::SelectStmt block = parse_block("SELECT n, a FROM t");
  storage::ReadTxn r = db_->begin_read();
  const SharedNameMap named;
  ViewSubqueries runner(RunView(r, {}), catalog_, named);
  auto layout = runner.run_block(block);
  ASSERT_TRUE(layout.ok() && layout->has_value());
  ASSERT_EQ((*layout)->columns.size(), 2u);
  EXPECT_EQ((*layout)->columns[0].collation, sql::Collation::NoCase);
  EXPECT_EQ((*layout)->columns[1].collation, sql::Collation::Binary);
  EXPECT_EQ((*layout)->rows.size(), 1u);
  // IN over a NOCASE column compares under NOCASE.
  auto found = read("SELECT id FROM t WHERE 'AB' IN (SELECT n FROM t)");
  // The stored text is Ab, so 'AB' matches only if the collation of the inner column travels with
  // the subquery result. Under BINARY no row would be found.
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->rows.size(), 1u);
}

TEST_F(SelectHelpers, AbsentColumnValue) {
  make("CREATE TABLE d (id INTEGER PRIMARY KEY, five INTEGER DEFAULT 5, stamp TIMESTAMP DEFAULT now(), plain TEXT)");
  const sql::TableSchema& d = *catalog::find_table(catalog_, "d");
  // Three answers are possible: a value for the constant default 5, NotConstant for now(), which
  // has to be evaluated when it is needed, and an empty optional for a column declared without a
  // default.
  const AbsentColumnValue five = absent_column_value(d, 1);
  ASSERT_TRUE(five && std::holds_alternative<sql::Value>(*five));
  EXPECT_EQ(std::get<sql::Value>(*five).as_int(), 5);
  const AbsentColumnValue stamp = absent_column_value(d, 2);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(std::holds_alternative<NotConstant>(*stamp));
  EXPECT_FALSE(absent_column_value(d, 3).has_value());
}

}  // namespace
}  // namespace viduvurar::exec

namespace viduvurar::exec {
namespace {

TEST_F(SelectHelpers, QueryStepOverNamedAndStoredSources) {
  // A named result hides a table of the same name; the loader opens the rest.
  SharedNameMap named;
  // This result has the columns k and v, unlike the stored t with id, a and n, so the query below
  // can succeed only on the named one.
  named["t"] = std::make_shared<const IntermediateResult>(
      IntermediateResult{{"k", "v"}, {{V::integer(1), V::text("B")}, {V::integer(2), V::text("a")}},
                         {sql::Collation::Binary, sql::Collation::NoCase}});
  storage::WriteTxn w = begin_write();
  std::vector<std::string> loaded;
  // Records each name it is asked for, which lets the test tell a source opened from storage from
  // one found in the map. It reads through the write transaction.
  const SourceLoader loader = [&](std::string_view name) {
    loaded.emplace_back(name);
    return open_from_source(RunView(w, {}), catalog_, name);
  };
  auto from_named = materialize_join_sources(parse_block("SELECT 1 FROM T AS x"), named, loader, nullptr);
  ASSERT_TRUE(from_named.ok()) << from_named.error().message();
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(from_named->qualifiers, std::vector<std::string>{"x"});
  EXPECT_EQ(from_named->tables[0].columns[1].collation, sql::Collation::NoCase);
  ViewSubqueries runner(RunView(w, {}), catalog_, named);
  // The sources are moved into the step, so from_named may not be read after this call. Under
  // NOCASE a sorts before B; by bytes the capital B would come first.
  auto r = execute_query_step(catalog_, named, parse_block("SELECT x.v FROM T AS x WHERE k > 0 ORDER BY v"),
                              std::move(from_named).value(), nullptr, runner);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(render(r->rows), (std::vector<std::string>{"a", "B"}));  // ordered under NOCASE
  // A stored table goes to the loader, which sees the transaction's rows.
  write_rows(w, "u", {{V::integer(7), V::integer(70)}});
  auto stored = materialize_join_sources(parse_block("SELECT 1 FROM u"), named, loader, nullptr);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(loaded, std::vector<std::string>{"u"});
  // The 3 rows from SetUp and the one just written in the open transaction make 4.
  EXPECT_EQ(stored->rows[0].size(), 4u);
  auto missing = materialize_join_sources(parse_block("SELECT 1 FROM nosuch"), named, loader, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "table 'nosuch' not found");
}

}  // namespace
}  // namespace viduvurar::exec
