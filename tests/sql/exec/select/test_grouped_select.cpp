// Grouped and window SELECT blocks through the dispatch and the pipeline, on
// a read snapshot and inside the write transaction (which sees its own
// uncommitted rows).
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace viduvurar::exec {
namespace {

using testing::SelectTest;
using V = sql::Value;

// Runs grouped and window SELECTs over two small tables and compares the rows as rendered text,
// columns joined by a bar and NULL spelled out. SetUp gives s a NULL group key and NULL values,
// and gives w tied and NULL ordering values. The both helper sends one statement through a read
// snapshot and again through a write transaction, and returns the rows for comparison. The
// expected lists depend on the stored rows, so a change to the data must be carried into them.
class GroupedSelect : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    make("CREATE TABLE s (id INTEGER PRIMARY KEY, g TEXT, v INTEGER)");
    // SUM(v) is 1 + 3 = 4 for a, 5 for b, 4 for the NULL group and NULL for c, which has no value
    // to add.
    insert("s", {{V::integer(1), V::text("a"), V::integer(1)},
                 {V::integer(2), V::text("b"), V::null()},
                 {V::integer(3), V::text("a"), V::integer(3)},
                 {V::integer(4), V::null(), V::integer(4)},
                 {V::integer(5), V::text("b"), V::integer(5)},
                 {V::integer(6), V::text("c"), V::null()}});
    make("CREATE TABLE w (id INTEGER PRIMARY KEY, p TEXT, x INTEGER)");
    insert("w", {{V::integer(1), V::text("a"), V::integer(10)},
                 {V::integer(2), V::text("a"), V::integer(10)},
                 {V::integer(3), V::text("a"), V::integer(20)},
                 {V::integer(4), V::text("b"), V::integer(5)},
                 {V::integer(5), V::text("b"), V::null()}});
  }

  // A failed read comes back as one string with the ERROR prefix, so an entry can expect a message
  // just as it expects rows. The write result is compared after a successful read.
  std::vector<std::string> both(std::string_view sql) {
    auto r = read(sql);
    auto w = in_write(sql);
    if (!r.ok()) return {"ERROR: " + r.error().message()};
    EXPECT_TRUE(w.ok()) << sql;
    if (w.ok()) {
      EXPECT_EQ(render(w->rows), render(r->rows)) << sql;
    }
    return render(r->rows);
  }
};

TEST_F(GroupedSelect, AggregatesAndWindowsThroughThePipeline) {
  using L = std::vector<std::string>;
  // Ranking the group sums 5, 4, 4, NULL in descending order gives 1, 2, 2, 4. With HAVING cnt > 1
  // the row numbers start at a = 1, because the NULL group is dropped before the window stage
  // counts.
  struct Case {
    const char* sql;
    L rows;
  } cases[] = {
      {"SELECT g, COUNT(*), SUM(v) FROM s GROUP BY g", {"NULL|1|4", "a|2|4", "b|2|5", "c|1|NULL"}},
      {"SELECT COUNT(*), SUM(v) FROM s WHERE id < 0", {"0|NULL"}},
      {"SELECT COUNT(*) FROM s WHERE id < 0 GROUP BY g", {}},
      {"SELECT g, SUM(v) AS total FROM s WHERE id > 1 GROUP BY g HAVING total > 3 ORDER BY g DESC",
       {"b|5", "NULL|4"}},
      {"SELECT g FROM s GROUP BY g ORDER BY COUNT(*) DESC LIMIT 3", {"a", "b", "NULL"}},
      // Window results reach ORDER BY, DISTINCT and LIMIT of the block.
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS n FROM w ORDER BY n DESC, id",
       {"3|3", "2|2", "4|2", "1|1", "5|1"}},
      {"SELECT DISTINCT RANK() OVER (PARTITION BY p ORDER BY x) AS r FROM w ORDER BY r", {"1", "2", "3"}},
      {"SELECT id, SUM(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM w WHERE id > 1 LIMIT 2",
       {"2|30", "3|35"}},
      {"SELECT g, SUM(v), RANK() OVER (ORDER BY SUM(v) DESC) FROM s GROUP BY g ORDER BY g",
       {"NULL|4|2", "a|4|2", "b|5|1", "c|NULL|4"}},
      {"SELECT g, COUNT(*) AS cnt, ROW_NUMBER() OVER (ORDER BY g) FROM s GROUP BY g HAVING cnt > 1",
       {"a|2|1", "b|2|2"}},
      // The window stage counts the filtered rows.
      {"SELECT COUNT(*) OVER () FROM w WHERE id % 2 = 1", {"3", "3", "3"}},
      {"SELECT RANK() OVER (PARTITION BY p) FROM w", {"ERROR: window function 'RANK' requires ORDER BY"}},
  };
  for (const Case& c : cases) EXPECT_EQ(both(c.sql), c.rows) << c.sql;
}

TEST_F(GroupedSelect, WriteTransactionSeesItsOwnRows) {
  // The extra row lifts the sum of group a from 4 to 14 and the running total at the highest id
  // from 13 to 23. The later calls to both must give 4 and 13 again, so the row may not outlive
  // its transaction.
  const std::vector<Row> extra = {{V::integer(7), V::text("a"), V::integer(10)}};
  const char* sum = "SELECT SUM(v) FROM s WHERE g = 'a' GROUP BY g";
  const char* running = "SELECT SUM(v) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING) FROM s ORDER BY id DESC LIMIT 1";
  auto ws = in_write(sum, extra, "s");
  auto wr = in_write(running, extra, "s");
  ASSERT_TRUE(ws.ok() && wr.ok());
  EXPECT_EQ(render(ws->rows), std::vector<std::string>{"14"});
  EXPECT_EQ(render(wr->rows), std::vector<std::string>{"23"});
  EXPECT_EQ(both(sum), std::vector<std::string>{"4"});
  EXPECT_EQ(both(running), std::vector<std::string>{"13"});
}

}  // namespace
}  // namespace viduvurar::exec
