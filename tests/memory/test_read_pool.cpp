// Reads on the engine's pooled connections: what another handle commits is
// seen by the next read, connections stay one operation's alone, only clean
// connections are kept, and the engine lets go of them (and of the
// database) when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "memory/read_connections.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using testing::Rows;
using Ids = std::vector<std::int64_t>;

struct ReadPoolTest : testing::StoreFixture {
  std::string text_of(const std::string& region, std::int64_t id) {
    const std::optional<AtomHit> hit = mem_take(engine->fetch_one(region, id));
    return hit ? std::string(std::string_view(hit->text)) : "<none>";
  }
};

TEST_F(ReadPoolTest, ReadsSeeWhatOtherHandlesCommit) {
  const std::int64_t a = mem_take(engine->remember("notes", atom("k", "first")));
  const std::int64_t s = mem_take(engine->remember("vault", atom("k", "sealed")));
  EXPECT_EQ(text_of("notes", a), "first");
  EXPECT_EQ(text_of("vault", s), "sealed");

  // Another connection's UPDATE, another engine's writes and schema change.
  f.sql(fmt::format("UPDATE memory_atoms_d4_cosine SET text_content = 'changed' WHERE id = {}", a));
  EXPECT_EQ(text_of("notes", a), "changed");
  auto other = f.engine();
  MEM_OK(other->attach_existing_region("notes", e, nullptr, false));
  MEM_OK(other->attach_existing_region("vault", e, nullptr, false));
  const std::int64_t b = mem_take(other->remember("notes", atom("k", "second")));
  EXPECT_EQ(text_of("notes", b), "second");
  std::vector<std::optional<AtomHit>> both = mem_take(engine->fetch_by_ids("notes", Ids{b, a}));
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both[0] && both[1]);
  EXPECT_EQ(both[0]->id, b);
  EXPECT_EQ(both[1]->id, a);

  ASSERT_EQ(mem_take(other->create_region("wide", testing::embedder(8))), 3);
  const std::int64_t w = mem_take(other->remember("wide", atom("k", "in a new table")));
  MEM_OK(engine->attach_existing_region("wide", testing::embedder(8), nullptr, false));
  EXPECT_EQ(text_of("wide", w), "in a new table");

  (void)mem_take(other->forget("vault", Ids{s}, false));
  EXPECT_EQ(text_of("vault", s), "<none>");
  MEM_OK(other->drop_region("notes"));
  EXPECT_EQ(error_text(engine->fetch_one("notes", a)), "region 'notes' not found (call create_region first)");
  EXPECT_EQ(error_text(engine->fetch_one("notes", a)), "region 'notes' not found (call create_region first)");
}

TEST_F(ReadPoolTest, ConcurrentReadersBesideAWriter) {
  std::vector<NewAtom> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(atom("k", fmt::format("t{}", i)));
  const Ids plain = mem_take(engine->remember_batch("notes", batch));
  const Ids sealed = mem_take(engine->remember_batch("vault", std::move(batch)));
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !stop; ++i)
      if (!engine->remember("notes", atom("w", fmt::format("w{}", i))).ok()) ++failures;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::size_t at = static_cast<std::size_t>(t * 7 + i) % plain.size();
        const Ids& ids = (i % 2) ? sealed : plain;
        const std::string region = (i % 2) ? "vault" : "notes";
        auto one = engine->fetch_one(region, ids[at]);
        if (!one.ok() || !*one || std::string_view((*one)->text) != fmt::format("t{}", at)) ++failures;
        auto many = engine->fetch_by_ids(region, Ids{ids[at], ids[(at + 1) % ids.size()]});
        if (!many.ok() || many->size() != 2 || !(*many)[0] || !(*many)[1]) ++failures;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ReadPoolTest, EngineLetsGoOfItsConnections) {
  engine.reset();
  const long before = f.db.use_count();
  engine = f.engine();
  MEM_OK(engine->attach_existing_region("notes", e, nullptr, false));
  const std::int64_t a = mem_take(engine->remember("notes", atom("k", "x")));
  EXPECT_EQ(text_of("notes", a), "x");
  EXPECT_GT(f.db.use_count(), before);
  engine.reset();
  EXPECT_EQ(f.db.use_count(), before);
}

// Single remembers and their region checks run on pooled connections too: a
// write that fails gives its connection back with nothing of itself left on
// it (no row, no id, no live key), and the next write on that connection sees
// what other connections changed meanwhile, schema included.
TEST_F(ReadPoolTest, SingleWritesLeaveNothingBehindOnTheirConnection) {
  const std::int64_t foreign = mem_take(engine->remember("vault", atom("k", "elsewhere")));
  for (const std::string region : {"notes", "vault"}) {
    SCOPED_TRACE(region);
    const std::int64_t live = mem_take(engine->remember(region, atom("k", "live")));
    NewAtom gone = atom("k", "gone");
    gone.expires_at = 1;
    const std::int64_t expired = mem_take(engine->remember(region, std::move(gone)));
    const std::int64_t other_region = region == "notes" ? foreign : mem_take(engine->remember("notes", atom("k", "n")));
    ConnectionPtr writer;
    const struct {
      std::string what;
      std::function<void()> before;
      std::vector<std::int64_t> sources;
      std::string error;
      std::function<void()> after;
    } cases[] = {
        {"expired source", [] {}, {live, expired}, fmt::format("atom {} is not live in region '{}'", expired, region),
         [] {}},
        {"source of another region", [] {}, {other_region},
         fmt::format("atom {} is not live in region '{}'", other_region, region), [] {}},
        {"another connection writing",
         [&] {
           writer = mem_take(open_connection(f.db));
           MEM_OK(begin(*writer));
           MEM_OK(execute(*writer, "UPDATE memory_meta SET value = value WHERE key = 'next_atom_id'"));
         },
         {live}, "a write transaction is already active", [&] { rollback_quietly(*writer); }},
        {"edge table dropped by SQL", [&] { f.sql("DROP TABLE memory_edges"); }, {live}, "",
         [&] {
           f.sql("CREATE TABLE memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT NULL,"
                 "weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind))");
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Rows rows = atoms(region);
      const std::string next = next_atom_id();
      const std::size_t slots = live_atom_slots();
      c.before();
      auto failed = engine->remember(region, atom("k", "refused"), c.sources);
      ASSERT_FALSE(failed.ok());
      if (!c.error.empty()) {
        EXPECT_TRUE(error_text(failed).ends_with(c.error)) << error_text(failed);
      }
      c.after();
      EXPECT_EQ(atoms(region), rows);
      EXPECT_EQ(next_atom_id(), next);
      const std::string refused_id = next.substr(8, next.size() - 9);  // "Integer(n)"
      EXPECT_TRUE(f.rows("SELECT dst_id FROM memory_edges WHERE src_id = " + refused_id).empty());
      EXPECT_EQ(live_atom_slots(), slots);
      // The next write takes the id the failed one did not use, and its
      // edge lands in the table as it now is.
      const std::int64_t id = mem_take(engine->remember(region, atom("k", "accepted"), std::vector<std::int64_t>{live}));
      EXPECT_EQ(fmt::format("Integer({})", id), next);
      EXPECT_EQ(text_of(region, id), "accepted");
      EXPECT_EQ(f.rows(fmt::format("SELECT dst_id, kind FROM memory_edges WHERE src_id = {}", id)),
                (Rows{{fmt::format("Integer({})", live), "Text(\"derived_from\")"}}));
    }
    // A keyed remember between pooled ones: the replay finds its atom.
    NewAtom keyed = atom("fact", "hello");
    const RememberOutcome first =
        mem_take(engine->remember_if_absent_keyed(region, keyed, {}, std::nullopt, "pool-" + region));
    const std::int64_t plain = mem_take(engine->remember(region, atom("k", "between")));
    const RememberOutcome replay =
        mem_take(engine->remember_if_absent_keyed(region, std::move(keyed), {}, std::nullopt, "pool-" + region));
    EXPECT_TRUE(first.inserted);
    EXPECT_FALSE(replay.inserted);
    EXPECT_EQ(replay.id, first.id);
    EXPECT_EQ(plain, first.id + 1);
  }
}

// A region dropped and created again by another engine: the next single
// write on this engine fails as on a fresh connection, and once re-attached
// it writes into the new region's table.
TEST_F(ReadPoolTest, SingleWritesFollowARegionRecreatedElsewhere) {
  (void)mem_take(engine->remember("notes", atom("k", "before")));
  auto other = f.engine();
  MEM_OK(other->attach_existing_region("notes", e, nullptr, false));
  MEM_OK(other->drop_region("notes"));
  EXPECT_EQ(error_text(engine->remember("notes", atom("k", "after"))),
            "region 'notes' not found (call create_region first)");
  (void)mem_take(other->create_region("notes", testing::embedder(8)));
  MEM_OK(engine->attach_existing_region("notes", testing::embedder(8), nullptr, false));
  const std::int64_t id = mem_take(engine->remember("notes", atom("k", "wide")));
  EXPECT_EQ(text_of("notes", id), "wide");
  EXPECT_EQ(f.rows(fmt::format("SELECT kind FROM memory_atoms_d8_cosine WHERE id = {}", id)),
            (Rows{{"Text(\"k\")"}}));
}

// Forget takes pooled connections for its immutable filter and its
// deletes: one that meets another writer leaves its connection reusable, and
// the next forget deletes exactly its own atoms.
TEST_F(ReadPoolTest, ForgetsOnPooledConnections) {
  for (const std::string region : {"notes", "vault"}) {
    SCOPED_TRACE(region);
    const Ids ids = mem_take(engine->remember_batch(region, {atom("k", "a"), atom("k", "b"), atom("k", "c")}));
    auto writer = mem_take(open_connection(f.db));
    MEM_OK(begin(*writer));
    MEM_OK(execute(*writer, "UPDATE memory_meta SET value = value WHERE key = 'next_atom_id'"));
    EXPECT_TRUE(error_text(engine->forget(region, Ids{ids[0]}, false)).ends_with("a write transaction is already active"));
    rollback_quietly(*writer);
    EXPECT_EQ(atoms(region).size(), 3u);
    const ErasureReceipt receipt = mem_take(engine->forget(region, Ids{ids[1], ids[1], 999}, false));
    EXPECT_EQ(receipt.rows_deleted, 1u);
    EXPECT_EQ(receipt.erased_count, region == "vault" ? 1u : 0u);
    EXPECT_EQ(text_of(region, ids[1]), "<none>");
    EXPECT_EQ(text_of(region, ids[2]), "c");
    // On the sealed region the first forget destroyed its key before it met
    // the writer: its row stays until the next open, unreadable.
    EXPECT_EQ(text_of(region, ids[0]), region == "vault" ? "<none>" : "a");
    EXPECT_EQ(atoms(region).size(), 2u);
  }
}

TEST(ReadConnectionPool, KeepsOnlyCleanConnections) {
  testing::MemoryFixture f;
  auto pool = std::make_shared<ReadConnectionPool>(f.db);
  const auto take = [&] { return mem_take(pool->take()); };
  {
    ReadConnection c = take();
    MEM_OK(execute(*c, "BEGIN READ ONLY"));
  }
  EXPECT_EQ(pool->idle_count(), 0u);  // a transaction was left open

  Connection* kept = nullptr;
  {
    ReadConnection c = take();
    kept = &*c;
    (void)mem_take(query(*c, "SELECT 1"));
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  {
    ReadConnection c = take();
    EXPECT_EQ(&*c, kept);
    EXPECT_EQ(pool->idle_count(), 0u);
    c.reset();
    EXPECT_FALSE(c);
    EXPECT_EQ(pool->idle_count(), 1u);
  }
  {
    std::vector<ReadConnection> many;
    for (std::size_t i = 0; i < ReadConnectionPool::kMaxIdle + 3; ++i) many.push_back(take());
    EXPECT_EQ(pool->idle_count(), 0u);
  }
  EXPECT_EQ(pool->idle_count(), ReadConnectionPool::kMaxIdle);
}

}  // namespace
}  // namespace viduvurar::memory
