// Opening the memory store: the schema, compatibility and index checks,
// the id sequences, the hooks' registration and the idempotency sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "memory/schema.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::MemoryFixture;
using Rows = std::vector<std::vector<std::string>>;

TEST(MemoryOpen, SchemaScriptIsExact) {
  // The script is compared byte for byte, so a changed column, a moved statement or a different
  // line break fails here.
  const std::string_view expected =
      "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
      "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim "
      "INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,encrypted INTEGER NOT NULL DEFAULT "
      "0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,metadata JSONB);\n"
      "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT "
      "NULL,weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind));\n"
      "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY "
      "KEY,neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL);\n"
      "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,PRIMARY "
      "KEY (src_id, dst_id));\n"
      "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, "
      "src_id);\n"
      "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id);\n"
      "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT "
      "NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac));\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id);\n"
      "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING;\n"
      "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING;";
  EXPECT_EQ(kSchemaScript, expected);
}

TEST(MemoryOpen, FreshAndReopened) {
  MemoryFixture f;
  // Rows are compared in their debug form, type name included, so an integer stored as text would
  // not match. Ordering by key puts the atom sequence before the region sequence.
  const Rows sequences{{"Text(\"next_atom_id\")", "Integer(1)"}, {"Text(\"next_region_id\")", "Integer(1)"}};
  { auto engine = f.engine(); }
  EXPECT_EQ(f.rows("SELECT key, value FROM memory_meta ORDER BY key"), sequences);
  f.reopen();
  { auto engine = f.engine(); }
  EXPECT_EQ(f.rows("SELECT key, value FROM memory_meta ORDER BY key"), sequences);
  for (const char* table : {"memory_edges", "memory_similarity_policies", "memory_similarity_edges",
                            "memory_idempotency", "memory_regions"}) {
    EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM {}", table)), (Rows{{"Integer(0)"}})) << table;
  }
}

TEST(MemoryOpen, Refusals) {
  struct Case {
    const char* setup;
    const char* error;
  };
  // The first case is a memory_regions table that lacks most of the script's columns. The other
  // two have an index with the expected name but the wrong content: one with its columns swapped,
  // one limited by a predicate. The name alone is not enough to be accepted.
  const Case cases[] = {
      {"CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT)",
       "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its memories"},
      {"CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL); "
       "CREATE INDEX memory_atoms_d4_cosine_enc_ri ON memory_atoms_d4_cosine_enc (id, region_id)",
       "atom cursor index 'memory_atoms_d4_cosine_enc_ri' must cover (region_id, id) without a predicate"},
      {"CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL); "
       "CREATE INDEX memory_atoms_d4_cosine_enc_ri ON memory_atoms_d4_cosine_enc (region_id, id) WHERE id > 0",
       "atom cursor index 'memory_atoms_d4_cosine_enc_ri' must cover (region_id, id) without a predicate"},
  };
  for (const Case& c : cases) {
    MemoryFixture f;
    // The conflicting tables are made over a plain connection, so they are in place before the
    // first engine is opened.
    auto conn = testing_support::take(connection::Connection::open(f.db));
    auto script = conn->execute_script(c.setup);
    ASSERT_FALSE(script.error) << script.error->message();
    auto opened = MemoryEngine::open(f.db);
    EXPECT_EQ(testing::error_text(opened), c.error) << c.setup;
    // No hook stays registered by a failed open.
    EXPECT_EQ(f.db->notify_region_listeners(1).size(), 0u);
    EXPECT_EQ(f.db->listener_entries(false), 0u);
  }
}

TEST(MemoryOpen, ScriptCommitsOnceAndKeepsWhatRanBeforeAFailure) {
  {
    MemoryFixture f;
    const std::uint64_t before = f.db->txn_manager().generation();
    { auto engine = f.engine(); }
    // A fresh store is made by one commit; opening it again commits nothing.
    EXPECT_EQ(f.db->txn_manager().generation(), before + 1);
    { auto engine = f.engine(); }
    EXPECT_EQ(f.db->txn_manager().generation(), before + 1);
  }
  // A memory_meta without its value column: the sequence rows cannot be
  // inserted. The open fails with that INSERT's own error, and every table
  // and index the statements before it made stays committed.
  MemoryFixture f;
  f.sql("CREATE TABLE memory_meta (key TEXT PRIMARY KEY)");
  // This is the first of the script's two inserts, word for word, and so the first statement that
  // fails on this table.
  const std::string insert = "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO "
                             "NOTHING";
  auto c = testing_support::take(connection::Connection::open(f.db));
  // Running the statement by itself gives the expected error text, so the test does not depend on
  // the SQL engine's wording.
  auto alone = c->execute(insert, {});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(testing::error_text(MemoryEngine::open(f.db)), alone.error().message());
  for (const char* table : {"memory_regions", "memory_edges", "memory_similarity_policies", "memory_similarity_edges",
                            "memory_idempotency"}) {
    EXPECT_TRUE(f.has_table(table)) << table;
  }
  const std::vector<std::string> made = f.indexes("memory_idempotency");
  // The index comes right before the inserts in the script, so finding it shows that the work was
  // kept up to the failing statement.
  EXPECT_NE(std::find(made.begin(), made.end(), "memory_idempotency_atom"), made.end());
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_meta"), (Rows{{"Integer(0)"}}));
}

// On a store that has its tables the script's CREATE statements change
// nothing and are passed over; whatever is missing is made again, at any
// place in the script, and the sequences keep their values.
TEST(MemoryOpen, ReopenRestoresWhatTheScriptMakes) {
  struct Case {
    const char* damage;
    const char* table;
    const char* index;  // made on `table`, or null
  };
  // The damage is spread over the script: its first table, one in the middle, and indexes near the
  // end. Dropping memory_idempotency takes its index along, so that case expects both to return.
  const Case cases[] = {
      {"DROP TABLE memory_meta", "memory_meta", nullptr},
      {"DROP TABLE memory_edges", "memory_edges", nullptr},
      {"DROP INDEX memory_similarity_edges_dst", "memory_similarity_edges", "memory_similarity_edges_dst"},
      {"DROP TABLE memory_idempotency", "memory_idempotency", "memory_idempotency_atom"},
      {"DROP INDEX memory_idempotency_atom", "memory_idempotency", "memory_idempotency_atom"},
  };
  for (const Case& c : cases) {
    MemoryFixture f;
    { auto engine = f.engine(); }
    // A value other than the initial 1 tells a sequence that was kept from one that was made
    // again.
    f.sql("UPDATE memory_meta SET value = 5 WHERE key = 'next_region_id'");
    f.sql(c.damage);
    const std::uint64_t before = f.db->txn_manager().generation();
    { auto engine = f.engine(); }
    // However many objects are missing, the repair is a single commit: a dropped
    // memory_idempotency needs a table and an index but raises the generation by one.
    EXPECT_EQ(f.db->txn_manager().generation(), before + 1) << c.damage;
    EXPECT_TRUE(f.has_table(c.table)) << c.damage;
    if (c.index) {
      const std::vector<std::string> made = f.indexes(c.table);
      EXPECT_NE(std::find(made.begin(), made.end(), c.index), made.end()) << c.damage;
    }
    // Dropping memory_meta loses the 5, so both sequences restart at 1. In the other cases the
    // table was untouched and the region sequence must still read 5.
    const Rows sequences = std::string_view(c.table) == "memory_meta"
                               ? Rows{{"Text(\"next_atom_id\")", "Integer(1)"}, {"Text(\"next_region_id\")", "Integer(1)"}}
                               : Rows{{"Text(\"next_atom_id\")", "Integer(1)"}, {"Text(\"next_region_id\")", "Integer(5)"}};
    EXPECT_EQ(f.rows("SELECT key, value FROM memory_meta ORDER BY key"), sequences) << c.damage;
  }
  // A sequence row gone: only it is made again.
  MemoryFixture f;
  { auto engine = f.engine(); }
  f.sql("UPDATE memory_meta SET value = 5 WHERE key = 'next_region_id'");
  // Only the atom row is removed, so the open has to insert one row at 1 and leave the region row
  // at 5.
  f.sql("DELETE FROM memory_meta WHERE key = 'next_atom_id'");
  { auto engine = f.engine(); }
  EXPECT_EQ(f.rows("SELECT key, value FROM memory_meta ORDER BY key"),
            (Rows{{"Text(\"next_atom_id\")", "Integer(1)"}, {"Text(\"next_region_id\")", "Integer(5)"}}));
}

// On a store whose tables are all there and whose sequence rows are too, an
// open does what the script's two inserts would do, whatever memory_meta
// holds besides: for a memory_meta of another shape than the script's, or
// with a trigger, the inserts run and the open ends as they end alone.
TEST(MemoryOpen, SequenceRowsPresentInAnotherMetaTable) {
  struct Case {
    const char* meta;     // memory_meta, made before the first open
    const char* extra;    // statement run after it, or null
  };
  // Each table makes the inserts matter although both keys exist: the first requires a note that
  // they do not supply, the second forbids the value 1 that they carry, and the third has a
  // trigger on insertion.
  const Case cases[] = {
      {"CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL, note TEXT NOT NULL)", nullptr},
      {"CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL CHECK (value > 2))", nullptr},
      {"CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
       "CREATE TRIGGER meta_seen BEFORE INSERT ON memory_meta FOR EACH ROW INSERT INTO meta_log VALUES (NEW.key)"},
  };
  const std::string inserts[] = {
      "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING",
      "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING"};
  for (const Case& c : cases) {
    MemoryFixture f;
    // The log table is made in all cases, because the trigger writes to it and the comparison
    // below counts its rows even without a trigger.
    f.sql("CREATE TABLE meta_log (key TEXT PRIMARY KEY)");
    f.sql(c.meta);
    // The table with a note column needs three values for each row, the others two.
    const bool with_note = std::string_view(c.meta).find("note") != std::string_view::npos;
    f.sql(with_note ? "INSERT INTO memory_meta VALUES ('next_region_id', 5, 'a'), ('next_atom_id', 7, 'b')"
                    : "INSERT INTO memory_meta VALUES ('next_region_id', 5), ('next_atom_id', 7)");
    // The trigger is added after the two rows are in place, so the setup itself leaves nothing in
    // the log.
    if (c.extra) f.sql(c.extra);
    (void)MemoryEngine::open(f.db);
    // The result of the first open is dropped because it may fail on the inserts. What counts is
    // that the script got as far as its last table, so that the second open finds all tables
    // present.
    ASSERT_TRUE(f.has_table("memory_idempotency")) << c.meta;
    // What the inserts do alone, rolled back.
    std::string expected;
    Rows logged;
    {
      auto alone = testing_support::take(connection::Connection::open(f.db));
      // The trial runs in a transaction that is rolled back, so the open that follows starts from
      // the same rows and the same log as the trial did.
      ASSERT_TRUE(alone->execute("BEGIN", {}).ok());
      for (const std::string& insert : inserts) {
        auto done = alone->execute(insert, {});
        if (!done.ok()) {
          expected = done.error().message();
          // The script also ends at its first failing statement, so the second insert must not
          // replace the error of the first.
          break;
        }
      }
      if (expected.empty()) {
        // The count is read before the rollback, while rows written by the trigger during the
        // trial are still visible.
        auto count = alone->execute("SELECT count(*) FROM meta_log", {});
        ASSERT_TRUE(count.ok());
        logged = Rows{{sql::debug_string(count->rows()->rows.at(0).at(0))}};
      }
      // The transaction has to end before the next open, which would otherwise be refused because
      // another writer is active.
      ASSERT_TRUE(alone->execute("ROLLBACK", {}).ok());
    }
    auto opened = MemoryEngine::open(f.db);
    // An empty text stands for success on both sides, so one comparison covers the cases that open
    // and those that fail.
    EXPECT_EQ(opened.ok() ? std::string() : opened.error().message(), expected) << c.meta;
    if (expected.empty()) {
      EXPECT_EQ(f.rows("SELECT count(*) FROM meta_log"), logged) << c.meta;
    }
    // Whether the open succeeded or failed, the stored 5 and 7 must survive; the inserts may not
    // reset them to 1.
    EXPECT_EQ(f.rows("SELECT key, value FROM memory_meta ORDER BY key"),
              (Rows{{"Text(\"next_atom_id\")", "Integer(7)"}, {"Text(\"next_region_id\")", "Integer(5)"}}))
        << c.meta;
  }
}

// A view holding a table's name is no table: the script's CREATE TABLE runs
// and the open fails with that statement's own error.
TEST(MemoryOpen, ViewInATablesPlaceFailsTheOpen) {
  MemoryFixture f;
  { auto engine = f.engine(); }
  // The table has to go first, because the view takes over its name.
  f.sql("DROP TABLE memory_similarity_edges");
  f.sql("CREATE VIEW memory_similarity_edges AS SELECT 1 AS src_id, 2 AS dst_id");
  auto c = testing_support::take(connection::Connection::open(f.db));
  // The same statement as in the script, run alone to learn the error that the open must pass on.
  auto alone = c->execute("CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER "
                          "NOT NULL,PRIMARY KEY (src_id, dst_id))",
                          {});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(testing::error_text(MemoryEngine::open(f.db)), alone.error().message());
}

TEST(MemoryOpen, CursorIndexMadeWhenMissing) {
  MemoryFixture f;
  // The table exists before the first open but has no cursor index, so the open has to add one.
  f.sql("CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  // A plaintext-looking or non-canonical name is not a sealed shape table.
  f.sql("CREATE TABLE memory_atoms_d04_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  { auto engine = f.engine(); }
  // The index is named after its table with _ri appended, the same name that the refusal cases
  // look for.
  EXPECT_EQ(f.indexes("memory_atoms_d4_cosine_enc"), std::vector<std::string>{"memory_atoms_d4_cosine_enc_ri"});
  // The leading zero in d04 makes the name non-canonical, so the table is passed over without an
  // error and gets no index.
  EXPECT_TRUE(f.indexes("memory_atoms_d04_cosine_enc").empty());
}

TEST(MemoryOpen, AnotherWriterRefusesAFreshOpen) {
  MemoryFixture f;
  auto other = testing_support::take(connection::Connection::open(f.db));
  // An open transaction on a second connection is enough to block the open, since a fresh store
  // has its schema to write.
  ASSERT_TRUE(other->execute("BEGIN", {}).ok());
  auto opened = MemoryEngine::open(f.db);
  // Only the end of the message is compared, so text in front of it does not matter.
  EXPECT_TRUE(testing::error_text(opened).ends_with("a write transaction is already active"));
  ASSERT_TRUE(other->execute("ROLLBACK", {}).ok());
  // The refused attempt leaves nothing behind that would block a later open.
  EXPECT_TRUE(MemoryEngine::open(f.db).ok());
}

TEST(MemoryOpen, NextId) {
  MemoryFixture f;
  auto engine = f.engine();
  auto c = testing::mem_take(open_connection(f.db));
  // The value is set through the fixture and not through c, so it has to happen before c begins
  // its transaction.
  const auto set = [&](const char* value) {
    f.sql(fmt::format("UPDATE memory_meta SET value = {} WHERE key = 'next_atom_id'", value));
  };
  const auto stored = [&] { return f.rows("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"); };

  set("7");
  MEM_OK(begin(*c));
  // next_id returns the first id of a block and moves the stored value past it: 7 with a block of
  // 5 reserves 7 to 11 and stores 12.
  EXPECT_EQ(testing::mem_take(next_id(*c, "next_atom_id", 5)), 7);
  rollback_quietly(*c);
  // The reservation belongs to the caller's transaction, so a rollback gives the ids back and the
  // next call returns 7 again.
  EXPECT_EQ(stored(), (Rows{{"Integer(7)"}}));
  MEM_OK(begin(*c));
  EXPECT_EQ(testing::mem_take(next_id(*c, "next_atom_id", 5)), 7);
  MEM_OK(commit(*c));
  EXPECT_EQ(stored(), (Rows{{"Integer(12)"}}));

  struct Case {
    const char* value;
    const char* error;
  };
  // The first value is the largest signed 64-bit integer, so reserving even one id would overflow.
  // The second shows that a negative stored value is reported, not handed out as an id.
  const Case cases[] = {
      {"9223372036854775807", "memory_meta key 'next_atom_id' id sequence overflowed"},
      {"-1", "memory_meta key 'next_atom_id' contains negative next id -1"},
  };
  for (const Case& k : cases) {
    set(k.value);
    MEM_OK(begin(*c));
    EXPECT_EQ(testing::error_text(next_id(*c, "next_atom_id", 1)), k.error);
    rollback_quietly(*c);
    // After the refusal and the rollback the stored value is unchanged, so a bad sequence is not
    // silently repaired.
    EXPECT_EQ(stored(), (Rows{{fmt::format("Integer({})", k.value)}}));
  }
  MEM_OK(begin(*c));
  // An unknown sequence is an error; it is not created on demand with a starting value.
  EXPECT_EQ(testing::error_text(next_id(*c, "missing_seq", 1)), "memory_meta missing key 'missing_seq'");
  rollback_quietly(*c);
}

TEST(MemoryOpen, HooksRegisterAndPrune) {
  MemoryFixture f;
  auto first = f.engine();
  auto second = f.engine();
  // Each engine adds one entry to both listener lists, so two engines give two entries in each.
  EXPECT_EQ(f.db->listener_entries(false), 2u);
  EXPECT_EQ(f.db->listener_entries(true), 2u);
  // Destroying an engine leaves its entries in the lists as dead ones, to be removed later.
  second.reset();
  // Dead entries go at the next registration.
  auto third = f.engine();
  // Without pruning there would be three entries here: first, the dead second and third.
  EXPECT_EQ(f.db->listener_entries(false), 2u);
  EXPECT_EQ(f.db->listener_entries(true), 2u);
  first.reset();
  third.reset();
  // Both remaining engines are gone, so the notification reaches nobody, and it also clears the
  // dead entries from the atom list without a new registration.
  EXPECT_TRUE(f.db->notify_atom_listeners(std::vector<std::uint64_t>{1, 2}).empty());
  EXPECT_EQ(f.db->listener_entries(true), 0u);
}

TEST(MemoryOpen, SweepsIdempotencyRowsOfVanishedAtoms) {
  MemoryFixture f;
  { auto engine = f.engine(); }
  f.sql("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at) "
        "VALUES (1, 'r', 4, 'cosine', 'm', 0, CURRENT_TIMESTAMP)");
  f.sql("CREATE TABLE memory_atoms_d4_cosine (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  f.sql("CREATE TABLE memory_atoms_d8_l2 (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  // Atom 11 is stored under region 2, so the binding below that pairs it with region 1 must not
  // count as a match.
  f.sql("INSERT INTO memory_atoms_d4_cosine VALUES (10, 1), (11, 2)");
  // Atom 12 sits in the target table of an unfinished re-embedding.
  f.sql("INSERT INTO memory_atoms_d8_l2 VALUES (12, 1)");
  // The dimension 8 and the metric l2 in the mark lead the sweep to memory_atoms_d8_l2 as the
  // second place to look for atoms.
  f.sql("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
        "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}'");
  // Five bindings with two survivors: 10 is in the region's own table and 12 in the target table.
  // 11 belongs to another region, 13 is in neither table, and 14 names region 7, which does not
  // exist.
  f.sql("INSERT INTO memory_idempotency VALUES (1, 'k', 'a', 'x', 10), (1, 'k', 'b', 'x', 11), "
        "(1, 'k', 'c', 'x', 12), (1, 'k', 'd', 'x', 13), (7, 'k', 'e', 'x', 14)");
  { auto engine = f.engine(); }
  EXPECT_EQ(f.rows("SELECT atom_id FROM memory_idempotency ORDER BY atom_id"),
            (Rows{{"Integer(10)"}, {"Integer(12)"}}));
}

// The similarity repair finds a region's atoms in both tables of an
// unfinished re-embedding, and refuses region metadata it cannot read.
TEST(MemoryOpen, SimilarityRepairReadsEachRegionsMark) {
  // The empty JSON object is valid metadata without a mark; each case then replaces it.
  const std::string region =
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at, "
      "metadata) VALUES (1, 'r', 4, 'cosine', 'm', 0, CURRENT_TIMESTAMP, '{}')";
  // The text is pasted between single quotes, so the metadata passed in must not contain one.
  const auto with_metadata = [](std::string_view metadata) {
    return fmt::format("UPDATE memory_regions SET metadata = '{}'", metadata);
  };
  {
    MemoryFixture f;
    { auto engine = f.engine(); }
    f.sql(region);
    f.sql(with_metadata("{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,\"reembed_to_metric\":\"l2\","
                        "\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}"));
    f.sql("CREATE TABLE memory_atoms_d4_cosine (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
    f.sql("CREATE TABLE memory_atoms_d8_l2 (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
    f.sql("INSERT INTO memory_atoms_d4_cosine VALUES (10, 1)");
    f.sql("INSERT INTO memory_atoms_d8_l2 VALUES (12, 1)");
    // Atoms 10 and 12 exist, one in each table, while 13 exists in neither, so only its policy is
    // removed.
    f.sql("INSERT INTO memory_similarity_policies VALUES (1, 10, 5, 0.5, '[]'), (1, 12, 5, 0.5, '[]'), "
          "(1, 13, 5, 0.5, '[]')");
    // An edge needs both ends to exist: 12 to 99 has no target atom and 13 to 10 has no source
    // atom, which leaves the pair between 10 and 12.
    f.sql("INSERT INTO memory_similarity_edges VALUES (10, 12), (12, 10), (12, 99), (13, 10)");
    { auto engine = f.engine(); }
    EXPECT_EQ(f.rows("SELECT src_id FROM memory_similarity_policies ORDER BY src_id"),
              (Rows{{"Integer(10)"}, {"Integer(12)"}}));
    EXPECT_EQ(f.rows("SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id"),
              (Rows{{"Integer(10)", "Integer(12)"}, {"Integer(12)", "Integer(10)"}}));
  }
  struct Case {
    const char* metadata;
    const char* error;
  };
  // The error names the field at fault: a mark with only a phase fails on the missing model, and
  // "L2" fails because the metric must be written in lower case.
  const Case cases[] = {
      {"[1]", "memory region metadata must be a JSON object"},
      {"{\"reembed_phase\":\"vectors\"}",
       "memory region 1 has an incomplete or invalid re-embed mark (reembed_to_model)"},
      {"{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,\"reembed_to_metric\":\"L2\",\"reembed_done_through\":0,"
       "\"reembed_phase\":\"vectors\"}",
       "memory region 1 has an incomplete or invalid re-embed mark (reembed_to_metric)"},
  };
  for (const Case& c : cases) {
    MemoryFixture f;
    { auto engine = f.engine(); }
    f.sql(region);
    f.sql(with_metadata(c.metadata));
    // The region has no policies or edges here, yet the open still reads its metadata and refuses
    // it.
    EXPECT_EQ(testing::error_text(MemoryEngine::open(f.db)), c.error) << c.metadata;
  }
}

TEST(MemoryOpen, SweepReadsNoRegionRowWithoutBindings) {
  MemoryFixture f;
  { auto engine = f.engine(); }
  // A repair mark that disagrees with its row: only the sweep checks it.
  f.sql("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at, "
        "metadata) VALUES (1, 'r', 4, 'cosine', 'm', 0, CURRENT_TIMESTAMP, '{\"reembed_to_model\":\"zzz\","
        "\"reembed_to_dim\":4,\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":0,"
        "\"reembed_phase\":\"repair\"}')");
  // The mark is well formed, so the open accepts it although its model zzz is not the region's m.
  // No idempotency row exists yet, so the sweep has no reason to look at the region.
  EXPECT_TRUE(MemoryEngine::open(f.db).ok());
  // A single binding for region 1 is enough to make the sweep read that region's row, and the same
  // mark now fails the open.
  f.sql("INSERT INTO memory_idempotency VALUES (1, 'k', 'a', 'x', 10)");
  EXPECT_EQ(testing::error_text(MemoryEngine::open(f.db)),
            "memory region 1 has a repair mark that disagrees with its stored provenance");
}

}  // namespace
}  // namespace viduvurar::memory
