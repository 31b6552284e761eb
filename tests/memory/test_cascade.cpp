// Forget with dependents: closures along derived_from edges.
#include <gtest/gtest.h>

#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Checks which atoms go when a root and everything derived from it are forgotten, and when the
// whole request is refused. Most tests build a three-atom chain through remember, whose id list
// names the sources, then pass roots to forget_with_dependents and read the receipt or the error
// text. Edges that remember would not make, such as a ring or a link across regions, are inserted
// with SQL. Row counts afterwards show that a refused call deleted nothing.
struct CascadeTest : testing::StoreFixture {
  // a <- b <- c: b derived from a, c from b.
  Ids chain(const std::string& region) {
    const std::int64_t a = mem_take(engine->remember(region, atom("k", "a")));
    const std::int64_t b = mem_take(engine->remember(region, atom("k", "b"), Ids{a}));
    const std::int64_t c = mem_take(engine->remember(region, atom("k", "c"), Ids{b}));
    return {a, b, c};
  }
};

TEST_F(CascadeTest, ChainsOnBothRegions) {
  const Ids n = chain("notes");
  // The closure runs from source to derived atom, so the leaf c goes alone (1 row). Root a then
  // takes only b with it (2 rows), as c is already gone.
  EXPECT_EQ(mem_take(engine->forget_with_dependents("notes", Ids{n[2]}, false)).rows_deleted, 1u);
  EXPECT_EQ(mem_take(engine->forget_with_dependents("notes", Ids{n[0]}, false)).rows_deleted, 2u);
  EXPECT_TRUE(atoms("notes").empty());

  const Ids v = chain("vault");
  const ErasureReceipt r = mem_take(engine->forget_with_dependents("vault", Ids{v[0]}, false));
  EXPECT_EQ(r.erased_count, 3u);
  EXPECT_EQ(r.rows_deleted, 3u);
  EXPECT_TRUE(r.fsync && r.cryptographic_erasure);
  // Forgetting a root that no longer exists succeeds with zero counts, so a caller can repeat the
  // call. An empty root list is accepted as well.
  const ErasureReceipt again = mem_take(engine->forget_with_dependents("vault", Ids{v[0]}, false));
  EXPECT_EQ(again.erased_count, 0u);
  EXPECT_EQ(again.rows_deleted, 0u);
  EXPECT_TRUE(mem_take(engine->forget_with_dependents("notes", Ids{}, false)).slots_erased.empty());
}

TEST_F(CascadeTest, Refusals) {
  const Ids n = chain("notes");
  NewAtom frozen = atom("k", "d");
  frozen.immutable = true;
  // d hangs at the far end, below c. The refusal names d although the request named only a, and
  // all four atoms stay: one immutable dependent blocks the whole closure.
  const std::int64_t d = mem_take(engine->remember("notes", std::move(frozen), Ids{n[2]}));
  EXPECT_EQ(error_text(engine->forget_with_dependents("notes", Ids{n[0]}, false)),
            fmt::format("atom {} is not live and mutable in region 'notes'", d));
  EXPECT_EQ(atoms("notes").size(), 4u);

  ASSERT_EQ(mem_take(engine->create_region("other", e)), 3);
  const std::int64_t r = mem_take(engine->remember("other", atom("k", "r")));
  EXPECT_EQ(error_text(engine->forget_with_dependents("notes", Ids{r}, false)),
            fmt::format("cascade root {} belongs to region 'other', not 'notes'", r));
  // Only the region row goes, not atom r. With no name left to look up, the next refusal has to
  // give the region's id instead.
  f.sql("DELETE FROM memory_regions WHERE name = 'other'");
  EXPECT_EQ(error_text(engine->forget_with_dependents("notes", Ids{r}, false)),
            fmt::format("cascade root {} belongs to region id 3, not 'notes'", r));
  EXPECT_EQ(atoms("notes").size(), 5u);  // the shape table holds "other"'s atom too

  // The same root that was refused above passes with true as the last argument: a, b, c and the
  // immutable d make 4 rows.
  EXPECT_EQ(mem_take(engine->forget_with_dependents("notes", Ids{n[0]}, true)).rows_deleted, 4u);
}

TEST_F(CascadeTest, WorkLimit) {
  // The root counts towards the limit: 9999 dependents and the root make exactly 10000 and pass,
  // while 10000 and the root make 10001 and are refused. The first round leaves the table empty,
  // which the second round's count of 10001 relies on.
  for (const std::size_t dependents : {std::size_t{9999}, std::size_t{10000}}) {
    const std::int64_t root = mem_take(engine->remember("notes", atom("k", "root")));
    std::vector<NewAtom> batch;
    for (std::size_t i = 0; i < dependents; ++i) {
      NewAtom a = atom("k", "dep");
      a.embedding = std::vector<float>{1, 0, 0, 0};
      batch.push_back(std::move(a));
    }
    const Ids ids = mem_take(engine->remember_batch("notes", std::move(batch)));
    f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) SELECT id, {}, 'derived_from', 1.0 FROM "
                      "memory_atoms_d4_cosine WHERE id >= {} AND id <= {}",
                      root, ids.front(), ids.back()));
    auto r = engine->forget_with_dependents("notes", Ids{root}, false);
    if (dependents == 10000) {
      EXPECT_EQ(error_text(r), "dependent forget exceeds the work limit of 10000");
      EXPECT_EQ(atoms("notes").size(), 10001u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->rows_deleted, 10000u);
    }
  }
}

TEST_F(CascadeTest, CyclesExpiryAndRegions) {
  const Ids n = chain("notes");
  // This edge makes a derived from c and closes the ring, so starting at c reaches all three
  // atoms, and the walk must end without counting any of them twice.
  f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'derived_from', 1.0)",
                    n[0], n[2]));
  NewAtom old = atom("k", "expired");
  old.expires_at = now_micros() - 1;
  const std::int64_t expired = mem_take(engine->remember("notes", std::move(old), Ids{n[1]}));
  const std::int64_t elsewhere = mem_take(engine->remember("vault", atom("k", "elsewhere")));
  f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'derived_from', 1.0)",
                    elsewhere, n[1]));
  // The 4 rows are a, b, c and the expired atom, which is deleted although its time has passed.
  // The vault atom also derives from b but lies in another region, so it stays.
  const ErasureReceipt r = mem_take(engine->forget_with_dependents("notes", Ids{n[2]}, false));
  EXPECT_EQ(r.rows_deleted, 4u);
  EXPECT_FALSE(mem_take(engine->fetch_one("notes", expired)));
  EXPECT_TRUE(mem_take(engine->fetch_one("vault", elsewhere)).has_value());
}

}  // namespace
}  // namespace viduvurar::memory
