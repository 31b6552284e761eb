// information_schema.triggers, reduvez_triggers_status and pg_matviews.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_system_fixture.hpp"

namespace viduvurar::catalog::system_testing {
namespace {

using Kind = sql::TriggerEvent::Kind;

// Builds a trigger definition for the tests below, by default BEFORE and for each row. Events get
// an empty column list and enabled keeps its initial value, so a test that needs either changes it
// on the returned object. The fixed creation time lets a test compare it exactly.
TriggerDefinition trigger(std::string name, std::string table, std::vector<Kind> events,
                          sql::TriggerTiming timing = sql::TriggerTiming::Before,
                          sql::TriggerGranularity granularity = sql::TriggerGranularity::ForEachRow) {
  TriggerDefinition t;
  t.name = std::move(name);
  t.target = std::move(table);
  for (Kind k : events) t.events.push_back(sql::TriggerEvent{k, {}});
  t.timing = timing;
  t.granularity = granularity;
  t.body_sql = "SELECT 1";
  t.created_at = 1'700'000'000'000'000;
  return t;
}

// No table or view is created here, so the rows must come from the trigger definitions alone.
TEST_F(SystemTableTest, TriggersGiveOneRowPerEventNumberedPerTableEventTimingAndOrientation) {
  using sql::TriggerGranularity;
  using sql::TriggerTiming;
  // The trigger b is added before a but is expected at action_order 2, because numbering follows
  // trigger names and not the order of entry.
  add_trigger(trigger("b", "t", {Kind::Insert}));
  add_trigger(trigger("a", "t", {Kind::Insert, Kind::Update}));
  // The next two triggers also fire on INSERT of t, but each differs from a and b in timing or
  // orientation. Each therefore starts a group of its own at 1.
  add_trigger(trigger("after_ins", "t", {Kind::Insert}, TriggerTiming::After));
  add_trigger(
      trigger("stmt", "t", {Kind::Insert}, TriggerTiming::Before, TriggerGranularity::ForEachStatement));
  add_trigger(trigger("instead", "v", {Kind::Delete}, TriggerTiming::InsteadOf));
  TriggerDefinition upd = trigger("c", "t", {Kind::Update});
  upd.events[0].columns = {"x"};  // UPDATE OF x shows as UPDATE
  add_trigger(std::move(upd));
  // Added last and with a late name, this still comes first, since the table name accounts sorts
  // before t and v.
  add_trigger(trigger("zz_log", "accounts", {Kind::Delete}));
  // On t, the INSERT BEFORE ROW group holds a and b, numbered 1 and 2, and the UPDATE BEFORE ROW
  // group holds a and c, also 1 and 2. The two rows of a stay together because rows are sorted by
  // trigger, not by group.
  EXPECT_EQ(project(read("information_schema.triggers"),
                    {"event_object_table", "trigger_name", "event_manipulation", "action_timing",
                     "action_orientation", "action_order"}),
            (Rows{
                row({txt("accounts"), txt("zz_log"), txt("DELETE"), txt("BEFORE"), txt("ROW"), integer(1)}),
                row({txt("t"), txt("a"), txt("INSERT"), txt("BEFORE"), txt("ROW"), integer(1)}),
                row({txt("t"), txt("a"), txt("UPDATE"), txt("BEFORE"), txt("ROW"), integer(1)}),
                row({txt("t"), txt("after_ins"), txt("INSERT"), txt("AFTER"), txt("ROW"), integer(1)}),
                row({txt("t"), txt("b"), txt("INSERT"), txt("BEFORE"), txt("ROW"), integer(2)}),
                row({txt("t"), txt("c"), txt("UPDATE"), txt("BEFORE"), txt("ROW"), integer(2)}),
                row({txt("t"), txt("stmt"), txt("INSERT"), txt("BEFORE"), txt("STATEMENT"), integer(1)}),
                row({txt("v"), txt("instead"), txt("DELETE"), txt("INSTEAD OF"), txt("ROW"), integer(1)}),
            }));
}

// Three triggers cover no optional part, all of them, and only one of the two transition names.
TEST_F(SystemTableTest, TriggerRowsCarryConditionBodyTransitionNamesAndCreationTime) {
  TriggerDefinition plain = trigger("plain", "t", {Kind::Insert});
  TriggerDefinition full = trigger("full", "t", {Kind::Update}, sql::TriggerTiming::After,
                                   sql::TriggerGranularity::ForEachStatement);
  full.when_sql = "NEW.x > 0";
  full.body_sql = "INSERT INTO log VALUES (1)";
  // The new table's name comes first in this initializer and the old one second, while the
  // projection below lists old before new. Hence "stale" stands ahead of "fresh" in the expected
  // row.
  full.referencing = sql::TransitionTables{std::string("fresh"), std::string("stale")};
  TriggerDefinition only_new = trigger("only_new", "t", {Kind::Insert}, sql::TriggerTiming::After,
                                       sql::TriggerGranularity::ForEachStatement);
  // A transition name that is not given must show as NULL, not as empty text.
  only_new.referencing = sql::TransitionTables{std::string("fresh"), std::nullopt};
  add_trigger(std::move(plain));
  add_trigger(std::move(full));
  add_trigger(std::move(only_new));
  const SystemTableRows rows = read("information_schema.triggers");
  EXPECT_EQ(
      project(rows, {"trigger_name", "action_condition", "action_statement", "action_reference_old_table",
                     "action_reference_new_table", "action_reference_old_row", "action_reference_new_row"}),
      (Rows{
          row({txt("full"), txt("NEW.x > 0"), txt("INSERT INTO log VALUES (1)"), txt("stale"), txt("fresh"),
               kNull, kNull}),
          row({txt("only_new"), kNull, txt("SELECT 1"), kNull, txt("fresh"), kNull, kNull}),
          row({txt("plain"), kNull, txt("SELECT 1"), kNull, kNull, kNull, kNull}),
      }));
  // Checked by index to pin the column places as well as the values; index 16 is the creation time
  // set by the trigger helper.
  for (const SystemRow& r : rows.rows) {
    EXPECT_EQ(r[0].as_text(), "reduvez");
    EXPECT_EQ(r[1].as_text(), "public");
    EXPECT_EQ(r[4].as_text(), "reduvez");
    EXPECT_EQ(r[5].as_text(), "public");
    EXPECT_EQ(r[16].as_timestamp(), 1'700'000'000'000'000);
  }
}

// The trigger t0 has two events but gives one row, unlike in information_schema.triggers. The
// trigger t2 leads because its table a sorts before b.
TEST_F(SystemTableTest, TriggerStatusListsByTableThenTriggerWithTheEnabledFlag) {
  add_trigger(trigger("t2", "a", {Kind::Insert}));
  add_trigger(trigger("t1", "b", {Kind::Insert}));
  TriggerDefinition off = trigger("t0", "b", {Kind::Insert, Kind::Delete});
  off.enabled = false;
  add_trigger(std::move(off));
  EXPECT_EQ(project(read("reduvez_triggers_status"), {"trigger_name", "table_name", "enabled"}),
            (Rows{row({txt("t2"), txt("a"), boolean(true)}), row({txt("t0"), txt("b"), boolean(false)}),
                  row({txt("t1"), txt("b"), boolean(true)})}));
}

TEST_F(SystemTableTest, MatviewsListByNameWithIndexAndPopulatedState) {
  // A materialized view's rows live in a table of its own name.
  create("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  // The UNIQUE constraint gives b an index, so hasindexes is true for it. The table a has only its
  // integer primary key, which does not count, and shows false.
  create("CREATE TABLE b (id INTEGER PRIMARY KEY, b INTEGER, UNIQUE (b))");
  // The views are entered out of name order, b before a, so the expected order can only come from
  // sorting.
  add_matview("b", "b", true, "SELECT id, b FROM src");
  add_matview("a", "a", false, "SELECT id FROM src");
  add_matview("c", "c", true);  // no storage table: no error, no indexes
  EXPECT_EQ(project(read("pg_matviews"), {"schemaname", "matviewname", "matviewowner", "tablespace",
                                          "hasindexes", "ispopulated", "definition"}),
            (Rows{
                row({txt("public"), txt("a"), txt("reduvez"), kNull, boolean(false), boolean(false),
                     txt("SELECT id FROM src")}),
                row({txt("public"), txt("b"), txt("reduvez"), kNull, boolean(true), boolean(true),
                     txt("SELECT id, b FROM src")}),
                row({txt("public"), txt("c"), txt("reduvez"), kNull, boolean(false), boolean(true),
                     txt("SELECT 1")}),
            }));
}

// Enough triggers and views for several polls and a merge pass: a token
// that never trips changes nothing.
TEST_F(SystemTableTest, ManyTriggersAndMatviewsListTheSameWithAToken) {
  for (int i = 0; i < 1500; ++i) {
    std::string name = "trg";
    // 37 and 1500 share no factor, so i * 37 % 1500 takes each number from 0 to 1499 once, in the
    // scattered order 0, 37, 74 and so on. All names are distinct and the input is not already
    // sorted.
    name += std::to_string(i * 37 % 1500);
    std::string table = "tab";
    table += std::to_string(i % 7);
    add_trigger(trigger(name, table, {Kind::Insert, Kind::Update}));
    // The storage names tab0 to tab6 are shared by many views and no such tables exist, which the
    // listing accepts. The populated flag alternates, so a row paired with the wrong name would
    // show.
    add_matview(name, table, i % 2 == 0);
  }
  CancelToken token;
  for (std::string_view name : {"information_schema.triggers", "reduvez_triggers_status", "pg_matviews"}) {
    SCOPED_TRACE(std::string(name));
    const SystemTableRows plain = read(name);
    const SystemTableRows tokened = read(name, &token);
    // Without this check, two empty results would compare equal and the test would pass on
    // nothing.
    EXPECT_FALSE(plain.rows.empty());
    EXPECT_EQ(project(plain, {plain.columns.begin(), plain.columns.end()}),
              project(tokened, {tokened.columns.begin(), tokened.columns.end()}));
  }
  // 1500 triggers with two events each give 3000 rows.
  EXPECT_EQ(read("information_schema.triggers").rows.size(), 3000u);
}

}  // namespace
}  // namespace viduvurar::catalog::system_testing
