// The memory store under SIGKILL: a child creates encrypted regions until it
// is killed at a random moment (while it opens the database or the engine,
// reserves an id, writes a key or commits a row); at each next open every
// region row names a Live key it owns, every other region key is a
// Tombstone, every acknowledged region is there and no region id is reused.
// A second child writes atoms (single, batch, keyed, keyed batch) into a
// plain and an encrypted region until it is killed; at each next open every
// acknowledged atom reads back whole, every batch is whole or absent, and
// every sealed row's key is usable.
// A third child remembers, replaces, forgets and drops on an encrypted
// region; after every kill every encrypted row's key is usable, every Live
// atom key belongs to a row, every acknowledged forget's atoms are gone and
// every acknowledged atom not forgotten since reads back its text.
// MEMORY_CRASH_KILLS sets the number of kills of each test (default 30).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "crash_support.hpp"
#include "memory/maintenance.hpp"
#include "memory/mock_models.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::CrashChild;

// Runs a child process that writes to a database, kills it, reopens the same files in this process
// and compares what is stored with what the child had reported. Each test repeats this in a loop
// on one database, so damage from one kill is carried into the next round. The child must be
// reaped before the database is opened here, and the engine is opened before the tables and key
// slots are inspected, so the checks see the state after its repairs. Maps declared outside the
// loop carry knowledge from round to round.
TEST(MemoryCrash, RegionCreationUnderKills) {
  testing_support::TempDir dir;
  const auto path = dir / "crash.vdb";
  const auto log = dir / "child.log";
  // A fatal assertion inside a helper returns only from that helper. The wrapper ends the test
  // too, so no child is started on a half-made database.
  ASSERT_NO_FATAL_FAILURE(testing::create_crash_database(path, true));
  std::mt19937_64 rng(std::random_device{}());
  std::map<std::int64_t, std::string> id_names;  // every id ever seen, with its name
  std::uint64_t acknowledged = 0;
  const int kills = testing::crash_kills(30);
  for (int kill = 0; kill < kills; ++kill) {
    std::vector<std::string> lines;
    {
      CrashChild child(path, "regions", std::to_string(kill), log);
      // Rounds 0, 4, 8 and so on skip the wait, so their kill can land while the child is still
      // opening. The other rounds wait for a report, which ensures that some work was acknowledged
      // before the kill.
      if (kill % 4 != 0) {
        ASSERT_TRUE(child.run_until_first_report()) << "nothing reported in 120 s: " << testing_support::read_file(log);
      }
      child.run_for(static_cast<int>(rng() % 400));
      const int status = child.kill_and_reap();
      // A child that ended by itself fails the test even with exit status 0, because such a round
      // would not have tested a kill.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << testing_support::read_file(log);
      // The reports are copied out because child is destroyed at the end of this block, while the
      // checks below still need them.
      lines = child.lines();
    }
    // Filled anew in each round, unlike id_names, which keeps every id seen so far.
    std::map<std::string, std::int64_t> acked;
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string word, name;
      std::int64_t id = 0;
      in >> word >> id >> name;
      ASSERT_EQ(word, "region") << line;
      acked[name] = id;
      ++acknowledged;
    }

    // These objects are local to the round, so they are gone before the next child is started on
    // the same path.
    auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
    auto engine = MemoryEngine::open(db);
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    auto c = testing::mem_take(open_connection(db));
    const QueryResult rows =
        testing::mem_take(query(*c, "SELECT id, name, rsk_slot, rsk_gen, encrypted FROM memory_regions"));
    std::set<std::uint32_t> claimed;
    std::int64_t max_id = 0;
    for (const auto& row : rows.rows) {
      const std::int64_t id = row[0].as_int();
      const std::string name(row[1].as_text());
      max_id = std::max(max_id, id);
      // try_emplace keeps the first name stored for an id. If id 5 was "x" in one round and a row
      // later has id 5 with name "y", the map still holds "x" and the comparison fails.
      auto [it, fresh] = id_names.try_emplace(id, name);
      EXPECT_EQ(it->second, name) << "region id " << id << " reused";
      ASSERT_EQ(row[4].as_int(), 1);
      const auto slot = static_cast<std::uint32_t>(row[2].as_int());
      const storage::SlotRecord record = testing_support::take(db->read_region_slot(slot));
      EXPECT_EQ(record.state, storage::SlotState::Live) << name;
      // A Live state alone would not tie the key to this row. The owner must be the region's id,
      // and the generation must be the one the row recorded for that slot.
      EXPECT_EQ(record.owner, static_cast<std::uint64_t>(id)) << name;
      EXPECT_EQ(record.generation, static_cast<std::uint64_t>(row[3].as_int())) << name;
      claimed.insert(slot);
    }
    for (const auto& [name, id] : acked) {
      bool found = false;
      for (const auto& row : rows.rows) found = found || (row[0].as_int() == id && row[1].as_text() == name);
      EXPECT_TRUE(found) << "acknowledged region " << name << " (" << id << ") is missing";
    }
    std::vector<storage::LiveRegionSlot> live_slots;
    // A kill before the first key was written can leave no store file. The list then stays empty
    // and there is nothing to compare with claimed.
    if (std::filesystem::exists(storage::key_store_path(path, storage::kRegionStoreExtension))) {
      live_slots = testing_support::take(db->live_region_slots());
    }
    // The reverse of the row check above: there each row had to find its key, here each Live key
    // has to find its row.
    for (const auto& live : live_slots) {
      EXPECT_TRUE(claimed.contains(live.slot)) << "slot " << live.slot << " of region " << live.owner
                                               << " is Live but no row names it";
    }
    const QueryResult next =
        testing::mem_take(query(*c, "SELECT value FROM memory_meta WHERE key = 'next_region_id'"));
    // Greater, not equal to the highest id plus one: a kill after an id was reserved may leave a
    // gap. With a highest row id of 7, both 8 and 9 are fine, but 7 would hand out a used id.
    EXPECT_GT(next.rows.at(0).at(0).as_int(), max_id);
    // EXPECT failures let the round finish its checks. Stopping here keeps further kills from
    // changing the files and burying the first failure.
    if (::testing::Test::HasFailure()) break;
  }
  // Without this, a run in which the child never reported a region could pass with nothing
  // checked.
  EXPECT_GT(acknowledged, 0u);
}

TEST(MemoryCrash, AtomWritesUnderKills) {
  testing_support::TempDir dir;
  const auto path = dir / "crash.vdb";
  const auto log = dir / "child.log";
  ASSERT_NO_FATAL_FAILURE(testing::create_crash_database(path, true));
  std::mt19937_64 rng(std::random_device{}());
  // Kept across kills, so an atom acknowledged in round 0 is looked up again after every later
  // round.
  std::map<std::string, std::map<std::int64_t, std::string>> acked;  // region -> id -> text
  const int kills = testing::crash_kills(30);
  for (int kill = 0; kill < kills; ++kill) {
    {
      CrashChild child(path, "atoms", std::to_string(kill), log);
      if (kill % 4 != 0) {
        ASSERT_TRUE(child.run_until_first_report()) << "nothing reported in 120 s: " << testing_support::read_file(log);
      }
      child.run_for(static_cast<int>(rng() % 600));
      const int status = child.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << testing_support::read_file(log);
      for (const std::string& line : child.lines()) {
        std::istringstream in(line);
        std::string word, region, text;
        std::int64_t id = 0;
        in >> word >> region >> id >> text;
        ASSERT_EQ(word, "atom") << line;
        acked[region][id] = text;
      }
    }
    auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
    auto engine = testing::mem_take(MemoryEngine::open(db));
    auto mock = std::make_shared<MockEmbedder>(4);
    for (const std::string region : {"notes", "vault"}) {
      // The region may not exist yet if the child died early. That is accepted only while no atom
      // of it has been acknowledged.
      if (!engine->attach_existing_region(region, mock, nullptr, false).ok()) {
        EXPECT_TRUE(acked[region].empty()) << region << " is missing";
        continue;
      }
      FetchQuery all;
      all.kind = "c";
      // The largest unsigned value, so that the limit cuts off no atom; a shortened list would
      // look like lost atoms or partial batches.
      all.limit = ~0ull;
      std::map<std::string, std::pair<std::size_t, std::size_t>> batches;  // prefix -> (seen, declared)
      std::map<std::int64_t, std::string> stored;
      for (const AtomHit& hit : testing::mem_take(engine->fetch(region, all))) {
        const std::string text(hit.text);
        stored[hit.id] = text;
        if (text.starts_with("b")) {
          // A batch text holds its prefix, a dash, a part not read here, "of" and the batch size.
          // For "b3-1of5" the prefix is "b3" and declared is 5, so five hits with that prefix are
          // needed. Searching from the right allows further dashes inside the prefix.
          const std::size_t dash = text.rfind('-');
          const std::size_t of = text.rfind("of");
          auto& [seen, declared] = batches[text.substr(0, dash)];
          ++seen;
          declared = std::stoul(text.substr(of + 2));
        }
      }
      // Checked in one direction only: an atom that is stored but was not acknowledged is allowed,
      // as the kill may fall between the commit and the report.
      for (const auto& [id, text] : acked[region]) {
        auto it = stored.find(id);
        ASSERT_TRUE(it != stored.end()) << "acknowledged atom " << id << " (" << text << ") of " << region << " is missing";
        EXPECT_EQ(it->second, text);
      }
      // Batches are found from the stored rows, so unacknowledged ones are checked too. One that
      // is wholly absent has no entry here and passes.
      for (const auto& [prefix, counts] : batches) {
        EXPECT_EQ(counts.first, counts.second) << "batch " << prefix << " of " << region << " is partial";
      }
      if (region == "vault") {
        auto c = testing::mem_take(open_connection(db));
        // This counts the rows as the table holds them, with no regard to their keys, as the
        // figure to hold the maintenance count against.
        const QueryResult rows = testing::mem_take(query(*c, "SELECT count(*) FROM memory_atoms_d4_cosine_enc"));
        EXPECT_EQ(testing::mem_take(MemoryMaintenance(db).count("vault")),
                  static_cast<std::uint64_t>(rows.rows[0][0].as_int()))
            << "a sealed row has no usable key";
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::size_t total = 0;
  for (const auto& [region, atoms] : acked) total += atoms.size();
  EXPECT_GT(total, 0u);
}

// Splits at commas, so "4,7,9" gives 4, 7, 9 and an empty string gives no ids. std::stoll throws
// on a part that is not a number, such as the middle of "4,,7".
std::vector<std::int64_t> parse_ids(const std::string& list) {
  std::vector<std::int64_t> out;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
  return out;
}

TEST(MemoryCrash, ErasureUnderKills) {
  testing_support::TempDir dir;
  const auto path = dir / "crash.vdb";
  const auto log = dir / "child.log";
  ASSERT_NO_FATAL_FAILURE(testing::create_crash_database(path, true));
  std::mt19937_64 rng(std::random_device{}());
  // Ids in expected must read back and ids in gone must not. An id in neither had its fate in
  // flight at a kill, so nothing is claimed about it.
  std::map<std::int64_t, std::string> expected;
  std::set<std::int64_t> gone;
  std::map<std::string, std::int64_t> bound;  // replacement key -> atom
  std::uint64_t forgets = 0;
  const int kills = testing::crash_kills(30);
  for (int kill = 0; kill < kills; ++kill) {
    // The child reports an intent before it acts and the outcome afterwards. The outcome line
    // clears the matching variable, so whatever is still set after the last line was in flight at
    // the kill.
    std::optional<std::string> replacing;
    std::optional<std::vector<std::int64_t>> forgetting;
    bool dropping = false;
    {
      CrashChild child(path, "erasure", std::to_string(kill), log);
      if (kill % 4 != 0) {
        ASSERT_TRUE(child.run_until_first_report()) << "nothing reported in 120 s: " << testing_support::read_file(log);
      }
      child.run_for(static_cast<int>(rng() % 800));
      const int status = child.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << testing_support::read_file(log);
      for (const std::string& line : child.lines()) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "atom") {
          std::int64_t id = 0;
          std::string text;
          in >> id >> text;
          expected[id] = text;
        } else if (word == "replacing") {
          replacing.emplace();
          in >> *replacing;
        } else if (word == "replaced") {
          std::string key, text;
          std::int64_t id = 0;
          in >> key >> id >> text;
          // The old atom counts as gone only if the key now names another id. If key "k" moves
          // from atom 4 to atom 9, 4 goes to gone; if it stays on 4, only the expected text
          // changes.
          if (auto old = bound.find(key); old != bound.end() && old->second != id) {
            expected.erase(old->second);
            gone.insert(old->second);
          }
          bound[key] = id;
          expected[id] = text;
          replacing.reset();
        } else if (word == "forgetting") {
          std::string list;
          in >> list;
          forgetting = parse_ids(list);
        } else if (word == "forgot") {
          // The ids come from the "forgetting" line read earlier, so that line must precede
          // "forgot"; otherwise the optional would be empty here.
          for (std::int64_t id : *forgetting) {
            expected.erase(id);
            gone.insert(id);
          }
          forgetting.reset();
          ++forgets;
        } else if (word == "dropping") {
          dropping = true;
        } else if (word == "dropped") {
          // An acknowledged drop turns every expected atom into a gone one. The bindings are
          // cleared as well, since the atoms they named went with the region.
          for (const auto& [id, text] : expected) gone.insert(id);
          expected.clear();
          bound.clear();
          dropping = false;
        } else {
          FAIL() << line;
        }
      }
    }
    // What was in flight at the kill may or may not have happened.
    if (replacing) {
      // The old atom leaves expected but does not enter gone, because either result is legal. The
      // binding is removed too, so that later rounds draw no conclusion from it.
      if (auto old = bound.find(*replacing); old != bound.end()) expected.erase(old->second);
      bound.erase(*replacing);
    }
    if (forgetting) {
      for (std::int64_t id : *forgetting) expected.erase(id);
    }
    if (dropping) {
      expected.clear();
      bound.clear();
    }

    auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
    auto engine = testing::mem_take(MemoryEngine::open(db));
    auto c = testing::mem_take(open_connection(db));
    std::set<std::pair<std::uint32_t, std::uint64_t>> row_keys;  // (slot, atom)
    // The table may not exist yet after an early kill. row_keys then stays empty, and any Live
    // atom key found below is a failure.
    if (c->table_schema("memory_atoms_d4_cosine_enc")) {
      const QueryResult rows =
          testing::mem_take(query(*c, "SELECT id, key_slot, key_gen FROM memory_atoms_d4_cosine_enc"));
      for (const auto& row : rows.rows) {
        const auto id = static_cast<std::uint64_t>(row[0].as_int());
        const auto slot = static_cast<std::uint32_t>(row[1].as_int());
        const std::uint32_t slots[] = {slot};
        const storage::SlotRecord record = testing_support::take(db->read_atom_slots(slots)).at(0);
        EXPECT_TRUE(record.state == storage::SlotState::Live && record.owner == id &&
                    record.generation == static_cast<std::uint64_t>(row[2].as_int()))
            << "row " << id << " has no usable key";
        row_keys.insert({slot, id});
      }
    }
    if (std::filesystem::exists(storage::key_store_path(path, storage::kAtomStoreExtension))) {
      for (const auto& live : testing_support::take(db->live_atom_slots())) {
        // Slot and owner are looked up as a pair, so a Live key in a slot that some row names
        // still fails if it belongs to another atom.
        EXPECT_TRUE(row_keys.contains({live.slot, live.owner}))
            << "Live atom slot " << live.slot << " of " << live.owner << " belongs to no row";
      }
    }
    if (engine->attach_existing_region("vault", std::make_shared<MockEmbedder>(4), nullptr, false).ok()) {
      for (const auto& [id, text] : expected) {
        const std::optional<AtomHit> hit = testing::mem_take(engine->fetch_one("vault", id));
        ASSERT_TRUE(hit) << "acknowledged atom " << id << " (" << text << ") is missing";
        EXPECT_EQ(std::string_view(hit->text), text);
      }
      // gone is never emptied, so an atom forgotten in an early round is also checked against
      // coming back after each later kill.
      for (std::int64_t id : gone) EXPECT_FALSE(testing::mem_take(engine->fetch_one("vault", id))) << id;
    } else {
      // The vault can be absent before its creation or after a drop. A finished drop and one in
      // flight have both emptied expected above, so atoms still listed here mean a loss.
      EXPECT_TRUE(expected.empty()) << "the vault is unreadable while atoms are expected";
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(expected.size() + gone.size(), 0u);
  (void)forgets;
}

}  // namespace
}  // namespace viduvurar::memory
