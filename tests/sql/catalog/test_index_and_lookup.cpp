// Index entries and builds, trigger selection, transition tables, and the
// lookup order of table names.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/stored_eval.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/triggers.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::catalog::testing {
namespace {

using sql::Value;

// Checks index entry encoding, index builds, trigger conditions and selection, transition tables,
// and the order in which a table name is resolved. The build tests put rows straight into table t,
// let build_index prepare an input from the schema and then have populate_index write the entries
// into a tree that must already exist, all within one write transaction. Expected keys come from
// this helper, which appends the encoding of each value in order, so value 5 followed by primary
// key 1 is keys({5, 1}). The last tests work on catalog_ itself, adding aliases and materialized
// views to see which one wins.
sql::ByteBuffer keys(std::initializer_list<Value> values) {
  sql::ByteBuffer out;
  for (const Value& v : values) sql::encode_key_value(v, out);
  return out;
}

// A unique index keeps the primary key out of the entry key, so two rows with the same value meet
// on one key and the clash can be seen. For value 5 and primary key 1 the key is (5) and the value
// is (1). A NULL part moves the primary key into the key, which keeps NULL rows apart, and a plain
// index has it there in every case shown.
TEST(IndexEntry, UniqueEntriesCarryThePrimaryKeyWhereTheyMust) {
  const sql::IndexSchema unique = index_on_columns("u", {1}, {}, true);
  const sql::IndexSchema plain = index_on_columns("p", {1}, {}, false);
  sql::IndexSchema with_expr = unique;
  // The part names no column and carries no parsed expression, only its text. That is enough here
  // because encode_index_entry receives key values that are already evaluated.
  with_expr.key_parts.push_back(sql::IndexKeyPart{std::nullopt, sql::Collation::Binary, std::nullopt, "x"});
  struct Case {
    const sql::IndexSchema* index;
    std::vector<Value> key_values;
    sql::ByteBuffer key, value;
  } cases[] = {
      {&unique, {Value::integer(5)}, keys({Value::integer(5)}), keys({Value::integer(1)})},
      {&unique, {Value()}, keys({Value(), Value::integer(1)}), {}},
      {&plain, {Value::integer(5)}, keys({Value::integer(5), Value::integer(1)}), {}},
      // A NULL expression part: the key takes the primary key, the value keeps it too.
      {&with_expr, {Value::integer(5), Value()}, keys({Value::integer(5), Value(), Value::integer(1)}),
       keys({Value::integer(1)})},
  };
  const std::vector<Value> pk{Value::integer(1)};
  for (const Case& c : cases) {
    sql::ByteBuffer key, value;
    encode_index_entry(*c.index, c.key_values, pk, key, value);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
  // NOCASE parts key 'ABC' and 'abc' alike.
  const sql::IndexSchema nocase = index_on_columns("n", {1}, {sql::Collation::NoCase}, true);
  // Both calls share v because only the keys matter for the collation check.
  sql::ByteBuffer k1, k2, v;
  encode_index_entry(nocase, std::vector<Value>{Value::text("ABC")}, pk, k1, v);
  encode_index_entry(nocase, std::vector<Value>{Value::text("abc")}, pk, k2, v);
  EXPECT_EQ(k1, k2);
  EXPECT_TRUE(condition_holds(Value::integer(2)));
  // NULL counts as not holding, the same as 0, so a partial index leaves such rows out.
  EXPECT_FALSE(condition_holds(Value()));
  EXPECT_FALSE(condition_holds(Value::integer(0)));
}

// An index built into the tree "__idx_t_" + name: the error it ends with
// (empty: it builds) and, when it builds, its entry count.
struct BuildCase {
  sql::IndexSchema index;
  std::string error;
  // Compared only when error is empty; the 0 in a failing case says nothing about what the tree
  // holds after the violation.
  std::size_t entries;
};

// Fixture for tests that need a real table and a write transaction. The ASSERT macros in its
// helpers leave only the helper, so a test goes on after a failed expect_build or fill.
class IndexBuild : public CatalogTest {
 protected:
  // Builds one index into its own tree and compares the outcome. The tree name comes from the
  // index name, so cases that share a transaction need different names, or create_table would fail
  // on the second one.
  void expect_build(storage::WriteTxn& w, const sql::TableSchema& t, const BuildCase& c) {
    auto input = build_index(t, c.index, nullptr);
    // A duplicate key is not known at this point: build_index has to succeed even for the
    // violating cases, and the expected error comes from populate_index.
    ASSERT_TRUE(input.ok());
    const std::string tree = "__idx_t_" + c.index.name;
    ASSERT_TRUE(w.create_table(tree).ok());
    auto built = populate_index(*input, w, tree);
    EXPECT_EQ(built.ok() ? "" : built.error().message(), c.error) << c.index.name;
    if (c.error.empty()) {
      EXPECT_EQ(entries(w, tree), c.entries) << c.index.name;
    }
  }
  // Table t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT) with rows (id, a, s).
  void fill(storage::WriteTxn& w, std::initializer_list<std::tuple<std::int64_t, Value, Value>> rows) {
    // Creating the table through the statement path also registers it in catalog_, where the tests
    // fetch it with tables.at("t").
    ASSERT_TRUE(execute_create_table(w, catalog_, create_stmt("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"))
                    .ok());
    for (const auto& [id, a, s] : rows) {
      sql::ByteBuffer record;
      // The record holds only a and s. The id is stored in the tree key, so column position 1 in
      // the schema is the first cell of the record.
      sql::encode_row_record(std::vector<Value>{a, s}, record);
      ASSERT_TRUE(w.insert("t", keys({Value::integer(id)}), record).ok());
    }
  }
  // Callers pass a tree created earlier in the same transaction, since the count is taken straight
  // from the result.
  std::size_t entries(storage::WriteTxn& w, std::string_view tree) { return *w.table_entry_count(tree); }
};

// Column a has two NULLs and column s has 'ABC' and 'abc'. Under NOCASE the two texts give one
// key, which breaks the unique index us, while the plain index ps tells them apart by primary key
// and keeps all 3 entries.
TEST_F(IndexBuild, UniqueBuildsAndViolations) {
  storage::WriteTxn w = begin_write();
  fill(w, {{1, Value::integer(5), Value::text("x")}, {2, Value(), Value::text("ABC")}, {3, Value(), Value::text("abc")}});
  const sql::TableSchema& t = catalog_.tables.at("t");
  const BuildCase cases[] = {
      {index_on_columns("ua", {1}, {}, true), "", 3},  // two NULL keys do not collide
      {index_on_columns("us", {2}, {sql::Collation::NoCase}, true), "unique constraint violated on index 'us'", 0},
      {index_on_columns("ps", {2}, {sql::Collation::NoCase}, false), "", 3},
  };
  for (const BuildCase& c : cases) expect_build(w, t, c);
  // The index is checked before anything is read.
  sql::IndexSchema gin = index_on_columns("g", {1}, {}, false);
  // Column a is an INTEGER, which neither inverted kind accepts. The same schema serves both
  // checks, with just the kind switched in between.
  gin.kind.inverted = true;
  EXPECT_EQ(build_index(t, gin, nullptr).error().message(), "unsupported: GIN index requires a JSON or JSONB column");
  gin.kind.inv.kind = sql::InvertedKind::Kind::Ann;
  EXPECT_EQ(build_index(t, gin, nullptr).error().message(), "unsupported: ANN index requires a VECTOR column, got INTEGER");
}

TEST_F(IndexBuild, PartialAndExpressionIndexes) {
  storage::WriteTxn w = begin_write();
  // For the predicate a > 1 these rows give true (5), NULL (NULL) and false (0), hence the single
  // entry. For lower(s) rows 1 and 2 both give 'ab'.
  fill(w, {{1, Value::integer(5), Value::text("Ab")}, {2, Value(), Value::text("ab")}, {3, Value::integer(0), Value()}});
  const sql::TableSchema& t = catalog_.tables.at("t");
  auto expr = [](std::string_view text) { return *parse_stored_expr(text); };
  // Rows whose predicate is NULL or false have no entry.
  sql::IndexSchema partial = index_on_columns("pa", {1}, {}, true, std::string("a > 1"), expr("a > 1"));
  // lower(s) repeats for rows 1 and 2: a unique expression index refuses them.
  sql::IndexSchema lowered;
  lowered.name = "lo";
  lowered.unique = true;
  // An expression part leaves the column position empty and carries the parsed expression along
  // with its text.
  lowered.key_parts.push_back(sql::IndexKeyPart{std::nullopt, sql::Collation::Binary, expr("lower(s)"), "lower(s)"});
  const BuildCase cases[] = {{partial, "", 1}, {lowered, "unique constraint violated on index 'lo'", 0}};
  for (const BuildCase& c : cases) expect_build(w, t, c);
}

TEST_F(IndexBuild, RowsWrittenBeforeAColumnWasAddedIndexItsDefault) {
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(execute_create_table(w, catalog_, create_stmt("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, d INTEGER DEFAULT 7)")).ok());
  sql::ByteBuffer old_record, new_record;
  sql::encode_row_record(std::vector<Value>{Value::integer(1)}, old_record);  // no cell for d
  // This row stores an explicit NULL for d, unlike the shorter record above, which ends before d.
  // Only the missing cell may be replaced by the default 7.
  sql::encode_row_record(std::vector<Value>{Value::integer(1), Value()}, new_record);
  ASSERT_TRUE(w.insert("t", keys({Value::integer(1)}), old_record).ok());
  ASSERT_TRUE(w.insert("t", keys({Value::integer(2)}), new_record).ok());
  auto input = build_index(catalog_.tables.at("t"), index_on_columns("d", {2}, {}, false), nullptr);
  ASSERT_TRUE(input.ok());
  IndexEntries out;
  // Both calls reuse row and pk, while out collects: after two rows it holds two entries, in call
  // order.
  std::vector<Value> row, pk;
  ASSERT_TRUE(index_row_entries(*input, keys({Value::integer(1)}), old_record, row, pk, out).ok());
  ASSERT_TRUE(index_row_entries(*input, keys({Value::integer(2)}), new_record, row, pk, out).ok());
  ASSERT_EQ(out.btree.size(), 2u);
  const auto key_at = [&](std::size_t i) { return sql::ByteBuffer(out.btree[i].key.begin(), out.btree[i].key.end()); };
  EXPECT_EQ(key_at(0), keys({Value::integer(7), Value::integer(1)}));
  EXPECT_EQ(key_at(1), keys({Value(), Value::integer(2)}));  // a stored NULL stays NULL
}

// A WHEN context over one INTEGER column `a`, without rows.
TriggerWhenContext when_over_integer_a() {
  sql::ColumnDef a;
  a.name = "a";
  a.data_type = sql::DataType::of(sql::ValueTag::Integer);
  TriggerWhenContext ctx;
  // Only the columns are set. The OLD and NEW rows stay unset until a test assigns them, and the
  // test without rows depends on that.
  ctx.columns = {a};
  return ctx;
}

TEST(TriggerWhen, TruthOfTheCondition) {
  TriggerWhenContext ctx = when_over_integer_a();
  // NEW.a is 3 and OLD.a is 1, so the cases can tell the rows apart: a bare a > 2 holds only if a
  // is read from the new row.
  ctx.new_row = std::vector<Value>{Value::integer(3)};
  ctx.old_row = std::vector<Value>{Value::integer(1)};
  struct Case {
    std::string_view when;
    bool holds;
  } cases[] = {{"NULL", false}, {"2", true}, {"0", false}, {"a > 2", true}, {"NEW.a > OLD.a", true},
               {"OLD.a = 3", false}, {"'x'", true}};
  for (const Case& c : cases) {
    auto r = eval_trigger_when(c.when, ctx, nullptr);
    ASSERT_TRUE(r.ok()) << c.when << ": " << r.error().message();
    EXPECT_EQ(*r, c.holds) << c.when;
  }
  // Text that does not parse is an error, not a condition that counts as false.
  EXPECT_EQ(eval_trigger_when("1 +", ctx, nullptr).error().kind(), sql::SqlError::Kind::Parse);
}

// A statement-level WHEN has no OLD or NEW row: a column it names is not
// found (it used to read past the empty row and abort the process).
TEST(TriggerWhen, WithoutRowsNoColumnResolves) {
  TriggerWhenContext ctx = when_over_integer_a();
  // OLD.a IS NULL is in the list because a missing row must not pass for a row of NULLs, which
  // would make the condition true.
  for (std::string_view when : {"a > 2", "NEW.a > 2", "OLD.a IS NULL"}) {
    auto r = eval_trigger_when(when, ctx, nullptr);
    ASSERT_FALSE(r.ok()) << when;
    EXPECT_EQ(r.error().kind(), sql::SqlError::Kind::ColumnNotFound) << when;
  }
  // A condition that names no column needs no row and still evaluates.
  auto constant = eval_trigger_when("1 = 1", ctx, nullptr);
  ASSERT_TRUE(constant.ok());
  EXPECT_TRUE(*constant);
}

TEST_F(IndexBuild, CancellationWritesNothing) {
  storage::WriteTxn w = begin_write();
  fill(w, {{1, Value::integer(5), Value::text("x")}});
  const sql::TableSchema& t = catalog_.tables.at("t");
  auto token = std::make_shared<CancelToken>();
  auto input = build_index(t, index_on_columns("ua", {1}, {}, true), token);
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(w.create_table("__idx_t_ua").ok());
  // Cancelling after build_index has succeeded aims the stop at populate_index. That function
  // takes no token of its own; it learns of the cancellation through the input built with it.
  token->cancel();
  auto built = populate_index(*input, w, "__idx_t_ua");
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().is_interrupted());
  EXPECT_EQ(entries(w, "__idx_t_ua"), 0u);
  // With the token already tripped, build_index itself refuses to start.
  EXPECT_EQ(build_index(t, index_on_columns("ub", {1}, {}, true), token).error().is_interrupted(), true);
}

TEST_F(IndexBuild, TransitionTablesAndTriggerSelection) {
  storage::WriteTxn w = begin_write();
  fill(w, {});
  // The name joins the trigger name, the number and the suffix; true selects the "new" side.
  const std::string tree = transition_table_name("trg", 1, true);
  EXPECT_EQ(tree, "__trans_trg_1_new");
  std::unique_ptr<sql::TableSchema> owned;
  const std::vector<std::vector<Value>> rows = {
      {Value::integer(1), Value::integer(2), Value::text("a")},
      {Value::integer(3), Value(), Value::text("b")},
      {Value::integer(5), Value::integer(6), Value()}};
  // Besides filling owned with the schema, this call stores the rows in the tree, which the scan
  // below reads back.
  ASSERT_TRUE(transition_table_schema(w, catalog_, tree, "T", {}, rows, owned).ok());
  EXPECT_EQ(owned->columns.size(), 3u);
  EXPECT_TRUE(owned->primary_key.empty());
  push_table_aliases({{"newrows", tree}});
  // The alias is found without regard to case and yields the very object that owned holds, so
  // owned has to stay alive while the alias is in place.
  EXPECT_EQ(find_table(catalog_, "NewRows"), owned.get());
  pop_table_aliases(true);
  EXPECT_EQ(find_table(catalog_, "newrows"), nullptr);
  std::vector<std::int64_t> seen;
  auto scanned = storage::write_txn_for_each_from<sql::SqlError>(
      w, tree, ByteView(), [&](ByteView key, ByteView) {
        // The table has no primary key, so its keys are row positions 0, 1, 2 and not the first
        // column's 1, 3, 5.
        seen.push_back(sql::decode_key_value(key)->value.as_int());
        return storage::ScanStep::Continue;
      });
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));

  // Makes an AFTER trigger with a single event, so the cases differ only in granularity, enabled
  // state, event kind and column list.
  auto trigger = [](std::string name, sql::TriggerGranularity g, bool enabled, sql::TriggerEvent e) {
    TriggerDefinition t;
    t.name = std::move(name);
    t.timing = sql::TriggerTiming::After;
    t.granularity = g;
    t.enabled = enabled;
    t.events = {std::move(e)};
    return t;
  };
  using K = sql::TriggerEvent::Kind;
  const auto stmt = sql::TriggerGranularity::ForEachStatement;
  const std::vector<TriggerDefinition> list = {
      trigger("ins_off", stmt, false, {K::Insert, {}}),
      trigger("ins", stmt, true, {K::Insert, {}}),
      trigger("row", sql::TriggerGranularity::ForEachRow, true, {K::Insert, {}}),
      trigger("upd_b", stmt, true, {K::Update, {"b"}}),
      trigger("upd_c", stmt, true, {K::Update, {"c"}}),
      trigger("upd_any", stmt, true, {K::Update, {}}),
  };
  auto names = [&](TriggerEventRequest req) {
    std::vector<std::string> out;
    for (const TriggerDefinition& t : select_triggers(list, sql::TriggerTiming::After, req)) out.push_back(t.name);
    return out;
  };
  // ins_off is disabled and row fires for each row, which leaves one statement trigger for the
  // insert.
  EXPECT_EQ(names({K::Insert, {}}), std::vector<std::string>{"ins"});
  // Column B matches b regardless of case, and a trigger without a column list answers to an
  // update of any column. The result keeps the order of the list.
  EXPECT_EQ(names({K::Update, {"B"}}), (std::vector<std::string>{"upd_b", "upd_any"}));
  // With no changed columns given, triggers that list columns stay out.
  EXPECT_EQ(names({K::Update, {}}), std::vector<std::string>{"upd_any"});
  EXPECT_TRUE(names({K::Delete, {}}).empty());
}

TEST_F(IndexBuild, LookupOrderAndForeignKeyParents) {
  ASSERT_EQ(create({"CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE storage_t (id INTEGER PRIMARY KEY)",
                    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, FOREIGN KEY (pid) REFERENCES p (id))",
                    "CREATE TEMP TABLE __temp_1_p (x INTEGER PRIMARY KEY)"}),
            "");
  EXPECT_NE(find_table(catalog_, "P"), nullptr);
  EXPECT_EQ(find_table(catalog_, "\xC3\x89T"), nullptr);  // non-ASCII bytes never fold
  // A TEMP table named like the parent shadows it for lookups, not for the foreign key.
  catalog_.table_aliases["p"] = "__temp_1_p";
  // The alias wins although a table really named p exists.
  EXPECT_EQ(find_table(catalog_, "p")->name, "__temp_1_p");
  const sql::TableSchema& child = catalog_.tables.at("c");
  EXPECT_EQ(fk_parent_table(catalog_, child, child.foreign_keys[0])->name, "p");
  // Runs while the alias still shadows p, so the foreign key check has to look past it as well.
  validate_table_schema(catalog_);
  EXPECT_FALSE(catalog_.constraint_index_note.has_value());
  // A materialized view answers with its storage table, even over a TEMP alias.
  catalog_.matviews["p"] = MatviewDefinition{"p", "SELECT 1", "storage_t", 0, true};
  EXPECT_EQ(find_table(catalog_, "p")->name, "storage_t");
  catalog_.matviews["p"].storage_table = "missing";
  // A missing storage table ends the lookup: it does not fall back to the alias or to the real
  // table p, both of which are still there.
  EXPECT_EQ(find_table(catalog_, "p"), nullptr);
  // The index belonging to the first foreign key of c is stored under a lower-case name and found
  // in any case.
  EXPECT_EQ(find_index(catalog_.tables.at("c"), "__FK_C_0")->name, "__fk_c_0");
}

}  // namespace
}  // namespace viduvurar::catalog::testing
