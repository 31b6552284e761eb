// The Database object: which cancellation token a transaction carries (the
// scoped stack per thread and database, then the database-wide token), the
// single writer, and the shared registry.
#include <thread>

#include "storage/db/cancel_scope.hpp"
#include "storage/db/database_support.hpp"

namespace viduvurar::storage::db_testing {
namespace {

// GoogleTest builds a new fixture for each test, so both databases start empty and without a
// database-wide token. Two are needed to show that scopes and registries don't leak from one to
// the other.
class DatabaseObject : public ::testing::Test {
 protected:
  static std::shared_ptr<Database> memory_db() { return take(create_in_memory(iot_builder(""))); }
  std::shared_ptr<Database> a_ = memory_db();
  std::shared_ptr<Database> b_ = memory_db();
};

// Each call allocates a new object, so the pointer comparisons below tell exactly which token was
// picked.
CancelTokenRef token() { return std::make_shared<CancelToken>(); }

TEST_F(DatabaseObject, TransactionsCarryTheTokenInForce) {
  EXPECT_EQ(a_->begin_read().cancel(), nullptr);
  // The writer is a temporary that ends with this statement, which frees the single writer slot
  // for the next begin_write().
  EXPECT_EQ(take(a_->begin_write()).cancel(), nullptr);

  const CancelTokenRef wide = token();
  const CancelTokenRef scoped = token();
  a_->set_cancel_token(wide);
  {
    ScopedCancelToken scope(*a_, scoped);
    EXPECT_EQ(a_->begin_read().cancel(), scoped);
    EXPECT_EQ(take(a_->begin_write()).cancel(), scoped);
    CancelTokenRef seen_elsewhere;
    // The new thread has no scoped entry of its own and falls back to the database-wide token. The
    // join must come before the comparison, because the lambda writes a local captured by
    // reference.
    std::thread([&] { seen_elsewhere = a_->begin_read().cancel(); }).join();
    EXPECT_EQ(seen_elsewhere, wide);
  }
  // Leaving the block popped the scoped token, so the database-wide one is in force again.
  EXPECT_EQ(a_->begin_read().cancel(), wide);

  // A transaction keeps the token it was given when the database-wide one changes.
  ReadTxn held = a_->begin_read();
  a_->set_cancel_token(token());
  EXPECT_EQ(held.cancel(), wide);
  a_->set_cancel_token(nullptr);
  EXPECT_EQ(a_->begin_read().cancel(), nullptr);
}

TEST_F(DatabaseObject, ScopesOfDifferentDatabasesInterleave) {
  // The pushes give the order a_outer, b_only, a_inner. A lookup finds the latest entry of its own
  // database, so b_ still gets b_only with a_inner pushed after it. The pops run in exact reverse,
  // as the nesting check requires.
  const CancelTokenRef a_outer = token(), b_only = token(), a_inner = token();
  push_scoped_cancel_token(*a_, a_outer);
  push_scoped_cancel_token(*b_, b_only);
  push_scoped_cancel_token(*a_, a_inner);
  EXPECT_EQ(a_->begin_read().cancel(), a_inner);
  EXPECT_EQ(b_->begin_read().cancel(), b_only);
  pop_scoped_cancel_token(*a_);
  EXPECT_EQ(a_->begin_read().cancel(), a_outer);
  pop_scoped_cancel_token(*b_);
  pop_scoped_cancel_token(*a_);
  EXPECT_EQ(a_->current_cancel_token(), nullptr);
}

TEST_F(DatabaseObject, UnbalancedScopesAreBrokenInvariants) {
  try {
    pop_scoped_cancel_token(*a_);
    FAIL() << "popped an empty stack";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "scoped cancellation stack remains balanced");
  }
  push_scoped_cancel_token(*a_, token());
  try {
    // The latest entry belongs to a_, so popping for b_ throws, yet it still removes that entry.
    pop_scoped_cancel_token(*b_);
    FAIL() << "popped another database's scope";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "scoped cancellation stack remains properly nested");
  }
  EXPECT_EQ(scoped_cancel_token(*a_), nullptr);  // the entry is gone either way
}

TEST_F(DatabaseObject, ATrippedTokenStopsTheTransaction) {
  const CancelTokenRef t = token();
  t->cancel();
  ScopedCancelToken scope(*a_, t);
  // Beginning under a tripped token succeeds; the cancellation surfaces at the first operation,
  // here create_table().
  WriteTxn w = take(a_->begin_write());
  EXPECT_ERR(w.create_table("t"), Interrupted);
}

TEST_F(DatabaseObject, OneWriterAtATime) {
  {
    WriteTxn first = take(a_->begin_write());
    // The result is kept unwrapped because a refusal is expected while `first` is alive.
    auto second = a_->begin_write();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "a write transaction is already active");
    (void)a_->begin_read();  // readers are not affected
  }
  // Dropped without a commit: the next writer starts at once.
  WriteTxn again = take(a_->begin_write());
  ASSERT_OK(again.create_table("t"));
  ASSERT_OK(again.commit());
  EXPECT_EQ(take(a_->named_table_names()), std::vector<std::string>{"t"});
  EXPECT_EQ(take(a_->table_names()), std::vector<std::string>{"t"});
}

TEST(DatabaseIntegrity, TheCheckAndItsAuditEntry) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    // The inner block closes the database before its file is edited and reopened below.
    auto db = create_db(path);
    put_records(*db, 0, 200);
    EXPECT_TRUE(take(db->integrity_check()).ok());
    EXPECT_TRUE(take(db->integrity_check(/*quiet=*/true)).ok());
    WriteTxn writer = take(db->begin_write());
    EXPECT_ERR(db->integrity_check(), WriteTransactionActive);
  }
  {
    // One byte of page 0 (the default tree's root leaf) flipped on disk.
    std::string bytes = read_file(path);
    bytes[kFileHeaderSize + 100] ^= 1;
    write_file(path, bytes);
  }
  // The open still succeeds with the damaged page; it is the integrity check that reports it.
  auto db = open_db(path);
  const IntegrityReport report = take(db->integrity_check());
  ASSERT_GE(report.error_count(), 1u);  // the page, seen from each commit slot that reaches it
  EXPECT_TRUE(report.findings[0].is_tampered());
  std::vector<std::string> details;
  for (const AuditLine& line : audit_lines(path)) {
    if (line.event == "Integrity check performed") details.push_back(line.detail);
  }
  const std::uint32_t n = static_cast<std::uint32_t>(report.error_count());
  // Only two entries are expected from four calls: the quiet check and the one refused during a
  // write leave none. The second detail is built from the reported count, since that varies with
  // how many commit slots reach the page.
  EXPECT_EQ(details,
            (std::vector<std::string>{"no errors", decode_audit_detail(8, integrity_detail(n)).display()}));
}

TEST_F(DatabaseObject, TheSharedRegistryIsOnePerDatabase) {
  auto made = a_->shared_registry()->get_or_insert("k", [] { return std::make_shared<int>(7); });
  // Equal pointers show that the stored object itself is returned, not a second one built from the
  // factory.
  EXPECT_EQ(a_->shared_registry()->get("k"), made);
  EXPECT_EQ(b_->shared_registry()->get("k"), nullptr);
}

}  // namespace
}  // namespace viduvurar::storage::db_testing
