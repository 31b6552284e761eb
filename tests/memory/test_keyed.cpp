// Keyed remember if absent: replays, conflicts, stale bindings and batches.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "memory/idempotency.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using testing::Rows;

// Drives keyed inserts through the engine and checks what a repeated key leads to: the same
// request returns the stored id with inserted false, a different one is refused with tag 10, and a
// binding whose atom has expired gives way to a new insert. Tests snapshot the atoms, the binding
// rows, the embedder's call count and the commit generation, then compare them to see whether a
// call did any work. The batch tests ask the same of several entries handled together.
struct KeyedTest : testing::StoreFixture {
  NewAtom fact(std::string text = "hello world", const char* payload = R"({"a":1,"b":2})") {
    NewAtom a = atom("fact", std::move(text));
    a.payload = json(payload);
    return a;
  }
  Result<RememberOutcome, MemError> keyed(const std::string& region, NewAtom a, std::string_view key) {
    return engine->remember_if_absent_keyed(region, std::move(a), {}, std::nullopt, key);
  }
  Rows bindings() { return f.rows("SELECT region_id, kind, key_mac, request_mac, atom_id FROM memory_idempotency ORDER BY atom_id"); }
};

TEST_F(KeyedTest, ReplaysAndConflicts) {
  const RememberOutcome first = mem_take(keyed("NOTES", fact(), "k1"));
  EXPECT_TRUE(first.inserted);
  const int calls = e->calls.load();
  const std::uint64_t commits = f.db->txn_manager().generation();
  // This is the first request in another spelling: the region in lower case and the payload
  // members swapped. Both must be normalised before the request is compared, or the replay would
  // turn into a conflict.
  const RememberOutcome replay = mem_take(keyed("notes", fact("hello world", R"({"b":2,"a":1})"), "k1"));
  EXPECT_EQ(replay, (RememberOutcome{first.id, false}));
  EXPECT_EQ(e->calls.load(), calls);
  // A replay is answered without an embedding and without a commit.
  EXPECT_EQ(f.db->txn_manager().generation(), commits);

  const Rows atoms_before = atoms("notes");
  const Rows bindings_before = bindings();
  auto conflict = keyed("notes", fact("hello there"), "k1");
  EXPECT_EQ(error_text(conflict),
            fmt::format("idempotency key is already bound to atom {} with a different request", first.id));
  EXPECT_EQ(conflict.error().tag(), 10);
  EXPECT_EQ(atoms("notes"), atoms_before);
  EXPECT_EQ(bindings(), bindings_before);
  // Any changed field is a different request.
  NewAtom changed = fact();
  changed.importance = -0.0f;
  EXPECT_FALSE(keyed("notes", std::move(changed), "k1").ok());
  NewAtom with_vector = fact();
  // The vector is the embedder's own for this very text, yet supplying it still makes a different
  // request.
  with_vector.embedding = e->vector_of("hello world");
  EXPECT_FALSE(keyed("notes", std::move(with_vector), "k1").ok());
  // The same key under another kind is another binding.
  NewAtom other_kind = fact();
  other_kind.kind = "note";
  EXPECT_TRUE(mem_take(keyed("notes", std::move(other_kind), "k1")).inserted);

  // An empty key is refused ahead of any complaint about the region name.
  EXPECT_EQ(error_text(keyed("nope", fact(), "")), "empty idempotency key");
  std::vector<std::pair<NewAtom, std::string>> dup;
  dup.emplace_back(fact(), "d");
  // The kinds differ, which would give two separate bindings in single calls, but inside one batch
  // a key may appear only once whatever the kind.
  dup.emplace_back(atom("other", "x"), "d");
  EXPECT_EQ(error_text(engine->remember_if_absent_keyed_batch("notes", std::move(dup))),
            "idempotency key \"d\" appears twice in one batch");
}

TEST_F(KeyedTest, Batches) {
  const RememberOutcome first = mem_take(keyed("notes", fact(), "k1"));
  std::vector<std::pair<NewAtom, std::string>> entries;
  entries.emplace_back(fact(), "k1");
  entries.emplace_back(atom("fact", "second"), "k2");
  entries.emplace_back(atom("fact", "third"), "k3");
  const std::vector<RememberOutcome> outcomes = mem_take(engine->remember_if_absent_keyed_batch("notes", std::move(entries)));
  ASSERT_EQ(outcomes.size(), 3u);
  // Outcomes follow the order of the entries, with replays and inserts mixed.
  EXPECT_EQ(outcomes[0], (RememberOutcome{first.id, false}));
  EXPECT_TRUE(outcomes[1].inserted && outcomes[2].inserted);
  // The two new atoms get neighbouring ids; the replay ahead of them uses none up.
  EXPECT_EQ(outcomes[2].id, outcomes[1].id + 1);
  const Rows rows = bindings();
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back as printed values, so a digest reads Text("...") around 64 lower-case hex
  // digits.
  const std::regex hex("Text\\(\"[0-9a-f]{64}\"\\)");
  for (const auto& r : rows) {
    EXPECT_TRUE(std::regex_match(r[2], hex)) << r[2];
    EXPECT_TRUE(std::regex_match(r[3], hex)) << r[3];
    // The caller's key must not be stored as plain text.
    EXPECT_NE(r[2], "Text(\"k1\")");
  }
  // An all-replay batch embeds nothing.
  const int calls = e->calls.load();
  std::vector<std::pair<NewAtom, std::string>> replays;
  replays.emplace_back(fact(), "k1");
  EXPECT_EQ(mem_take(engine->remember_if_absent_keyed_batch("notes", std::move(replays)))[0].inserted, false);
  EXPECT_EQ(e->calls.load(), calls);
  // One new and one conflicting entry: nothing written.
  const Rows atoms_before = atoms("notes");
  std::vector<std::pair<NewAtom, std::string>> mixed;
  mixed.emplace_back(atom("fact", "brand new"), "k9");
  // The conflict stands last on purpose: a batch written entry by entry would already have stored
  // "brand new" when it reached this one.
  mixed.emplace_back(fact("changed"), "k1");
  EXPECT_EQ(engine->remember_if_absent_keyed_batch("notes", std::move(mixed)).error().tag(), 10);
  EXPECT_EQ(atoms("notes"), atoms_before);
  EXPECT_EQ(bindings().size(), 3u);
  EXPECT_TRUE(mem_take(engine->remember_if_absent_keyed_batch("notes", {})).empty());
}

TEST_F(KeyedTest, RegionsDigestApart) {
  ASSERT_TRUE(keyed("notes", fact(), "k1").ok());
  ASSERT_TRUE(keyed("vault", fact(), "k1").ok());
  const Rows rows = bindings();
  ASSERT_EQ(rows.size(), 2u);
  // Kind and key are the same in both regions, so the region itself must enter the digest.
  EXPECT_NE(rows[0][2], rows[1][2]);
  // The first 6 characters of the printed value are Text(" and the 64 after them are the digest.
  EXPECT_EQ(idempotency_key_mac(nullptr, "fact", "k1"), rows[0][2].substr(6, 64));
  // The vault replays too.
  EXPECT_FALSE(mem_take(keyed("vault", fact(), "k1")).inserted);
}

TEST_F(KeyedTest, ExpiredBindingsRebind) {
  for (const std::string region : {"notes", "vault"}) {
    NewAtom a = fact();
    // The times are in microseconds: the atom lives 300 ms and the sleep below lasts 400 ms.
    const std::int64_t expires = now_micros() + 300000;
    a.expires_at = expires;
    const RememberOutcome first = mem_take(keyed(region, std::move(a), "k"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    NewAtom again = fact();
    // Repeating the same expiry keeps the request identical, so the new insert can only come from
    // the binding having gone stale, not from a changed field.
    again.expires_at = expires;
    const RememberOutcome second = mem_take(keyed(region, std::move(again), "k"));
    EXPECT_TRUE(second.inserted);
    EXPECT_GT(second.id, first.id);
    // The stale binding is replaced, not joined by a second one: each region still has exactly one
    // row.
    EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM memory_idempotency WHERE region_id = {}", region == "notes" ? 1 : 2)),
              (Rows{{"Integer(1)"}}));
  }
}

TEST_F(KeyedTest, TwoThreadsOneKey) {
  for (bool same : {true, false}) {
    const std::string key = same ? "same" : "differ";
    std::vector<Result<RememberOutcome, MemError>> results;
    std::mutex mu;
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        // The call runs outside the mutex so that the two threads can really overlap; the mutex
        // only protects the results vector.
        auto r = keyed("vault", fact(same ? "hello" : fmt::format("text {}", t)), key);
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      });
    }
    for (auto& t : threads) t.join();
    int inserted = 0, conflicts = 0;
    std::set<std::int64_t> ids;
    for (auto& r : results) {
      if (r.ok()) {
        inserted += r->inserted ? 1 : 0;
        ids.insert(r->id);
      } else {
        EXPECT_EQ(r.error().tag(), 10) << r.error().message();
        ++conflicts;
      }
    }
    EXPECT_EQ(inserted, 1);
    // One id in both rounds: with equal texts the loser replays the winner's atom, and with
    // different texts it gets a conflict and adds no id.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(conflicts, same ? 0 : 1);
  }
}

TEST_F(KeyedTest, KeyQuoting) {
  EXPECT_EQ(quote_idempotency_key("d"), "\"d\"");
  // The explicit length keeps the zero byte, where a plain C string would stop after "a".
  EXPECT_EQ(quote_idempotency_key(std::string("a\0b", 3)), "\"a\\u{0}b\"");
  EXPECT_EQ(quote_idempotency_key("q\"\\\t\n"), "\"q\\\"\\\\\\t\\n\"");
  std::vector<std::string> keys{"", ""};
  // Two empty keys are also duplicates; being empty is reported first.
  EXPECT_EQ(check_batch_keys(keys).error().message(), "empty idempotency key");
}

}  // namespace
}  // namespace viduvurar::memory
