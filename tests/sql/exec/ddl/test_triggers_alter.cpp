// Trigger firing through the entry points the write executors call, with a
// recording body runner; ALTER TABLE over rows.
#include <gtest/gtest.h>

#include <functional>

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/ddl/alter_table.hpp"
#include "sql/exec/ddl/ddl_fixture.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/exec/ddl/rename_refs.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/txn_state.hpp"

namespace viduvurar::exec::testing {
namespace {

using sql::Value;

// Turns a row into text with a semicolon after each value, so two rows compare as strings and a
// mismatch prints readably.
std::string shown(const std::vector<Value>& row) {
  std::string out;
  for (const Value& v : row) out += sql::debug_string(v) + ";";
  return out;
}

// Records the target table of every INSERT a trigger body runs, and what
// the thread shows the body (NEW values, transition tables).
class RecordingRunner final : public TriggerBodyRunner {
 public:
  std::vector<std::string> targets;
  // Gains one element for each body statement, INSERT or not, whereas targets grows only for
  // INSERTs; the two line up only when the bodies consist of INSERTs. An empty element means there
  // was no NEW row, as in a statement trigger.
  std::vector<std::optional<Value>> new_ids;
  // Extra work a test runs inside the body; when set, its result becomes the body's result, so its
  // error reaches the firing call.
  std::function<Result<void, sql::SqlError>(storage::WriteTxn&, catalog::Catalog&)> also;

  // The statement is recorded and not executed. No row reaches la or lb, and an INSERT into t does
  // not fire t's triggers again unless the also callback does so itself.
  Result<void, sql::SqlError> run_body_statement(storage::WriteTxn& txn, catalog::Catalog& c,
                                                 const sql::Statement& s) override {
    if (const auto* ins = s.as<sql::InsertStmt>()) targets.push_back(ins->table);
    std::optional<eval::TriggerRows> rows = eval::current_trigger_rows();
    new_ids.push_back(rows && rows->new_row ? std::optional<Value>((*rows->new_row)[0]) : std::nullopt);
    if (also) return also(txn, c);
    return {};
  }
};

class TriggerFiring : public DdlTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it opens the connection that ok uses.
    DdlTest::SetUp();
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, qty REAL)");
    ok("CREATE TABLE la (id INTEGER PRIMARY KEY)");
    ok("CREATE TABLE lb (id INTEGER PRIMARY KEY)");
  }

  // Fires the AFTER INSERT row triggers of t for one NEW row in a write
  // transaction of the connection's catalog; the transaction is dropped.
  Result<bool, sql::SqlError> fire(const std::vector<Value>& row, sql::TriggerTiming timing = sql::TriggerTiming::After) {
    auto w = db_->begin_write();
    EXPECT_TRUE(w.ok());
    // Reloads the connection's catalog through the write transaction, so triggers created or
    // disabled by earlier statements are seen.
    EXPECT_TRUE(catalog::load_catalog(c_->catalog, *db_, *w).ok());
    // The runner is installed only while this scope lives, and the triggers have to fire inside
    // it.
    TriggerBodyRunnerScope scope(&runner_);
    // A copy, so the column list passed below stays valid whatever a trigger body does to the
    // catalog.
    const sql::TableSchema t = *catalog::find_table(c_->catalog, "t");
    return fire_triggers(*w, c_->catalog, "t", timing, TriggerEventRequest{}, nullptr, &row, t.columns);
  }

  // A member, so the records outlive fire. They pile up over several calls, and tests clear
  // targets in between.
  RecordingRunner runner_;
};

TEST_F(TriggerFiring, RowTriggersFireInNameOrderWithNewRow) {
  // b_trig is created before a_trig so that name order and creation order differ; la before lb can
  // then only come from the names.
  ok("CREATE TRIGGER b_trig AFTER INSERT ON t FOR EACH ROW INSERT INTO lb VALUES (NEW.id)");
  ok("CREATE TRIGGER a_trig AFTER INSERT ON t FOR EACH ROW INSERT INTO la VALUES (NEW.id)");
  // Must stay silent, as fire asks for the After timing by default. If it ran, targets would hold
  // a third entry.
  ok("CREATE TRIGGER before_trig BEFORE INSERT ON t FOR EACH ROW INSERT INTO la VALUES (NEW.id)");
  auto fired = fire({Value::integer(7), Value::real(1.0)});
  ASSERT_TRUE(fired.ok()) << fired.error().message();
  // False means that no trigger took the place of the write; the INSTEAD OF test below gets true.
  EXPECT_FALSE(*fired);
  EXPECT_EQ(runner_.targets, (std::vector<std::string>{"la", "lb"}));
  ASSERT_EQ(runner_.new_ids.size(), 2u);
  ASSERT_TRUE(runner_.new_ids[0].has_value());
  EXPECT_EQ(sql::debug_string(*runner_.new_ids[0]), sql::debug_string(Value::integer(7)));
  // The NEW row shown to the body must be taken down again once firing is over.
  EXPECT_FALSE(eval::trigger_rows_installed());

  // A disabled trigger is never selected.
  ok("ALTER TABLE t DISABLE TRIGGER a_trig");
  runner_.targets.clear();
  ASSERT_TRUE(fire({Value::integer(8), Value::real(1.0)}).ok());
  EXPECT_EQ(runner_.targets, (std::vector<std::string>{"lb"}));
}

TEST_F(TriggerFiring, WhenConditionTruth) {
  ok("CREATE TRIGGER w AFTER INSERT ON t FOR EACH ROW WHEN (NEW.qty) INSERT INTO la VALUES (NEW.id)");
  ok("CREATE TABLE q (id INTEGER PRIMARY KEY, qty INTEGER)");
  const struct {
    Value qty;
    // The value goes to the trigger as given, without conversion to the column's REAL type, so the
    // condition meets integers and booleans too. Truth depends on the type: REAL 0.0 fires, while
    // INTEGER 0, NULL and false do not.
    bool fires;
  } cases[] = {{Value::real(2.5), true}, {Value::real(0.0), true}, {Value::integer(0), false},
               {Value::null(), false}, {Value::integer(-1), true}, {Value::boolean(false), false}};
  for (const auto& k : cases) {
    runner_.targets.clear();
    ASSERT_TRUE(fire({Value::integer(1), k.qty}).ok());
    EXPECT_EQ(runner_.targets.size(), k.fires ? 1u : 0u) << sql::debug_string(k.qty);
  }
}

TEST_F(TriggerFiring, RecursionStopsAtTheDepthLimit) {
  ok("CREATE TRIGGER again AFTER INSERT ON t FOR EACH ROW INSERT INTO t VALUES (NEW.id + 1, 1.0)");
  std::uint32_t deepest = 0;
  // Stands in for the recursive INSERT: the body fires the same trigger again, one level deeper
  // each time, with a constant row since only the depth matters.
  runner_.also = [&](storage::WriteTxn& txn, catalog::Catalog& c) -> Result<void, sql::SqlError> {
    deepest = std::max(deepest, trigger_depth());
    const sql::TableSchema t = *catalog::find_table(c, "t");
    const std::vector<Value> row{Value::integer(1), Value::real(1.0)};
    // Passes the error outwards through each nested level, which is how the innermost refusal
    // becomes the result of the first call.
    VIDU_TRY(fire_triggers(txn, c, "t", sql::TriggerTiming::After, TriggerEventRequest{}, nullptr, &row, t.columns));
    return {};
  };
  auto fired = fire({Value::integer(1), Value::real(1.0)});
  ASSERT_FALSE(fired.ok());
  EXPECT_EQ(fired.error().message(), "unsupported: trigger recursion limit (32) exceeded");
  // A body still runs at the limit itself; it is the firing beyond it that is refused.
  EXPECT_EQ(deepest, kTriggerDepthLimit);
  // The depth and the installed rows must unwind on the error path too, or later triggers on this
  // thread would start from a false depth.
  EXPECT_EQ(trigger_depth(), 0u);
  EXPECT_FALSE(eval::trigger_rows_installed());
}

TEST_F(TriggerFiring, StatementTriggerSeesItsTransitionTableOnlyWhileItRuns) {
  ok("CREATE TRIGGER s AFTER INSERT ON t REFERENCING NEW TABLE AS ins FOR EACH STATEMENT "
     "INSERT INTO la SELECT id FROM ins");
  std::string tree;
  std::uint64_t rows_seen = 0;
  runner_.also = [&](storage::WriteTxn& txn, catalog::Catalog& c) -> Result<void, sql::SqlError> {
    // Looked up in capitals although declared as ins, so the lookup has to ignore case.
    const sql::TableSchema* ins = catalog::find_table(c, "INS");
    if (ins == nullptr) return Err{sql::SqlError::table_not_found("ins")};
    // The schema found under the alias carries the name of the temporary tree, kept here to check
    // after the trigger that the tree is gone.
    tree = ins->name;
    rows_seen = VIDU_TRY(txn.table_entry_count(tree));
    return {};
  };
  // Done by hand instead of through fire, which drops its transaction on return: the checks below
  // need the same transaction still open.
  auto w = db_->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(catalog::load_catalog(c_->catalog, *db_, *w).ok());
  TriggerBodyRunnerScope scope(&runner_);
  const sql::TableSchema t = *catalog::find_table(c_->catalog, "t");
  const std::vector<std::vector<Value>> rows{{Value::integer(1), Value::real(1.0)},
                                             {Value::integer(2), Value::real(2.0)},
                                             {Value::integer(3), Value::null()}};
  TriggerEventRequest insert;
  // The empty list stands for the old rows, as an INSERT has none. This call builds the transition
  // table, runs the statement trigger and removes the table again.
  auto done = build_transition_tables(*w, c_->catalog, "t", sql::TriggerTiming::After, insert, t.columns, {}, rows);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(runner_.targets, (std::vector<std::string>{"la"}));
  EXPECT_EQ(rows_seen, 3u);
  // rfind from position 0 tests for a prefix. The tree's name starts with the trigger's name s and
  // ends with the side it holds.
  EXPECT_EQ(tree.rfind("__trans_s_", 0), 0u) << tree;
  EXPECT_EQ(tree.substr(tree.size() - 4), "_new");
  EXPECT_TRUE(c_->catalog.transition_tables.empty());
  // Counting fails because the tree was removed within this same transaction, not by a rollback.
  EXPECT_FALSE(w->table_entry_count(tree).ok());
  EXPECT_EQ(catalog::find_table(c_->catalog, "ins"), nullptr);
  // Row events do not fire statement triggers, and the reverse.
  runner_.targets.clear();
  std::vector<Value> one{Value::integer(9), Value::real(1.0)};
  ASSERT_TRUE(fire_triggers(*w, c_->catalog, "t", sql::TriggerTiming::After, insert, nullptr, &one, t.columns).ok());
  EXPECT_TRUE(runner_.targets.empty());
}

TEST_F(TriggerFiring, InsteadOfAnswersThatTheBodyRan) {
  ok("CREATE VIEW v AS SELECT 1 AS id");
  ok("CREATE TRIGGER vi INSTEAD OF INSERT ON v FOR EACH ROW INSERT INTO la VALUES (NEW.id)");
  {
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(catalog::load_catalog(c_->catalog, *db_, *w).ok());
    TriggerBodyRunnerScope scope(&runner_);
    // Borrows the columns of la, whose single id column has the same shape as the view's output.
    const std::vector<sql::ColumnDef> columns = catalog::find_table(c_->catalog, "la")->columns;
    const std::vector<Value> row{Value::integer(4)};
    auto fired = fire_triggers(*w, c_->catalog, "V", sql::TriggerTiming::InsteadOf, {}, nullptr, &row, columns);
    ASSERT_TRUE(fired.ok());
    // True tells the caller that the body ran in place of the write on the view.
    EXPECT_TRUE(*fired);
  }
  // Dropping the view drops its INSTEAD OF trigger with it.
  ok("DROP VIEW v");
  // Recreated under the same name, because a trigger left behind would show up on the new view.
  ok("CREATE VIEW v AS SELECT 1 AS id");
  EXPECT_TRUE(triggers_of_table(c_->catalog, "v").empty());
}

// ---- ALTER TABLE over rows --------------------------------------------------

class AlterRows : public DdlTest {
 protected:
  // The decoded rows of a table as the catalog now describes it.
  std::vector<std::vector<Value>> decoded(const std::string& table) {
    // Decoding uses the present schema on bytes that may have been written under an older one,
    // which is how added and dropped columns are put to the test.
    const sql::TableSchema t = *c_->table_schema(table);
    const eval::ColumnScope scope = eval::build_column_scope(t.columns);
    std::vector<std::vector<Value>> out;
    const Entries stored = *entries(table);
    for (const auto& [k, v] : stored) {
      auto row = plan::decode_row_values(t, scope, ByteView(k.data(), k.size()), ByteView(v.data(), v.size()), nullptr);
      EXPECT_TRUE(row.ok());
      out.push_back(std::move(row).value());
    }
    return out;
  }
};

TEST_F(AlterRows, AddColumnOnANonEmptyTable) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  put_rows("t", {{Value::integer(1), Value::integer(10)}, {Value::integer(2), Value::integer(20)}});
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL",
       "unsupported: cannot add NOT NULL column without DEFAULT to non-empty table"},
      {"ALTER TABLE t ADD COLUMN s INTEGER GENERATED ALWAYS AS (a * 2) STORED",
       "unsupported: cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"},
      {"ALTER TABLE t ADD COLUMN d TIMESTAMP DEFAULT now()",
       "unsupported: cannot add a column whose DEFAULT calls non-deterministic function 'now' to non-empty table"},
      {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7", ""},
      {"ALTER TABLE t ADD COLUMN nn INTEGER NOT NULL DEFAULT 5", ""},
      {"ALTER TABLE t ADD COLUMN v INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL", ""},
  };
  // The cases run in order on one table. The first three are refused and must add nothing; an
  // empty expected text means success, so the columns end up as id, a, c, nn, v.
  for (const auto& k : cases) EXPECT_EQ(run(k.sql), k.error) << k.sql;
  // Rows that predate the columns read their DEFAULTs; the VIRTUAL column is computed.
  const auto rows = decoded("t");
  ASSERT_EQ(rows.size(), 2u);
  // Row 1 was stored with a = 10 alone. It reads c = 7 and nn = 5 from their defaults, and v is
  // computed as 10 + 1 = 11.
  EXPECT_EQ(shown(rows[0]), shown({Value::integer(1), Value::integer(10), Value::integer(7), Value::integer(5),
                                   Value::integer(11)}));
  // A dropped column's position is retired; a new column takes a fresh one.
  ok("ALTER TABLE t DROP COLUMN c");
  // Same name as the dropped column but without a default. Were the old position reused, existing
  // rows could read its former content instead of NULL.
  ok("ALTER TABLE t ADD COLUMN c TEXT");
  // Row 2 now reads id 2, a 20, nn 5, v 20 + 1 = 21, and the new c comes last as NULL.
  EXPECT_EQ(shown(decoded("t")[1]),
            shown({Value::integer(2), Value::integer(20), Value::integer(5), Value::integer(21), Value::null()}));
}

TEST_F(AlterRows, RenameColumnRewritesExpressionsOnTheirSyntax) {
  // Holds traps for a plain text replacement: amount begins with the old name, and the strings
  // 'abc' and 'a' contain it. None of them may change.
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER CHECK (a <> 3), amount INTEGER, "
     "g INTEGER GENERATED ALWAYS AS (a + amount) VIRTUAL, CHECK (amount > 0), CHECK (a > 0 AND 'abc' <> 'a'))");
  ok("ALTER TABLE t RENAME COLUMN a TO b");
  sql::TableSchema t = *c_->table_schema("t");
  EXPECT_EQ(t.columns[1].name, "b");
  EXPECT_EQ(*t.columns[1].check_sql, "b <> 3");
  EXPECT_EQ(*t.columns[3].generated_sql, "b + amount");
  // The CHECK written on column a is kept with the column in check_sql, so this list has just the
  // two table-level ones.
  ASSERT_EQ(t.checks.size(), 2u);
  EXPECT_EQ(t.checks[0].sql, "amount > 0");
  EXPECT_EQ(t.checks[1].sql, "b > 0 AND 'abc' <> 'a'");
  // A name that needs quotes is quoted, so it stays one identifier.
  ok("ALTER TABLE t RENAME COLUMN b TO \"b-c\"");
  // Read again because t is a copy taken before the second rename.
  t = *c_->table_schema("t");
  EXPECT_EQ(t.checks[1].sql, "\"b-c\" > 0 AND 'abc' <> 'a'");
  // The rewritten texts load again from the file.
  auto other = connection::testing::open(db_);
  EXPECT_EQ(other->table_schema("t")->checks[1].sql, t.checks[1].sql);
}

TEST(RenameRefs, TouchesOnlyColumnReferences) {
  const struct {
    const char* text;
    const char* out;  // nullptr: unchanged
  } cases[] = {
      {"amount > 0", nullptr},
      {"a > 0", "z > 0"},
      {"A IS NULL OR a BETWEEN 1 AND 2", "z IS NULL OR z BETWEEN 1 AND 2"},
      {"t.a = 'a'", "t.z = 'a'"},
      {"a(1) > \"a\"", "a(1) > z"},
      {"CAST(a AS TEXT) LIKE 'a%'", "CAST(z AS TEXT) LIKE 'a%'"},
  };
  for (const auto& k : cases) {
    auto r = rename_column_in_expr(k.text, "a", "z");
    ASSERT_TRUE(r.ok()) << k.text << ": " << r.error().message();
    if (k.out == nullptr) {
      // An unchanged expression is reported as an empty optional, distinct from an error and from
      // a rewritten text.
      EXPECT_FALSE(r->has_value()) << k.text;
    } else {
      ASSERT_TRUE(r->has_value()) << k.text;
      EXPECT_EQ((*r)->sql, k.out);
    }
  }
}

}  // namespace
}  // namespace viduvurar::exec::testing

namespace viduvurar::exec::testing {
namespace {

// Deferred foreign-key checks queued before a rename follow the new names.
TEST_F(AlterRows, RenamesReachTheDeferredChecks) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))");
  // The queue belongs to one write transaction, so the checks are queued and both ALTERs run on
  // this same one instead of through the connection.
  auto w = db_->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(catalog::load_catalog(c_->catalog, *db_, *w).ok());
  // Gives the child table, key bytes, child columns, parent table and parent columns. The key
  // bytes are arbitrary, as no check is run here.
  sql::txn_state(*w).fk_checks.push_back({"c", {1, 2}, {"pid"}, "p", {"id"}});
  // Mentions neither p nor c, so neither rename may copy it.
  sql::txn_state(*w).fk_checks.push_back({"other", {3}, {"x"}, "q", {"y"}});
  auto alter = [&](std::string_view sql) {
    auto s = sql::parse_single_statement(sql, false);
    ASSERT_TRUE(s.ok());
    auto r = execute_alter_table_entry(*w, c_->catalog, *s->as<sql::AlterTableStmt>());
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  alter("ALTER TABLE p RENAME COLUMN id TO pk");
  alter("ALTER TABLE c RENAME TO child");
  const auto& q = sql::txn_state(*w).fk_checks;
  // The entries stay in order; each rename appends renamed copies.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].parent_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(q[1].child_table, "other");
  EXPECT_EQ(q[2].parent_columns, std::vector<std::string>{"pk"});
  EXPECT_EQ(q[2].child_table, "c");
  EXPECT_EQ(q[3].child_table, "child");
  // Copied from q[0], so it still names the old parent column, while q[4] comes from q[2] and
  // carries both new names.
  EXPECT_EQ(q[3].parent_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(q[4].child_table, "child");
  EXPECT_EQ(q[4].parent_columns, std::vector<std::string>{"pk"});
}

}  // namespace
}  // namespace viduvurar::exec::testing
