// Keyed replacement: replays, superseding, batches and concurrent replacers.
#include <gtest/gtest.h>

#include <thread>

#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Drives keyed replacement through a real engine and store, then reads the tables back to see what
// each call left behind. A call whose text matches what the key is bound to is a replay: it
// returns the bound id with inserted false. Different text inserts a new atom, removes the old one
// and moves the key. The helper defaults to key "k", so successive calls within a test act on the
// same binding, and their order matters.
struct ReplaceTest : testing::StoreFixture {
  RememberOutcome replace(const std::string& region, const std::string& text, const std::string& key = "k") {
    return mem_take(engine->remember_replacing_keyed(region, atom("fact", text), key));
  }
};

TEST_F(ReplaceTest, RetriesAndSuperseding) {
  for (const std::string region : {"notes", "vault"}) {
    const RememberOutcome first = replace(region, "one");
    EXPECT_TRUE(first.inserted);
    const int calls = e->calls.load();
    EXPECT_EQ(replace(region, "one"), (RememberOutcome{first.id, false}));
    EXPECT_GT(e->calls.load(), calls);  // the replacement embeds before it decides

    // The old atom needs edges before it is replaced. The raw insert makes it the source of one,
    // so the count further down, which matches either end, would catch a leftover row in that
    // direction.
    const std::int64_t c = mem_take(engine->remember(region, atom("k", "c"), Ids{first.id}));
    f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'causes', 1.0)",
                      first.id, c));
    std::optional<testing::KeyRow> old_key;
    // The slot number has to be saved before the replacement, because it is needed afterwards to
    // look up the old atom's key slot and find it tombstoned. Only the vault region is checked
    // this way.
    if (region == "vault") old_key = testing::key_row(f, first.id);
    const RememberOutcome second = replace(region, "two");
    EXPECT_TRUE(second.inserted);
    EXPECT_GT(second.id, first.id);
    EXPECT_FALSE(mem_take(engine->fetch_one(region, first.id)));
    EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM memory_edges WHERE src_id = {0} OR dst_id = {0}", first.id)),
              (testing::Rows{{"Integer(0)"}}));
    if (old_key) {
      EXPECT_EQ(testing::atom_slot(f, old_key->slot).state, storage::SlotState::Tombstone);
    }

    // An immutable bound atom is replaced the same way.
    NewAtom frozen = atom("fact", "frozen");
    frozen.immutable = true;
    const RememberOutcome frozen_out =
        mem_take(engine->remember_replacing_keyed(region, std::move(frozen), "immutable-key"));
    const RememberOutcome thawed = replace(region, "thawed", "immutable-key");
    EXPECT_TRUE(thawed.inserted);
    EXPECT_FALSE(mem_take(engine->fetch_one(region, frozen_out.id)));
  }
}

TEST_F(ReplaceTest, Batches) {
  const RememberOutcome bound = replace("notes", "b");
  ASSERT_TRUE(engine->remember_replacing_keyed("notes", atom("fact", "old k3"), "k3").ok());
  // Counted once "k" and "k3" are both bound. The batch replays "k" (no change), adds "k2" (one
  // more) and swaps the atom under "k3" (no net change), hence rows_before + 1.
  const std::size_t rows_before = atoms("notes").size();
  std::vector<std::pair<NewAtom, std::string>> entries;
  entries.emplace_back(atom("fact", "b"), "k");
  entries.emplace_back(atom("fact", "new"), "k2");
  entries.emplace_back(atom("fact", "changed"), "k3");
  const std::vector<RememberOutcome> out = mem_take(engine->remember_replacing_keyed_batch("notes", std::move(entries)));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (RememberOutcome{bound.id, false}));
  EXPECT_TRUE(out[1].inserted && out[2].inserted);
  EXPECT_LT(out[1].id, out[2].id);
  EXPECT_EQ(atoms("notes").size(), rows_before + 1);

  std::vector<std::pair<NewAtom, std::string>> dup;
  dup.emplace_back(atom("fact", "x"), "same");
  dup.emplace_back(atom("fact", "y"), "same");
  // A repeated key must be refused before any embedding work, so the embedder's call count has to
  // stay the same across the failed batch.
  const int calls = e->calls.load();
  EXPECT_EQ(error_text(engine->remember_replacing_keyed_batch("notes", std::move(dup))),
            "idempotency key \"same\" appears twice in one batch");
  EXPECT_EQ(e->calls.load(), calls);
  EXPECT_TRUE(mem_take(engine->remember_replacing_keyed_batch("notes", {})).empty());
}

TEST_F(ReplaceTest, HeldAtomsAreNotSuperseded) {
  const RememberOutcome bound = replace("vault", "held");
  // The use must stay in scope for the rest of the test, since it is what blocks removal of the
  // bound atom.
  auto use = f.db->acquire_atom_uses({static_cast<std::uint64_t>(bound.id)});
  const std::size_t rows = atoms("vault").size();
  EXPECT_EQ(error_text(engine->remember_replacing_keyed("vault", atom("fact", "new"), "k")),
            fmt::format("memory atom {} is in use by an external callback", bound.id));
  // The refused replacement must not leave its new atom behind. The replay that follows still
  // succeeds during the hold because it removes nothing, and it shows that "k" is still bound to
  // the old id.
  EXPECT_EQ(atoms("vault").size(), rows);
  EXPECT_EQ(replace("vault", "held"), (RememberOutcome{bound.id, false}));
}

TEST_F(ReplaceTest, ConcurrentReplacersWait) {
  std::thread threads[2];
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. Each text
    // combines t and i, from "0 0" to "1 99", so all 200 calls differ and none can pass as a
    // replay.
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto r = engine->remember_replacing_keyed("notes", NewAtom::make("fact", fmt::format("{} {}", t, i)), "k");
        if (!r.ok()) {
          ADD_FAILURE() << r.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // After 200 replacements under one key, a single atom and a single key row may remain. More
  // atoms would mean that a replacer missed the other's insert and did not remove it.
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_atoms_d4_cosine WHERE kind = 'fact'"), (testing::Rows{{"Integer(1)"}}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_idempotency"), (testing::Rows{{"Integer(1)"}}));
}

}  // namespace
}  // namespace viduvurar::memory
