/*
 * Takes one in-memory database through a write transaction that creates and fills a table, then
 * checks the records from a snapshot before and after a reopen.
 */
#include <gtest/gtest.h>

#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

TEST(EngineSmoke, CreateInsertCommitReadReopen) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 1000; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
    ASSERT_OK(w.commit());
  }
  {
    ReadTxn r = db.m().begin_read();
    for (int i = 0; i < 1000; ++i) {
      auto v = take(r.get("t", bytes_of(key_of(i))));
      // Has to end the test on a missing key, since the next line dereferences `v`.
      ASSERT_TRUE(v.has_value()) << i;
      EXPECT_EQ(text_of(*v), value_of(i));
    }
  }
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  // Keys 0 to 999 are distinct, so each insert added a record.
  EXPECT_EQ(take(r.open_table("t")).entry_count, 1000u);
  auto v = take(r.get("t", bytes_of(key_of(500))));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), value_of(500));
}

}  // namespace
}  // namespace viduvurar::testing_support
