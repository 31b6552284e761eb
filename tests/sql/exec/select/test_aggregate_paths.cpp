// The fused aggregate scans read the rows of the planner's access path for
// their WHERE (the path EXPLAIN reports), not every entry of the table: a
// key search reads one entry, a key range or an index range only the
// entries inside it. Counted with the manager's entries-read counter on a
// read snapshot; inside the write transaction the same statements see the
// transaction's own rows.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"

namespace viduvurar::exec {
namespace {

using testing::SelectTest;
using V = sql::Value;

class AggregatePaths : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    // u: a UNIQUE column (its index is the table's one secondary index), n:
    // values repeated every 50 rows, x: twice the key.
    make("CREATE TABLE r (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, n INTEGER, x INTEGER)");
    std::vector<Row> rows;
    for (std::int64_t i = 1; i <= 1000; ++i)
      rows.push_back({V::integer(i), V::integer(3 * i), V::integer(i % 50), V::integer(i * 2)});
    storage::WriteTxn w = begin_write();
    write_rows(w, "r", rows);
    const sql::TableSchema& t = *catalog::find_table(catalog_, "r");
    ASSERT_EQ(t.indexes.size(), 1u);
    auto built = catalog::build_index(t, t.indexes[0], nullptr);
    ASSERT_TRUE(built.ok()) << built.error().message();
    ASSERT_TRUE(catalog::populate_index(*built, w, catalog::index_tree_name(t.name, t.indexes[0].name)).ok());
    ASSERT_TRUE(w.commit().ok());
  }

  std::uint64_t entries_read() { return db_->txn_manager().entries_read().load(); }
};

TEST_F(AggregatePaths, ReadOnlyTheEntriesOfThePath) {
  struct Case {
    const char* sql;
    const char* rows;
    std::uint64_t most_entries;  // table and index entries read, at most
  } cases[] = {
      // Key search: one entry, none when the key is absent or cannot be a key.
      {"SELECT COUNT(*) FROM r WHERE id = 7", "1", 1},
      {"SELECT SUM(x), MIN(x) FROM r WHERE id = 7", "14|14", 1},
      {"SELECT COUNT(*) FROM r WHERE id = 5000", "0", 1},
      {"SELECT COUNT(*) FROM r WHERE id = 7 AND x = 0", "0", 1},
      // Key ranges, the empty one included; an exclusive bound never counts.
      {"SELECT COUNT(*) FROM r WHERE id > 100 AND id <= 200", "100", 102},
      {"SELECT SUM(x) FROM r WHERE id BETWEEN 10 AND 12", "66", 4},
      {"SELECT COUNT(*) FROM r WHERE id > 20 AND id < 10", "0", 2},
      {"SELECT COUNT(*) FROM r WHERE id >= 995", "6", 7},
      // An index search and an index range, with a further conjunct on the
      // rows they point at.
      {"SELECT COUNT(*), SUM(x) FROM r WHERE u = 21 AND x > 0", "1|14", 2},
      {"SELECT COUNT(*), SUM(x) FROM r WHERE u > 300 AND u <= 330 AND n > 0", "10|2110", 22},
      {"SELECT MIN(id) FROM r WHERE u >= 2995", "999", 4},
      // An index range over nearly every row: given up for one walk of the
      // table after at most 256 index entries.
      {"SELECT COUNT(*), SUM(x) FROM r WHERE u > 3 AND n >= 0", "999|1000998", 1000 + 260},
      // The grouped scan takes the path of its one comparison too.
      {"SELECT n, COUNT(*) FROM r WHERE id <= 3 GROUP BY n", "1|1 2|1 3|1", 5},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = entries_read();
    auto r = read(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    std::string got;
    for (const std::string& line : render(r->rows)) got += (got.empty() ? "" : " ") + line;
    EXPECT_EQ(got, c.rows) << c.sql;
    EXPECT_LE(entries_read() - before, c.most_entries) << c.sql;
    // The same answer inside the write transaction.
    auto w = in_write(c.sql);
    ASSERT_TRUE(w.ok()) << c.sql << ": " << w.error().message();
    EXPECT_EQ(render(w->rows), render(r->rows)) << c.sql;
  }
}

TEST_F(AggregatePaths, WriteTransactionSeesItsOwnRowsOnThePath) {
  const std::vector<Row> extra = {{V::integer(2000), V::integer(6000), V::integer(3), V::integer(1)},
                                  {V::integer(2001), V::integer(6003), V::integer(3), V::integer(1)}};
  auto counted = in_write("SELECT COUNT(*) FROM r WHERE id > 1500", extra, "r");
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(render(counted->rows), std::vector<std::string>{"2"});
  auto point = in_write("SELECT SUM(x) FROM r WHERE id = 2001", extra, "r");
  ASSERT_TRUE(point.ok()) << point.error().message();
  EXPECT_EQ(render(point->rows), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace viduvurar::exec
