// The system-table registry, the frame every table shares (column lists,
// cancellation) and the name order of their rows.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sql/catalog/system_tables_order.hpp"
#include "test_system_fixture.hpp"

namespace viduvurar::catalog::system_testing {
namespace {

struct Registered {
  std::string_view name;
  std::size_t columns;
  bool reads_catalog;
};
constexpr std::array<Registered, 9> kRegistered{{
    {"pg_timezone_names", 3, false},
    {"pg_timezone_abbrevs", 3, false},
    {"information_schema.tables", 4, true},
    {"information_schema.columns", 8, true},
    {"information_schema.key_column_usage", 10, true},
    {"information_schema.table_constraints", 7, true},
    {"information_schema.triggers", 17, true},
    {"reduvez_triggers_status", 3, true},
    {"pg_matviews", 7, true},
}};

TEST_F(SystemTableTest, LoadedCatalogRegistersNineTablesUnderExactLowerCaseNames) {
  EXPECT_EQ(catalog_.system_table_entries.size(), kRegistered.size());
  for (const Registered& r : kRegistered) {
    SCOPED_TRACE(std::string(r.name));
    const SystemTableEntry* entry = find_system_table(catalog_, r.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->table->name(), r.name);
    EXPECT_EQ(entry->columns.size(), r.columns);
    // The registry folds no case; callers lower-case first.
    std::string upper(r.name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(find_system_table(catalog_, upper), nullptr);
  }
  // The aliases are the query side's business, not registered names.
  EXPECT_EQ(find_system_table(catalog_, "timezone_names"), nullptr);
  EXPECT_EQ(find_system_table(catalog_, "tables"), nullptr);
}

TEST_F(SystemTableTest, RegisteringAgainReplacesEveryEntryAndReleasesTheOldHandles) {
  std::weak_ptr<const SystemTable> old = catalog_.system_table_entries.at("pg_matviews")->table;
  register_system_tables(catalog_);
  EXPECT_EQ(catalog_.system_table_entries.size(), kRegistered.size());
  EXPECT_TRUE(old.expired());
  EXPECT_NE(find_system_table(catalog_, "pg_matviews"), nullptr);
}

TEST_F(SystemTableTest, EmptyCatalogGivesEveryColumnNameAndNoRows) {
  for (const Registered& r : kRegistered) {
    SCOPED_TRACE(std::string(r.name));
    const SystemTableEntry* entry = find_system_table(catalog_, r.name);
    ASSERT_NE(entry, nullptr);
    const SystemTableRows rows = read(r.name);
    ASSERT_EQ(rows.columns.size(), entry->columns.size());
    for (std::size_t i = 0; i < rows.columns.size(); ++i) EXPECT_EQ(rows.columns[i], entry->columns[i]);
    if (r.reads_catalog) {
      EXPECT_TRUE(rows.rows.empty());
    }
  }
}

TEST_F(SystemTableTest, TrippedTokenFailsEveryTableEvenOnAnEmptyCatalog) {
  CancelToken token;
  token.cancel();
  for (const Registered& r : kRegistered) {
    SCOPED_TRACE(std::string(r.name));
    const sql::SqlError error = read_error(r.name, &token);
    EXPECT_TRUE(error.is_interrupted()) << error.message();
    EXPECT_EQ(error.message(), "storage error: the operation was cancelled");
    EXPECT_EQ(sql::error_kind(error), ErrorKind::Operational);
  }
  // And with definitions to list.
  create("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  EXPECT_TRUE(read_error("information_schema.columns", &token).is_interrupted());
}

TEST_F(SystemTableTest, RowsOnCatalogReadsLeaveTheCatalogAlone) {
  create("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, UNIQUE (b))");
  const std::uint64_t generation = catalog_.generation;
  for (const Registered& r : kRegistered) {
    if (!r.reads_catalog) continue;
    SCOPED_TRACE(std::string(r.name));
    const SystemTableRows first = read(r.name);
    const SystemTableRows second = read(r.name);
    EXPECT_EQ(project(first, {first.columns.begin(), first.columns.end()}),
              project(second, {second.columns.begin(), second.columns.end()}));
  }
  EXPECT_EQ(catalog_.generation, generation);
}

// information_schema.tables lists names in byte order: capitals, then "_",
// then small letters; a prefix first; non-ASCII after everything ASCII.
TEST_F(SystemTableTest, TablesListInByteOrderOfTheirNames) {
  struct Case {
    std::vector<std::string> created;
    std::vector<std::string> listed;
  };
  // CREATE TABLE lower-cases names, so capitals come from views here.
  const std::vector<Case> cases = {
      {{"ta", "t_x", "t1", "t"}, {"t", "t1", "t_x", "ta"}},
      {{"a", "_a"}, {"_a", "a"}},
      {{"\xC3\xA9t\xC3\xA9", "zz", "a1"}, {"a1", "zz", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const std::string& name : c.created)
      create("CREATE TABLE \"" + name + "\" (id INTEGER PRIMARY KEY)");
    std::vector<std::string> expected;
    for (const std::string& name : c.listed) expected.push_back(txt(name));
    EXPECT_EQ(project(read("information_schema.tables"), {"table_name"}), expected);
  }
  SetUp();
  add_view("a");
  add_view("B");
  create("CREATE TABLE _a (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(project(read("information_schema.tables"), {"table_name", "table_type"}),
            (std::vector<std::string>{txt("B") + " " + txt("VIEW"), txt("_a") + " " + txt("BASE TABLE"),
                                      txt("a") + " " + txt("VIEW")}));
}

// Row building polls before steps 0, 64, 128, ...: a token tripped after
// step 0 is seen at step 64 and not before.
TEST(SystemTableFrame, StepPollerPollsEverySixtyFourthStep) {
  CancelToken token;
  system_table_frame::StepPoller poller(&token);
  ASSERT_TRUE(poller.before_step().ok());
  token.cancel();
  for (int step = 1; step < 64; ++step) ASSERT_TRUE(poller.before_step().ok()) << step;
  const auto seen = poller.before_step();
  ASSERT_FALSE(seen.ok());
  EXPECT_TRUE(seen.error().is_interrupted());
  system_table_frame::StepPoller without_token(nullptr);
  for (int step = 0; step < 200; ++step) ASSERT_TRUE(without_token.before_step().ok());
}

TEST(SystemTableOrder, NameOrderIsUnsignedBytesWithThePrefixFirst) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  const Case cases[] = {
      {"B", "_a", -1}, {"_a", "a", -1},       {"t", "t1", -1}, {"t1", "t_x", -1},
      {"9", "A", -1},  {"z", "\xC3\xA9", -1}, {"ab", "ab", 0}, {"b", "abc", 1},
  };
  for (const Case& c : cases) {
    const auto order = name_order(c.a, c.b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.expected) << c.a << " vs " << c.b;
  }
  // The table name decides before the trigger name.
  EXPECT_TRUE(trigger_order("accounts", "zz_log", "orders", "aa_check") < 0);
  EXPECT_TRUE(trigger_order("b", "t0", "a", "t2") > 0);
  EXPECT_TRUE(trigger_order("b", "t0", "b", "t1") < 0);
}

// More than one sort chunk: the order under a token that never trips is the
// tokenless one, and equal names (a table, a view and a materialized view of
// one name) keep their group order.
TEST_F(SystemTableTest, LargeCatalogListsTheSameWithAndWithoutAToken) {
  for (int i = 2100; i-- > 0;) {
    std::string name = "t";
    name += std::to_string(i * 7919 % 2100);
    catalog_.tables[name].name = name;
  }
  add_view("t5");
  add_matview("t5", "__mv_t5", true);
  CancelToken token;
  const SystemTableRows plain = read("information_schema.tables");
  const SystemTableRows tokened = read("information_schema.tables", &token);
  ASSERT_EQ(plain.rows.size(), 2101u);  // 2100 tables less the one holding "t5", a view, a matview
  const auto names = project(plain, {"table_name", "table_type"});
  EXPECT_EQ(names, project(tokened, {"table_name", "table_type"}));
  for (std::size_t i = 1; i < plain.rows.size(); ++i)
    EXPECT_LE(plain.rows[i - 1][2].as_text(), plain.rows[i][2].as_text()) << i;
  // "t5" is a base table's name, a view's and a materialized view's; the
  // table named like the materialized view holds its rows and is skipped.
  std::vector<std::string> t5;
  for (const std::string& n : names)
    if (n.starts_with(txt("t5") + " ")) t5.push_back(n);
  EXPECT_EQ(t5, (std::vector<std::string>{txt("t5") + " " + txt("VIEW"),
                                          txt("t5") + " " + txt("MATERIALIZED VIEW")}));
}

}  // namespace
}  // namespace viduvurar::catalog::system_testing
