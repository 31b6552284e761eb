// The cached join executor of compiled plans: inputs read once per commit
// generation, the size limit of the cache, driving-key lookups, and the
// cache left empty by a cancelled build.
#include <gtest/gtest.h>

#include "../exec_test_util.hpp"
#include "join_test_util.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/select/cached_join.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec::test {
namespace {

class CachedJoin : public plan::testing::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    ASSERT_EQ(create({"CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)",
                      "CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, pid INTEGER)"}),
              "");
    write("c", {{I(1), T("x")}, {I(2), T("y")}});
    write("o", {{I(10), I(1), I(100)}, {I(11), I(1), I(101)}, {I(12), I(2), N()}, {I(13), I(3), I(100)}});
  }

  void write(const char* table, const std::vector<JRow>& rows) {
    storage::WriteTxn w = begin_write();
    plan::testing::write_table_rows(w, *catalog::find_table(catalog_, table), rows);
    ASSERT_TRUE(w.commit().ok());
  }

  // The block's compiled join part, with the driving key given by the test.
  JoinPlan compile(const sql::SelectStmt& block, std::optional<std::vector<KeyTerm>> driving = std::nullopt) {
    std::optional<JoinPlan> p = compile_join_plan(catalog_, block);
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    p->driving_key = std::move(driving);
    return std::move(*p);
  }

  std::string run(const JoinPlan& p, JoinInputCache& cache, const sql::SelectStmt& block,
                  std::initializer_list<std::size_t> show, std::vector<Value> params = {},
                  CancelTokenRef token = nullptr) {
    storage::ReadTxn snapshot = db_->begin_read();
    if (token) snapshot.set_cancel(token);
    auto out = cached_join_rows(p, cache, snapshot, block, params);
    if (!out.ok()) return "ERROR: " + out.error().message();
    return render_rows(out->rows, show);
  }
};

TEST_F(CachedJoin, InputsAreReadOncePerCommitGeneration) {
  const sql::SelectStmt block = parse_block("SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id");
  const JoinPlan p = compile(block);
  JoinInputCache cache;
  EXPECT_EQ(run(p, cache, block, {0, 1}), "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))");
  const JoinInputs* first = cache.inputs.get();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(std::holds_alternative<IntegerKeysIndex>(first->join_indexes[0]));
  EXPECT_EQ(run(p, cache, block, {0, 1}), "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))");
  EXPECT_EQ(cache.inputs.get(), first) << "no commit, no new read";

  write("c", {{I(3), T("z")}});
  EXPECT_EQ(run(p, cache, block, {0, 1}), "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))(13,Text(\"z\"))");
  EXPECT_NE(cache.inputs.get(), first);
}

TEST_F(CachedJoin, JoinKinds) {
  struct Case {
    const char* sql;
    std::vector<std::size_t> show;  // o.id and c.name: the kept columns, a residual ON condition or not
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT o.id, c.name FROM o LEFT JOIN c ON o.cid = c.id", {0, 1},
       "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))(13,None)"},
      {"SELECT o.id, c.name FROM o RIGHT JOIN c ON o.pid = c.id", {0, 1}, "(None,Text(\"x\"))(None,Text(\"y\"))"},
      {"SELECT o.id, c.name FROM o FULL JOIN c ON o.cid = c.id AND c.id > 1", {0, 1},
       "(10,None)(11,None)(12,Text(\"y\"))(13,None)(None,Text(\"x\"))"},
      // The FROM table's own conjunct drives its read; the rest of WHERE is the pipeline's.
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = 12", {0, 1}, "(12,Text(\"y\"))"},
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id >= 11 AND c.name = 'x'", {0, 1},
       "(11,Text(\"x\"))(12,Text(\"y\"))"},  // the kept right inputs stay whole
      // Left of a RIGHT JOIN the FROM table is null-extended: read whole.
      {"SELECT o.id, c.name FROM o RIGHT JOIN c ON o.cid = c.id WHERE o.id IS NULL", {0, 1},
       "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))"},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt block = parse_block(c.sql);
    const JoinPlan p = compile(block);
    JoinInputCache cache;
    storage::ReadTxn snapshot = db_->begin_read();
    auto out = cached_join_rows(p, cache, snapshot, block, {});
    ASSERT_TRUE(out.ok()) << c.sql;
    std::string got;
    for (const JRow& r : out->rows) got += render_rows({r}, {c.show[0], c.show[1]});
    EXPECT_EQ(got, c.expected) << c.sql;
  }
}

TEST_F(CachedJoin, TextKeyAmongIntegersUsesTheGeneralIndex) {
  write("c", {{I(5), T("w")}});
  ASSERT_EQ(create({"CREATE TABLE m (id INTEGER PRIMARY KEY, k TEXT)"}), "");
  write("m", {{I(1), T("1")}, {I(2), T("two")}});
  const sql::SelectStmt block = parse_block("SELECT c.id, m.id FROM c JOIN m ON c.id = m.k");
  const JoinPlan p = compile(block);
  JoinInputCache cache;
  EXPECT_EQ(run(p, cache, block, {0, 1}), "");  // INTEGER 1 never equals TEXT '1'
  ASSERT_NE(cache.inputs, nullptr);
  EXPECT_TRUE(std::holds_alternative<JoinHashTable>(cache.inputs->join_indexes[0]));
}

TEST_F(CachedJoin, DrivingKeyReadsOneRow) {
  const sql::SelectStmt block = parse_block("SELECT o.id, c.name FROM o LEFT JOIN c ON o.cid = c.id WHERE o.id = $1");
  const JoinPlan p = compile(block, std::vector<KeyTerm>{KeyTerm::parameter(1)});
  JoinInputCache cache;
  EXPECT_EQ(run(p, cache, block, {0, 1}, {I(12)}), "(12,Text(\"y\"))");
  EXPECT_EQ(run(p, cache, block, {0, 1}, {I(13)}), "(13,None)");
  EXPECT_EQ(run(p, cache, block, {0, 1}, {I(99)}), "");
  // A parameter that cannot be a key scans the table through the FROM
  // table's own conjunct, which no row passes.
  EXPECT_EQ(run(p, cache, block, {0, 1}, {T("abc")}), "");
  EXPECT_EQ(run(p, cache, block, {0, 1}, {}), "ERROR: parameter count mismatch: expected 1, got 0");
}

// Which compiled plans get a driving key or filter from their WHERE clause.
TEST_F(CachedJoin, DrivingKeyAndFilterFromWhere) {
  struct Case {
    const char* sql;
    bool key;
    bool filter;
  };
  const Case cases[] = {
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = $1", true, true},
      {"SELECT x.id, c.name FROM o AS x JOIN c ON x.cid = c.id WHERE 12 = x.id", true, true},
      {"SELECT o.id, c.name FROM o LEFT JOIN c ON o.cid = c.id WHERE o.id = 12 AND o.pid > 1", false, true},
      {"SELECT o.id, c.name FROM o LEFT JOIN c ON o.cid = c.id WHERE c.id = 1", false, false},
      {"SELECT o.id, c.name FROM o RIGHT JOIN c ON o.cid = c.id WHERE o.id = 12", false, false},
      {"SELECT o.id, c.name FROM o FULL JOIN c ON o.cid = c.id WHERE o.id = 12", false, false},
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = c.id", false, false},
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id > random()", false, false},
      {"SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = 12 OR c.id = 1", false, false},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt block = parse_block(c.sql);
    std::optional<JoinPlan> p = compile_join_plan(catalog_, block);
    ASSERT_TRUE(p.has_value()) << c.sql;
    EXPECT_EQ(p->driving_key.has_value(), c.key) << c.sql;
    EXPECT_EQ(p->driving_filter.has_value(), c.filter) << c.sql;
  }
}

// Inputs found stale are not read again while looking the few left keys up
// costs less: each run at one generation spends its left rows times
// kProbeCost, and the run that finds the spent lookups at the table's row
// count reads the table into the cache. A commit before each run starts the
// count again, so such runs never read the table.
TEST_F(CachedJoin, StaleInputsAreLookedUpUntilTheLookupsCostARead) {
  std::vector<JRow> more;
  for (std::int64_t i = 3; i <= 30; ++i) more.push_back({I(i), T("n")});
  write("c", more);
  const sql::SelectStmt block = parse_block("SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = $1");
  const JoinPlan p = compile(block, std::vector<KeyTerm>{KeyTerm::parameter(1)});
  JoinInputCache cache;
  // 30 rows, 3 a run: ten runs look the key up, the eleventh reads.
  for (int k = 1; k <= 10; ++k) {
    EXPECT_EQ(run(p, cache, block, {0, 1}, {I(12)}), "(12,Text(\"y\"))");
    EXPECT_EQ(cache.inputs, nullptr) << "run " << k;
  }
  EXPECT_EQ(run(p, cache, block, {0, 1}, {I(13)}), "(13,Text(\"n\"))");
  ASSERT_NE(cache.inputs, nullptr);
  const JoinInputs* filled = cache.inputs.get();
  EXPECT_EQ(run(p, cache, block, {0, 1}, {I(11)}), "(11,Text(\"x\"))");
  EXPECT_EQ(cache.inputs.get(), filled);

  // A commit of each side before every run: every run sees both rows, none
  // reads the table.
  for (std::int64_t i = 0; i < 5; ++i) {
    write("c", {{I(31 + i), T("m")}});
    write("o", {{I(20 + i), I(31 + i), N()}});
    std::string want = std::to_string(20 + i);
    want.insert(want.begin(), '(');
    want += ",Text(\"m\"))";
    EXPECT_EQ(run(p, cache, block, {0, 1}, {I(20 + i)}), want);
    EXPECT_EQ(cache.inputs.get(), filled) << "commit " << i;
  }
  // Then unchanged: 35 rows, so the last run above and eleven more look up,
  // the next reads.
  int lookups = 0;
  while (cache.inputs.get() == filled && lookups < 20) {
    EXPECT_EQ(run(p, cache, block, {0, 1}, {I(24)}), "(24,Text(\"m\"))");
    if (cache.inputs.get() == filled) ++lookups;
  }
  EXPECT_EQ(lookups, 11);
  ASSERT_NE(cache.inputs, nullptr);
  EXPECT_EQ(cache.inputs->right_rows[0].size(), 35u);
}

TEST_F(CachedJoin, LargeInputsAreNotCached) {
  ASSERT_EQ(create({"CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, d INTEGER, "
                    "e INTEGER, f INTEGER, g INTEGER)"}),
            "");
  // 32,768 rows of 8 columns: exactly the limit, cached; one row more is not.
  std::vector<JRow> rows;
  std::size_t matches = 0;
  for (std::int64_t i = 0; i < 32'768; ++i) {
    rows.push_back({I(i), I(i % 3), N(), N(), N(), N(), N(), N()});
    if (i % 3 != 0) ++matches;
  }
  write("w", rows);
  const sql::SelectStmt block = parse_block("SELECT c.id, w.id FROM c JOIN w ON c.id = w.a");
  const JoinPlan p = compile(block);
  JoinInputCache cache;
  EXPECT_EQ(run(p, cache, block, {}).size(), 2 * matches);
  ASSERT_NE(cache.inputs, nullptr);
  const std::uint64_t cached_generation = cache.inputs->generation;

  write("w", {{I(40'000), I(1), N(), N(), N(), N(), N(), N()}});
  JoinInputCache fresh;
  EXPECT_EQ(run(p, fresh, block, {}).size(), 2 * (matches + 1));
  EXPECT_EQ(fresh.inputs, nullptr);
  // The oversized inputs serve the run; the cache keeps what it held.
  EXPECT_EQ(run(p, cache, block, {}).size(), 2 * (matches + 1));
  EXPECT_EQ(cache.inputs->generation, cached_generation);
}

TEST_F(CachedJoin, RunsThroughThePipeline) {
  const sql::SelectStmt block =
      parse_block("SELECT c.name, o.id FROM o JOIN c ON o.cid = c.id WHERE o.id > 10 ORDER BY o.id DESC");
  const JoinPlan p = compile(block);
  JoinInputCache cache;
  storage::ReadTxn snapshot = db_->begin_read();
  auto out = execute_cached_join(p, cache, snapshot, block, {});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->names, (std::vector<std::string>{"c.name", "o.id"}));  // as the uncompiled path names them
  EXPECT_EQ(render_rows(out->rows, {0, 1}), "(Text(\"y\"),12)(Text(\"x\"),11)");
}

TEST_F(CachedJoin, CancelledBuildCachesNothing) {
  const sql::SelectStmt block = parse_block("SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id");
  const JoinPlan p = compile(block);
  JoinInputCache cache;
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  EXPECT_EQ(run(p, cache, block, {0, 1}, {}, token), "ERROR: storage error: the operation was cancelled");
  EXPECT_EQ(cache.inputs, nullptr);
}

}  // namespace
}  // namespace viduvurar::exec::test
