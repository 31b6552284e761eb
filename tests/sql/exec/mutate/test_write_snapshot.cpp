// The read view of a write transaction keeps showing the state it was
// taken at while the transaction goes on changing the same pages.
#include "sql/exec/mutate/mutate_fixture.hpp"
#include "sql/exec/mutate/write_snapshot.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

class WriteSnapshot : public testing::MutateTest {
 protected:
  std::string read(storage::ReadTxn& view, std::int64_t id) {
    sql::ByteBuffer key;
    sql::encode_key_value(Value::integer(id), key);
    auto got = view.get("t", key);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !*got) return "absent";
    RecordCellCache cache;
    return render({read_record_column(cache, **got, 0).value()});
  }
};

// A nullable v goes through the write-back batch; a NOT NULL INTEGER v is
// patched where it lies in the leaves the transaction already owns.
class WriteSnapshotLayouts : public WriteSnapshot, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteSnapshotLayouts, KeepsTheOldPageBodiesAfterLaterWrites) {
  setup({GetParam()});
  std::vector<std::vector<Value>> rows_in;
  for (std::int64_t i = 1; i <= 400; ++i) rows_in.push_back(ints({i, i}));
  put("t", rows_in);  // uncommitted: the pages live only in the writer's map
  auto view = take_write_snapshot(*w_, catalog_);
  ASSERT_TRUE(view.ok()) << view.error().message();

  EXPECT_EQ(run("UPDATE t SET v = v + 1000 WHERE id <= 200"), "count 200");
  EXPECT_EQ(run("DELETE FROM t WHERE id > 300"), "count 100");
  EXPECT_EQ(run("UPDATE t SET id = id + 1000 WHERE id = 250"), "count 1");

  struct Case {
    std::int64_t id;
    std::string in_view;
  };
  for (const Case& c : std::vector<Case>{{1, "(1)"}, {200, "(200)"}, {250, "(250)"}, {350, "(350)"}, {1250, "absent"}})
    EXPECT_EQ(read(*view, c.id), c.in_view) << c.id;
  EXPECT_EQ(rows("t").front(), "(1,1001)");
  EXPECT_EQ(rows("t").size(), 300u);
}

INSTANTIATE_TEST_SUITE_P(Tables, WriteSnapshotLayouts,
                         ::testing::Values("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)",
                                           "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)"));

TEST_F(WriteSnapshot, RefusedOnACancelledTransaction) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"});
  auto token = std::make_shared<CancelToken>();
  w_->set_cancel(token);
  token->cancel();
  auto view = take_write_snapshot(*w_, catalog_);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace viduvurar::exec
