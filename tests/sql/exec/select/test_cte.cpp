// WITH execution: CTE materialisation order and scoping, recursive CTEs on
// the row-by-row path and through the body executor (iteration limit,
// cycles under UNION, the working table), the refusals, and the inlining of
// a single simple CTE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/eval/run_parameters.hpp"
#include "common/cancel_token.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/compound.hpp"
#include "sql/exec/select/cte.hpp"
#include "sql/exec/select/with_query.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "select_test_util.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;
using sql::Value;

using test::NoTables;

// A stand-in for the SELECT dispatch, enough for these queries: FROM-less
// blocks, and blocks over one named result (WHERE and the select list,
// evaluated per row; ORDER BY is ignored). It records the rows each block
// over a named result saw.
class MiniRunner final : public SelectRunner {
 public:
  // Reads just the FROM name, the WHERE and the select list of a block. A name is resolved in
  // `named` and nowhere else, so a CTE that is not in the map yet gives "table not found"; the
  // forward reference to c in the Refusals test relies on that.
  Result<Projection, SqlError> execute_select(const sql::SelectStmt& block, const SharedNameMap& named) override {
    if (block.from.empty()) return run_select_without_from(block, eval::kNoParameters, cancel());
    // The name is lowercased before the lookup, so FROM R and FROM r reach the same entry.
    const SharedResult source = lookup_by_name(named, eval::to_ascii_lowercase(block.from));
    if (!source) return Err{SqlError::table_not_found(block.from)};
    // Recorded before the WHERE runs, so the number is the size of the input, not of the output: a
    // block over {31, 32} with WHERE n < 30 still records 2.
    seen_sizes.push_back(source->rows.size());
    std::vector<sql::ColumnDef> defs(source->columns.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
      defs[i].name = source->columns[i];
      defs[i].position = static_cast<std::uint16_t>(i);
    }
    const eval::ColumnScope scope = eval::build_column_scope(defs);
    Projection out;
    for (const sql::SelectItem& item : block.columns) {
      if (item.kind == sql::SelectItem::Kind::Expr) {
        // An unaliased expression is named by its own SQL text, which is why SELECT n yields a
        // column called n.
        out.names.push_back(item.alias ? *item.alias : sql::expr_to_sql(**item.expr));
      } else {
        // A star adds the source's column names in source order; the row loop below must append
        // the values in the same order, or names and values would drift apart.
        out.names.insert(out.names.end(), source->columns.begin(), source->columns.end());
      }
    }
    for (const Row& in : source->rows) {
      eval::RowContext rc;
      rc.scope = &scope;
      rc.row = in;
      const eval::EvalContext ctx{rc, nullptr};
      // An evaluation error leaves the whole block through VIDU_TRY, dropping the rows already
      // collected; a row that fails the filter is merely skipped.
      if (block.where_clause && !filter_passes(VIDU_TRY(eval::eval_expr(**block.where_clause, ctx)))) continue;
      Row row;
      for (const sql::SelectItem& item : block.columns) {
        if (item.kind == sql::SelectItem::Kind::Expr) {
          row.push_back(VIDU_TRY(eval::eval_expr(**item.expr, ctx)));
        } else {
          extend_with_clones(row, in);
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }
  const sql::SchemaLookup& schema() const override { return tables_; }
  const CancelToken* cancel() const override { return token; }

  // Not owned: a test that sets it must keep the token alive while the runner is in use. Null
  // means the run has no token.
  const CancelToken* token = nullptr;
  // One entry per block whose FROM name was found, in execution order. FROM-less blocks and failed
  // lookups add nothing, and entries pile up across queries, so a test that checks it uses a fresh
  // runner.
  std::vector<std::size_t> seen_sizes;

 private:
  NoTables tables_;
};

// Hands the query back by value, so it does not depend on the parsed statement, which ends with
// this call.
sql::SelectQuery parse_query(const std::string& text) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().message());
  return *s->as<sql::SelectQuery>();
}

// Starts with no outer names: whatever a FROM finds must come from the query's own WITH.
Result<Projection, SqlError> run(MiniRunner& runner, const std::string& text) {
  return execute_with(runner, parse_query(text), {});
}

std::string cte_render(const Projection& p) { return test::render_rows(p.rows); }

// Folds success and failure into one string, so a table of cases can state either in one field. An
// empty result renders as "", and column names are not part of the string.
std::string cte_outcome(const Result<Projection, SqlError>& r) { return r.ok() ? cte_render(*r) : "ERROR: " + r.error().message(); }

// A recursive term with DISTINCT does not qualify for the row-by-row path;
// the stand-in runner ignores DISTINCT (the terms below yield no duplicates
// within a run), so both paths must give the same rows.
const char* const kPaths[] = {"", "DISTINCT "};

// Replaces the first {} only, and the text must contain one: otherwise find returns npos and
// replace throws std::out_of_range.
std::string with_path(std::string text, const char* path) {
  text.replace(text.find("{}"), 2, path);
  return text;
}

// The row 4 still passes n < 5 and yields 5; the row 5 does not pass, so the recursion ends with
// five rows.
TEST(RecursiveCte, CountsOnBothPaths) {
  for (const char* tail : kPaths) {
    MiniRunner runner;
    auto out = run(runner, with_path("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT {}n + 1 FROM r WHERE n < 5) "
                                     "SELECT n FROM r",
                                     tail));
    EXPECT_EQ(cte_outcome(out), "(Integer(1))(Integer(2))(Integer(3))(Integer(4))(Integer(5))") << tail;
    ASSERT_TRUE(out.ok());
    // The rendered rows carry no names, so the column name from the body's select list is checked
    // on its own.
    EXPECT_EQ(out->names, std::vector<std::string>{"n"});
  }
}

// The limit counts runs that add rows. With bound 10001 the 10,000th run would still add the row
// 10001, so it fails, while bound 10000 ends one productive run earlier. The failure returns no
// partial rows, just the error.
TEST(RecursiveCte, TenThousandthProductiveRunFails) {
  struct Case {
    int bound;
    std::string expected;
  } cases[] = {
      // 1..10000: the last row arrives on the 9,999th run, the 10,000th adds nothing.
      {10000, "10000 rows"},
      {10001, "ERROR: recursive CTE 'r' exceeded maximum iterations (10000)"},
      {20000, "ERROR: recursive CTE 'r' exceeded maximum iterations (10000)"},
  };
  for (const char* tail : kPaths) {
    for (const Case& c : cases) {
      MiniRunner runner;
      auto out = run(runner, with_path("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT {}n + 1 FROM r WHERE n < " +
                                           std::to_string(c.bound) + ") SELECT n FROM r",
                                       tail));
      // Compares the row count instead of the rendered rows, which would run to 10,000 entries in
      // a failure message.
      const std::string got = out.ok() ? std::to_string(out->rows.size()) + " rows" : "ERROR: " + out.error().message();
      EXPECT_EQ(got, c.expected) << c.bound << tail;
    }
  }
}

// First case: 1 gives 2, 2 gives 3, and 3 % 3 + 1 gives 1 again, which UNION has already seen, so
// nothing new is left to feed the next run. In the second, both anchor rows stay because UNION ALL
// joins them, yet the 1s from the recursive term are dropped as known. The third shows that LIMIT
// 2 inside the recursive body does not shorten the result, and the last that an empty anchor gives
// an empty CTE.
TEST(RecursiveCte, UnionStopsAtACycleAndKeepsAnchorDuplicates) {
  struct Case {
    std::string sql;
    std::string expected;
  } cases[] = {
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT {}n % 3 + 1 FROM r) SELECT n FROM r",
       "(Integer(1))(Integer(2))(Integer(3))"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT 1 UNION SELECT {}n FROM r) SELECT n FROM r",
       "(Integer(1))(Integer(1))"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT {}n + 1 FROM r WHERE n < 5 LIMIT 2) SELECT n FROM r",
       "(Integer(1))(Integer(2))(Integer(3))(Integer(4))(Integer(5))"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 WHERE FALSE UNION ALL SELECT {}n + 1 FROM r) SELECT n FROM r", ""},
  };
  for (const char* tail : kPaths) {
    for (const Case& c : cases) {
      const std::string text = with_path(c.sql, tail);
      MiniRunner runner;
      EXPECT_EQ(cte_outcome(run(runner, text)), c.expected) << text;
    }
  }
}

// DISTINCT keeps the term off the row-by-row path, so its runs go through the runner and show up
// in seen_sizes. If a run were given all rows so far, the sizes would grow as 2, 4, 6 instead of
// staying at 2.
TEST(RecursiveCte, EachRunSeesOnlyThePreviousRunsRows) {
  MiniRunner runner;
  auto out = run(runner,
                 "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT DISTINCT n + 10 FROM r "
                 "WHERE n < 30) SELECT n FROM r");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Two anchor rows plus three runs that add two each; the fourth run reads {31, 32} and adds
  // none.
  EXPECT_EQ(out->rows.size(), 8u);
  // Runs over {1, 2}, {11, 12}, {21, 22}, {31, 32}; then the body over r.
  EXPECT_EQ(runner.seen_sizes, (std::vector<std::size_t>{2, 2, 2, 2, 8}));

  MiniRunner empty;
  ASSERT_TRUE(run(empty, "WITH RECURSIVE r(n) AS (SELECT 1 WHERE FALSE UNION ALL SELECT DISTINCT n FROM r) "
                         "SELECT n FROM r")
                  .ok());
  EXPECT_EQ(empty.seen_sizes, std::vector<std::size_t>{0}) << "only the body read r; the term never ran";
}

// Two cases show that a CTE is executed even when the main body never reads it: the 1 / 0 in a
// fails the query, and so does b, which names c before c has been materialised. In the recursive
// alias case the count is compared with the anchor's single column.
TEST(WithQuery, Refusals) {
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"WITH r(a, b) AS (SELECT 1) SELECT * FROM r", "CTE 'r' column alias count mismatch: expected 2, got 1"},
      {"WITH RECURSIVE r(a, b) AS (SELECT 1 UNION ALL SELECT a FROM r) SELECT * FROM r",
       "CTE 'r' column alias count mismatch: expected 2, got 1"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n, n FROM r) SELECT * FROM r",
       "compound column count mismatch: left has 1, right has 2"},
      {"WITH RECURSIVE r(n) AS (SELECT n FROM r) SELECT * FROM r", "recursive CTE 'r' requires UNION or UNION ALL"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 INTERSECT SELECT n FROM r) SELECT * FROM r",
       "recursive CTE 'r' requires UNION or UNION ALL"},
      {"WITH a AS (SELECT 1 / 0) SELECT 2", "division by zero"},
      {"WITH a AS (SELECT 1 AS x), b AS (SELECT * FROM c), c AS (SELECT 1) SELECT 2", "table 'c' not found"},
  };
  for (const Case& c : cases) {
    MiniRunner runner;
    EXPECT_EQ(cte_outcome(run(runner, c.sql)), "ERROR: " + c.error) << c.sql;
  }
}

// RECURSIVE on a CTE that does not name itself changes nothing: a runs once, with no UNION needed.
// The last case shows both arms of a compound body reading the same CTE.
TEST(WithQuery, ScopesAndPlainCtesUnderRecursive) {
  struct Case {
    std::string sql;
    std::string expected;
  } cases[] = {
      {"WITH t AS (SELECT 42 AS x) SELECT * FROM t", "(Integer(42))"},
      {"WITH a AS (SELECT 1 AS x), b AS (SELECT x + 1 AS y FROM a) SELECT y FROM b", "(Integer(2))"},
      {"WITH RECURSIVE a AS (SELECT 5 AS x) SELECT x FROM a", "(Integer(5))"},
      {"WITH a AS (SELECT 1 AS x) SELECT x FROM a UNION ALL SELECT x + 1 FROM a", "(Integer(1))(Integer(2))"},
  };
  for (const Case& c : cases) {
    MiniRunner runner;
    EXPECT_EQ(cte_outcome(run(runner, c.sql)), c.expected) << c.sql;
  }
  // An inner WITH hides an outer name only inside its own scope.
  SharedNameMap outer;
  // The outer t holds 7 and the inner one 8, so the value alone tells which of the two a query
  // read.
  shared_name_map_insert(outer, "t", intermediate_result_new({"x"}, {{Value::integer(7)}}, {sql::Collation::Binary}));
  MiniRunner runner;
  auto inner = execute_with(runner, parse_query("WITH t AS (SELECT 8 AS x) SELECT x FROM t"), outer);
  EXPECT_EQ(cte_outcome(inner), "(Integer(8))");
  // Runs after the inner WITH on the same map: getting 7 shows that the earlier call left the
  // caller's entry for t as it was.
  EXPECT_EQ(cte_outcome(execute_with(runner, parse_query("SELECT x FROM t"), outer)), "(Integer(7))");
}

// Checks two entry points with the same INSERT body: execute_cte under RECURSIVE, and
// execute_query_body on the body alone. Each has its own refusal message.
TEST(WithQuery, DataModifyingBodiesAreRefused) {
  // Fails the test as soon as any body is executed. The refusal has to come before the plain CTE a
  // runs, although a is listed first and would succeed by itself.
  const CteBodyExecutor never = [](const sql::SelectBody&, const SharedNameMap&) -> Result<CteBody, SqlError> {
    ADD_FAILURE() << "nothing may run";
    return CteBody{};
  };
  sql::SelectQuery q = parse_query("WITH RECURSIVE a AS (SELECT 1) SELECT 1");
  sql::InsertStmt insert;
  insert.table = "t";
  // The INSERT is appended to the parsed tree by hand, as the second CTE, which is why the later
  // check picks index 1.
  q.ctes.push_back(sql::CteDefinition{"d", {}, sql::SelectBody{sql::Box<sql::InsertStmt>(insert)}});
  auto out = execute_cte(q.ctes, true, {}, eval::kNoParameters, nullptr, never);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "unsupported: Recursive self-references in data-modifying statements are not allowed");

  MiniRunner runner;
  auto body = execute_query_body(runner, q.ctes[1].body, {});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "unsupported: DML CTE bodies require an active write transaction");
}

// Without the token this query would succeed, so the interrupted error can only come from the
// cancelled token, which the runner hands out through cancel().
TEST(WithQuery, TrippedTokenFailsBeforeAnyCte) {
  CancelToken token;
  token.cancel();
  MiniRunner runner;
  runner.token = &token;
  auto out = run(runner, "WITH a AS (SELECT 1) , b AS (SELECT 2) SELECT 1");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_interrupted());
}

// The name matches regardless of case and as a whole, so R counts and rr does not. FROM and JOIN
// sources count, but a reference inside a subquery of the select list does not.
TEST(WithQuery, CteBodyReferencesName) {
  struct Case {
    std::string sql;
    bool refers;
  } cases[] = {
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT n FROM R) SELECT 1", true},
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT n FROM t JOIN r ON true) SELECT 1", true},
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT (SELECT n FROM r)) SELECT 1", false},
      {"WITH RECURSIVE r AS (SELECT 1 FROM rr) SELECT 1", false},
  };
  for (const Case& c : cases) {
    const sql::SelectQuery q = parse_query(c.sql);
    EXPECT_EQ(cte_body_references_name(q.ctes[0].body, "r"), c.refers) << c.sql;
  }
}

// When inlined, the CTE's WHERE goes before the outer one, joined by AND, and an outer star
// becomes the CTE's select list. The outer alias is kept so that x.id still resolves. That is also
// why items.id inside the CTE blocks inlining: after the merge the table goes by c. A CTE that
// selects a star lets any outer column name through, while one with a list blocks names it does
// not expose, such as v.
TEST(WithQuery, InlinesOnlyASingleSimpleCte) {
  struct Case {
    std::string sql;
    std::string merged;  // "" when not inlined: FROM, alias, WHERE, select list
  } cases[] = {
      {"WITH c AS (SELECT id, v FROM items WHERE v > 0) SELECT id FROM c WHERE id < 10",
       "items AS c WHERE v > 0 AND id < 10: id"},
      {"WITH c AS (SELECT id, v FROM items) SELECT * FROM c AS x WHERE x.id = 1", "items AS x WHERE x.id = 1: id, v"},
      {"WITH c AS (SELECT * FROM items WHERE v > 0) SELECT anything FROM C", "items AS c WHERE v > 0: anything"},
      {"WITH c AS (SELECT id FROM items) SELECT * FROM c ORDER BY id LIMIT 3", "items AS c: id"},
      // Not inlined:
      {"WITH c AS (SELECT DISTINCT id FROM items) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items LIMIT 1) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items ORDER BY id) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items) SELECT v FROM c", ""},
      {"WITH c AS (SELECT id AS k FROM items) SELECT k FROM c", ""},
      {"WITH c AS (SELECT id, id FROM items) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items WHERE items.id > 0) SELECT id FROM c", ""},
      {"WITH c(k) AS (SELECT id FROM items) SELECT k FROM c", ""},
      {"WITH RECURSIVE c AS (SELECT id FROM items) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items), d AS (SELECT 1) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items) SELECT id FROM c JOIN c AS d ON true", ""},
      {"WITH c AS (SELECT id FROM items) SELECT id FROM c WHERE id IN (SELECT 1)", ""},
      {"WITH c AS (SELECT id FROM items WHERE id IN (SELECT 1)) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items) SELECT id FROM other", ""},
      {"WITH c AS (SELECT id FROM items GROUP BY id) SELECT id FROM c", ""},
      {"WITH c AS (SELECT id FROM items) SELECT id FROM c UNION SELECT 1", ""},
  };
  for (const Case& c : cases) {
    const sql::SelectQuery q = parse_query(c.sql);
    auto merged = try_inline_single_cte(q);
    std::string got;
    // A query that is not inlined leaves got empty, which is how the table marks those cases.
    if (merged) {
      const sql::SelectStmt& s = *merged->as<sql::SelectStmt>();
      // A missing alias shows up as "?", which matches no expected string, so a merge that loses
      // the alias fails the comparison.
      got = s.from + " AS " + s.from_alias.value_or("?");
      if (s.where_clause) got += " WHERE " + sql::expr_to_sql(**s.where_clause);
      got += ":";
      for (std::size_t i = 0; i < s.columns.size(); ++i) {
        got += i ? ", " : " ";
        got += s.columns[i].kind == sql::SelectItem::Kind::Expr ? sql::expr_to_sql(**s.columns[i].expr) : "*";
      }
    }
    EXPECT_EQ(got, c.merged) << c.sql;
  }
}

}  // namespace
}  // namespace viduvurar::exec
