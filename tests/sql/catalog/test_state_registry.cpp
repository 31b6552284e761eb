// The state registry's ANN bookkeeping and the SQL commit that drives it.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/state_registry.hpp"

namespace viduvurar::catalog::testing {
namespace {

// Checks the per-table ANN records that the registry keeps under string keys, and how an SQL
// commit updates them. Statements first note written or appended tables in catalog_;
// commit_sql_txn then turns the notes into a new DML generation, an append history entry or, when
// it fails, a failed-commit mark. Cached states survive an append they can absorb and are dropped
// by a write or a failure. The tests hold the registry lock while they touch it and let go of it
// before they commit. This helper plants a cached state with a chosen build generation and highest
// covered key.
void cache_state(StateRegistry& r, std::string key, std::uint64_t generation, std::int64_t max_key) {
  auto s = std::make_shared<AnnCachedState>();
  s->build_generation = CommitCounter{generation};
  s->max_covered_key = max_key;
  r.insert(std::move(key), RegistryValue::of<AnnCachedState>(s));
}

// Returns null when the table has no history. The pointer is borrowed from the registry, which may
// swap in a new copy on the next append, so tests fetch it again after each change.
const AnnAppendHistory* history(const StateRegistry& r, std::string_view table) {
  const RegistryValue* v = r.get(ann_append_history_key(table));
  return v == nullptr ? nullptr : v->get<AnnAppendHistory>();
}

TEST(StateRegistry, PendingAndFailedMarks) {
  StateRegistry r;
  auto lock = r.lock();
  ann_add_pending(r, "T", WriteTxnId{5});
  // Table names are folded and an id is listed once, so this second call changes nothing.
  ann_add_pending(r, "t", WriteTxnId{5});
  ASSERT_NE(r.get("ann_pending:t"), nullptr);
  EXPECT_EQ(r.get("ann_pending:t")->get<AnnPendingCommits>()->ids.size(), 1u);
  // Removing the last id takes away the whole entry, not just the id.
  ann_remove_pending(r, "t", WriteTxnId{5});
  EXPECT_EQ(r.get("ann_pending:t"), nullptr);

  cache_state(r, "ann:t:v:l2", 1, 10);
  ann_mark_failed_commit(r, WriteTxnId{12}, "t");
  // The highest failed id is kept: after 12, a mark for 9 does not lower it.
  ann_mark_failed_commit(r, WriteTxnId{9}, "t");
  EXPECT_EQ(r.get("ann:t:v:l2"), nullptr);  // cached states dropped
  EXPECT_EQ(r.get("ann_failed_commit:t")->get<AnnFailedCommit>()->id, WriteTxnId{12});
  // The comparison is strict: a mark with id 12 outlives a clear up to 12 and goes with 13.
  EXPECT_FALSE(ann_clear_failed_commit_before(r, "t", WriteTxnId{12}));
  EXPECT_TRUE(ann_clear_failed_commit_before(r, "t", WriteTxnId{13}));
  EXPECT_EQ(r.get("ann_failed_commit:t"), nullptr);

  // A value of another type under a key counts as absent and is replaced.
  r.insert("ann_dml_gen:t", RegistryValue::of<int>(std::make_shared<const int>(3)));
  EXPECT_FALSE(ann_dml_gen_get(r, "t").has_value());
  ann_bump_dml_gen(r, "t", CommitCounter{9});
  // Cached after the bump to 9, since a bump drops the table's cached states.
  cache_state(r, "ann:t:v:l2", 9, 10);
  cache_state(r, "ann:tt:v:l2", 9, 10);
  // A lower counter does not take the generation back from 9 to 4, yet the cached states of t are
  // dropped all the same.
  ann_bump_dml_gen(r, "t", CommitCounter{4});
  EXPECT_EQ(*ann_dml_gen_get(r, "t"), CommitCounter{9});
  EXPECT_EQ(r.get("ann:t:v:l2"), nullptr);
  EXPECT_NE(r.get("ann:tt:v:l2"), nullptr);  // another table's prefix is left alone
}

TEST(StateRegistry, AppendHistoryAndAbsorption) {
  StateRegistry r;
  auto lock = r.lock();
  ann_record_append(r, "h", CommitCounter{7}, 100);
  ann_record_append(r, "h", CommitCounter{5}, 40);
  // Entries are sorted by commit and hold the smallest key of each: commit 7 was given 100 and
  // then 90, so it ends with 90, behind commit 5 with 40.
  ann_record_append(r, "h", CommitCounter{7}, 90);
  const AnnAppendHistory* h = history(r, "h");
  ASSERT_EQ(h->entries.size(), 2u);
  EXPECT_EQ(h->entries[0].commit, CommitCounter{5});
  EXPECT_EQ(h->entries[0].min_key, 40);
  EXPECT_EQ(h->entries[1].min_key, 90);

  // Commits 100 to 355 make exactly 256 entries, the most the history keeps, so nothing has been
  // folded yet.
  for (std::uint64_t c = 100; c < 100 + 256; ++c) ann_record_append(r, "f", CommitCounter{c}, static_cast<std::int64_t>(c));
  EXPECT_EQ(history(r, "f")->entries.size(), 256u);
  EXPECT_FALSE(history(r, "f")->base_min_key.has_value());
  // One entry more folds the oldest into the base: commit 100 with key 100 leaves the list and
  // lives on in folded_commit and base_min_key.
  ann_record_append(r, "f", CommitCounter{400}, 400);
  EXPECT_EQ(history(r, "f")->entries.size(), 256u);
  EXPECT_EQ(history(r, "f")->folded_commit, CommitCounter{100});
  EXPECT_EQ(history(r, "f")->base_min_key, 100);

  struct Case {
    std::int64_t max_covered, appended;
    bool absorbs;
  } cases[] = {{500, 501, true}, {500, 500, false}, {-1, 501, false}};
  // An append is absorbed only if its key lies strictly above the highest covered one: 501 passes
  // over 500, while 500 itself does not. A covered key of -1 refuses even 501.
  for (const Case& c : cases) {
    StateRegistry s;
    auto l = s.lock();
    cache_state(s, "ann:a:v:l2", 10, c.max_covered);
    EXPECT_EQ(ann_record_append(s, "a", CommitCounter{11}, c.appended), c.absorbs) << c.appended;
  }
  StateRegistry none;
  auto l = none.lock();
  EXPECT_TRUE(ann_record_append(none, "a", CommitCounter{3}, 0));  // no cached state: nothing to refuse
}

// Values only the registry holds are updated in place; a value someone holds
// a reference to stays as it was while the registry moves on to a new copy.
TEST(StateRegistry, HeldValuesKeepTheirContents) {
  StateRegistry r;
  auto lock = r.lock();
  // Leaves pending ids 1 to 3, generation 3 and three history entries as the starting point.
  for (std::uint64_t c = 1; c <= 3; ++c) {
    ann_add_pending(r, "t", WriteTxnId{c});
    ann_bump_dml_gen(r, "t", CommitCounter{c});
    ann_record_append(r, "t", CommitCounter{c}, static_cast<std::int64_t>(c));
  }
  // Copying a RegistryValue shares the object behind it, and that extra reference is what makes
  // the registry copy before it changes anything.
  const RegistryValue held_pending = *r.get(ann_pending_key("t"));
  const RegistryValue held_gen = *r.get(ann_dml_gen_key("t"));
  const RegistryValue held_history = *r.get(ann_append_history_key("t"));
  ann_add_pending(r, "t", WriteTxnId{4});
  ann_remove_pending(r, "t", WriteTxnId{1});
  ann_bump_dml_gen(r, "t", CommitCounter{9});
  ann_record_append(r, "t", CommitCounter{9}, 9);
  // Hits the existing entry of commit 3 and lowers its key from 3 to 0. Only the registry's copy
  // may show this; the held history must still say 3.
  ann_record_append(r, "t", CommitCounter{3}, 0);

  const std::vector<WriteTxnId> before{WriteTxnId{1}, WriteTxnId{2}, WriteTxnId{3}};
  const std::vector<WriteTxnId> after{WriteTxnId{2}, WriteTxnId{3}, WriteTxnId{4}};
  EXPECT_EQ(held_pending.get<AnnPendingCommits>()->ids, before);
  EXPECT_EQ(r.get(ann_pending_key("t"))->get<AnnPendingCommits>()->ids, after);
  EXPECT_EQ(held_gen.get<AnnDmlGeneration>()->generation, CommitCounter{3});
  EXPECT_EQ(*ann_dml_gen_get(r, "t"), CommitCounter{9});
  const auto* old = held_history.get<AnnAppendHistory>();
  ASSERT_EQ(old->entries.size(), 3u);
  EXPECT_EQ(old->entries[2].min_key, 3);
  const AnnAppendHistory* now = history(r, "t");
  ASSERT_EQ(now->entries.size(), 4u);
  EXPECT_EQ(now->entries[2].min_key, 0);
  EXPECT_EQ(now->entries[3].commit, CommitCounter{9});

  // Nobody holds them any more: the next updates change the registry's own
  // values, which the registry still answers with.
  for (std::uint64_t c = 10; c <= 12; ++c) {
    ann_add_pending(r, "t", WriteTxnId{c});
    // Each round adds and removes the same id, so the pending list has to end as 2, 3, 4 again.
    ann_remove_pending(r, "t", WriteTxnId{c});
    ann_bump_dml_gen(r, "t", CommitCounter{c});
    ann_record_append(r, "t", CommitCounter{c}, static_cast<std::int64_t>(c));
  }
  EXPECT_EQ(r.get(ann_pending_key("t"))->get<AnnPendingCommits>()->ids, after);
  EXPECT_EQ(*ann_dml_gen_get(r, "t"), CommitCounter{12});
  // The four entries from before plus commits 10, 11 and 12.
  EXPECT_EQ(history(r, "t")->entries.size(), 7u);
  EXPECT_EQ(history(r, "t")->entries.back().commit, CommitCounter{12});
}

// A pending list emptied by a commit is kept aside and comes back for the
// next commit of the same table: nothing sees it meanwhile, it returns with
// only the new id, and a list someone still holds is never the one reused.
TEST(StateRegistry, EmptiedPendingListComesBackUnseen) {
  StateRegistry r;
  auto lock = r.lock();
  ann_add_pending(r, "t", WriteTxnId{1});
  // A raw pointer holds no reference, so the list still counts as unheld and may be reused.
  const AnnPendingCommits* first = r.get(ann_pending_key("t"))->get<AnnPendingCommits>();
  ann_remove_pending(r, "t", WriteTxnId{1});
  EXPECT_EQ(r.get(ann_pending_key("t")), nullptr);
  // The list kept aside must not count as an entry, nor show up in the prefix walk below.
  EXPECT_EQ(r.size(), 0u);
  std::size_t seen = 0;
  r.for_each_prefix("ann_pending:", [&](const std::string&, const RegistryValue&) { ++seen; });
  EXPECT_EQ(seen, 0u);

  ann_add_pending(r, "t", WriteTxnId{2});
  const AnnPendingCommits* second = r.get(ann_pending_key("t"))->get<AnnPendingCommits>();
  EXPECT_EQ(second, first);  // the same list, not a new one
  EXPECT_EQ(second->ids, std::vector<WriteTxnId>{WriteTxnId{2}});

  // Another table's mark never takes it.
  ann_remove_pending(r, "t", WriteTxnId{2});
  // The emptied list of t is still set aside at this point; marking u must neither bring back the
  // entry of t nor show any of its ids.
  ann_add_pending(r, "u", WriteTxnId{3});
  EXPECT_EQ(r.get(ann_pending_key("t")), nullptr);
  EXPECT_EQ(r.get(ann_pending_key("u"))->get<AnnPendingCommits>()->ids, std::vector<WriteTxnId>{WriteTxnId{3}});
  ann_add_pending(r, "t", WriteTxnId{4});
  EXPECT_EQ(r.get(ann_pending_key("t"))->get<AnnPendingCommits>()->ids, std::vector<WriteTxnId>{WriteTxnId{4}});

  // A held list stays as it was; the next commit gets a list of its own.
  const RegistryValue held = *r.get(ann_pending_key("t"));
  // Empties the list while held still refers to it, so the list with id 4 must be left untouched
  // and cannot be handed out again.
  ann_remove_pending(r, "t", WriteTxnId{4});
  ann_add_pending(r, "t", WriteTxnId{5});
  EXPECT_EQ(held.get<AnnPendingCommits>()->ids, std::vector<WriteTxnId>{WriteTxnId{4}});
  EXPECT_NE(r.get(ann_pending_key("t"))->get<AnnPendingCommits>(), held.get<AnnPendingCommits>());
  EXPECT_EQ(r.get(ann_pending_key("t"))->get<AnnPendingCommits>()->ids, std::vector<WriteTxnId>{WriteTxnId{5}});
}

// Fixture for tests that run whole commits through commit_sql_txn, with the registry reached
// through catalog_.
class SqlCommit : public CatalogTest {};

TEST_F(SqlCommit, WrittenAndAppendedTables) {
  note_table_appended(catalog_, "A", false, true, true, 50, false);
  note_table_appended(catalog_, "a", false, true, true, 20, false);
  // Appends to one table are merged under the folded name and keep the smallest key: 50, 20 and 70
  // give 20.
  note_table_appended(catalog_, "a", false, true, true, 70, false);
  EXPECT_EQ(catalog_.appended_tables.at("a"), 20);
  note_table_appended(catalog_, "text_key", false, false, false, 0, false);
  EXPECT_EQ(catalog_.written_tables.count("text_key"), 0u);
  // Same call as before except for the last flag, which is what turns this append into a write.
  note_table_appended(catalog_, "text_key", false, false, false, 0, true);
  EXPECT_EQ(catalog_.written_tables.count("text_key"), 1u);
  // A write outranks appends: it removes the append note, and later appends to the same table are
  // not noted again.
  note_table_written(catalog_, "A");
  EXPECT_EQ(catalog_.appended_tables.count("a"), 0u);
  note_table_appended(catalog_, "a", false, true, true, 1, false);
  EXPECT_EQ(catalog_.appended_tables.count("a"), 0u);  // already written

  StateRegistry& r = *catalog_.state_registry;
  {
    auto lock = r.lock();
    // Gives the commit a cached state to drop, so that its absence afterwards means something.
    cache_state(r, "ann:a:v:l2", 0, 10);
  }
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("a").ok());
  auto committed = commit_sql_txn(std::move(w), catalog_);
  ASSERT_TRUE(committed.ok());
  EXPECT_TRUE(catalog_.written_tables.empty());
  auto lock = r.lock();
  // Both written tables get the number of this commit as their generation, and no pending mark is
  // left behind.
  EXPECT_EQ(ann_dml_gen_get(r, "a"), CommitCounter{*committed});
  EXPECT_EQ(ann_dml_gen_get(r, "text_key"), CommitCounter{*committed});
  EXPECT_EQ(r.get("ann:a:v:l2"), nullptr);
  EXPECT_EQ(r.get("ann_pending:a"), nullptr);
}

// A commit that fails marks every table of the record and forgets the record.
TEST_F(SqlCommit, FailedCommitMarksEveryRecordedTable) {
  note_table_written(catalog_, "W");
  note_table_appended(catalog_, "p", false, true, true, 5, false);
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("x").ok());
  // The id has to be read before w is moved into the commit, because the failed marks are compared
  // with it.
  const WriteTxnId id{w.txn_id()};
  // Poisoning the transaction makes the commit fail after the tables have been noted.
  w.poison_with(storage::StorageError::transaction_failed());
  ASSERT_FALSE(commit_sql_txn(std::move(w), catalog_).ok());
  EXPECT_TRUE(catalog_.written_tables.empty());
  EXPECT_TRUE(catalog_.appended_tables.empty());
  StateRegistry& r = *catalog_.state_registry;
  auto lock = r.lock();
  // One table was written and the other only appended to; both get the mark under their folded
  // names, and neither stays pending.
  for (const char* table : {"w", "p"}) {
    ASSERT_NE(r.get(ann_failed_commit_key(table)), nullptr) << table;
    EXPECT_EQ(r.get(ann_failed_commit_key(table))->get<AnnFailedCommit>()->id, id) << table;
    EXPECT_EQ(r.get(ann_pending_key(table)), nullptr) << table;
  }
}

TEST_F(SqlCommit, AppendAfterAFailedCommitCountsAsAWrite) {
  StateRegistry& r = *catalog_.state_registry;
  {
    auto lock = r.lock();
    // Table a has a failed commit and no cached state, while b has a cached state covering keys up
    // to 10. Without the mark, the append to a would have nothing to refuse it, so the mark alone
    // makes it count as a write.
    ann_mark_failed_commit(r, WriteTxnId{1}, "a");
    cache_state(r, "ann:b:v:l2", 0, 10);
  }
  note_table_appended(catalog_, "a", false, true, true, 100, false);
  note_table_appended(catalog_, "b", false, true, true, 100, false);
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("x").ok());
  const std::uint64_t committed = *commit_sql_txn(std::move(w), catalog_);
  auto lock = r.lock();
  // The successful commit clears the old mark and gives a a new generation instead.
  EXPECT_EQ(r.get("ann_failed_commit:a"), nullptr);
  EXPECT_EQ(ann_dml_gen_get(r, "a"), CommitCounter{committed});
  EXPECT_FALSE(ann_dml_gen_get(r, "b").has_value());  // absorbed: its cached state stays
  EXPECT_NE(r.get("ann:b:v:l2"), nullptr);
  // The absorbed append is still recorded, with its smallest key 100, which lies above the covered
  // 10.
  EXPECT_EQ(history(r, "b")->entries.back().min_key, 100);
}

}  // namespace
}  // namespace viduvurar::catalog::testing
