// Summaries: kind pages, cursors, totals and averages.
#include <gtest/gtest.h>

#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;

struct SummarizeTest : testing::StoreFixture {};

TEST_F(SummarizeTest, PagesOfKinds) {
  for (const std::string region : {"notes", "vault"}) {
    std::vector<NewAtom> batch;
    for (int i = 1; i <= 10; ++i) batch.push_back(atom("k", "t"));
    NewAtom expired = atom("k", "gone");
    // Expired one microsecond before the batch is written, so of the 12 atoms remembered only 11
    // may be counted.
    expired.expires_at = now_micros() - 1;
    batch.push_back(std::move(expired));
    batch.push_back(atom("other", "t"));
    ASSERT_TRUE(engine->remember_batch(region, std::move(batch)).ok());
  }
  // The limit cuts the list of kinds, not the total: one kind comes back, yet total is 10 + 1 =
  // 11.
  const SummaryPage first = mem_take(engine->summarize("notes", 0, std::nullopt, 1));
  ASSERT_EQ(first.kinds.size(), 1u);
  EXPECT_EQ(first.kinds[0].kind, "k");
  EXPECT_EQ(first.kinds[0].count, 10u);
  EXPECT_EQ(first.next_after_kind, "k");
  EXPECT_EQ(first.total, 11u);
  const SummaryPage second = mem_take(engine->summarize("notes", 0, std::string("k"), 1));
  ASSERT_EQ(second.kinds.size(), 1u);
  EXPECT_EQ(second.kinds[0].kind, "other");
  // This page is as full as its limit allows, yet has no cursor: a cursor is given only when
  // another kind follows.
  EXPECT_FALSE(second.next_after_kind);
  EXPECT_EQ(second.total, 11u);
  // The nearest values outside each end of the range; 4096 itself is accepted below.
  for (std::uint64_t bad : {0ull, 4097ull}) {
    EXPECT_EQ(error_text(engine->summarize("notes", 0, std::nullopt, bad)),
              fmt::format("summary limit must be in 1..=4096, got {}", bad));
  }
  EXPECT_TRUE(engine->summarize("notes", 0, std::nullopt, 4096).ok());
  const SummaryPage vault = mem_take(engine->summarize("vault", 0, std::nullopt, 256));
  EXPECT_EQ(vault.total, 11u);
  ASSERT_EQ(vault.kinds.size(), 2u);
  // `since` is exclusive.
  const std::int64_t created = vault.kinds[0].earliest;
  // At least the atom stamped `created` drops out. The exact total is not checked, since other
  // atoms of the batch may carry the same timestamp.
  EXPECT_LT(mem_take(engine->summarize("vault", created, std::nullopt, 256)).total, 11u);
}

TEST_F(SummarizeTest, OrderAveragesAndErasedKeys) {
  // Remembered out of order on purpose. Kinds sort by byte value, so "B" comes before "a", and a
  // prefix before the longer text.
  for (const char* kind : {"b", "a", "ab", "B"}) ASSERT_TRUE(engine->remember("vault", atom(kind, "t")).ok());
  NewAtom high = atom("a", "high");
  high.importance = 1;
  ASSERT_TRUE(engine->remember("vault", std::move(high)).ok());
  const SummaryPage page = mem_take(engine->summarize("vault", 0, std::nullopt, 10));
  std::vector<std::string> kinds;
  for (const KindSummary& k : page.kinds) kinds.push_back(k.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(page.kinds[1].count, 2u);
  // The two "a" atoms average (0 + 1) / 2, the first having been left at its default importance.
  EXPECT_EQ(page.kinds[1].avg_importance, 0.5f);
  EXPECT_EQ(page.kinds[1].avg_confidence, 1.0f);
  // A tombstoned key takes its atom out of every count.
  auto c = mem_take(open_connection(f.db));
  const QueryResult r =
      mem_take(query(*c, "SELECT id, key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE kind = 'b'"));
  storage::PendingListenerResults pending;
  // The item names the atom id, its key slot and the slot's generation, in that order. Only the
  // key is tombstoned here; the test deletes no row.
  const storage::AtomBatchItem item{static_cast<std::uint64_t>(r.rows[0][0].as_int()),
                                    static_cast<std::uint32_t>(r.rows[0][1].as_int()),
                                    static_cast<std::uint64_t>(r.rows[0][2].as_int())};
  ASSERT_TRUE(f.db->tombstone_atom_slots(pending, {&item, 1}).ok());
  const SummaryPage after = mem_take(engine->summarize("vault", 0, std::nullopt, 10));
  EXPECT_EQ(after.total, 4u);
  EXPECT_EQ(after.kinds.size(), 3u);
  // An empty after_kind leaves out only the empty kind.
  ASSERT_TRUE(engine->remember("notes", atom("", "empty kind")).ok());
  ASSERT_TRUE(engine->remember("notes", atom("x", "t")).ok());
  // An empty cursor differs from no cursor: kinds must sort strictly after "", which leaves just
  // "x".
  EXPECT_EQ(mem_take(engine->summarize("notes", 0, std::string(""), 10)).kinds.size(), 1u);
  EXPECT_EQ(mem_take(engine->summarize("notes", 0, std::nullopt, 10)).kinds.size(), 2u);
}

// A region past one scan page, read from a cold cache after a reopen: 4097
// atoms match `since` 0 and exactly 4096 match `since` 1 (the second scan
// page then comes back empty). Every atom is counted once, whatever leaf
// or page boundary it sits at.
TEST_F(SummarizeTest, ScanPagesAcrossLeavesFromAColdCache) {
  // 4097 = 7 * 585 + 2, so k0 and k1 get 586 atoms and the other kinds 585.
  constexpr int kAtoms = 4097;
  constexpr int kKinds = 7;
  std::vector<NewAtom> batch;
  for (int i = 0; i < kAtoms; ++i) {
    NewAtom a = atom(fmt::format("k{}", i % kKinds), fmt::format("atom {}", i));
    a.created_at = i + 1;
    // Quarters are exact in binary, so the sums do not depend on the order of adding and the
    // averages can be compared with equality.
    a.importance = static_cast<float>(i % 4) * 0.25f;
    batch.push_back(std::move(a));
  }
  ASSERT_TRUE(engine->remember_batch("notes", std::move(batch)).ok());
  engine.reset();
  f.reopen();
  engine = f.engine();
  ASSERT_TRUE(engine->attach_existing_region("notes", e, nullptr, false).ok());
  for (const std::int64_t since : {0, 1}) {
    SCOPED_TRACE(since);
    const SummaryPage page = mem_take(engine->summarize("notes", since, std::nullopt, 4096));
    EXPECT_EQ(page.total, static_cast<std::uint64_t>(kAtoms - since));
    ASSERT_EQ(page.kinds.size(), static_cast<std::size_t>(kKinds));
    EXPECT_FALSE(page.next_after_kind);
    for (int k = 0; k < kKinds; ++k) {
      std::uint64_t count = 0;
      std::int64_t earliest = 0, latest = 0;
      double importance = 0;
      // Steps through the atoms of kind k in rising created_at, so the first one counted is the
      // earliest and the last one the latest.
      for (int i = k; i < kAtoms; i += kKinds) {
        // With `since` 1 this skips only atom 0, and the earliest of k0 becomes 8 (i = 7).
        if (i + 1 <= since) continue;
        if (count++ == 0) earliest = i + 1;
        latest = i + 1;
        importance += static_cast<float>(i % 4) * 0.25f;
      }
      // Position k holds kind "k{k}" only while the numbers have one digit; with more than ten
      // kinds, "k10" would sort before "k2".
      const KindSummary& got = page.kinds[static_cast<std::size_t>(k)];
      EXPECT_EQ(got.kind, fmt::format("k{}", k));
      EXPECT_EQ(got.count, count);
      EXPECT_EQ(got.earliest, earliest);
      EXPECT_EQ(got.latest, latest);
      EXPECT_EQ(got.avg_importance, static_cast<float>(importance / static_cast<double>(count)));
    }
  }
}

}  // namespace
}  // namespace viduvurar::memory
