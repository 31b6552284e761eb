// Reads of named atoms: the IN list of bound ids is planned as primary-key
// probes, chunks of ids read their rows, and fetches and forgets of lists
// longer than a chunk answer as shorter ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "memory/id_lookups.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::mem_take;
using Ids = std::vector<std::int64_t>;

std::vector<sql::Value> bound(std::vector<sql::Value> head, const Ids& ids) {
  for (std::int64_t id : ids) head.push_back(sql::Value::integer(id));
  return head;
}

struct IdLookupTest : testing::StoreFixture {};

TEST_F(IdLookupTest, ListsOfIdsProbeThePrimaryKey) {
  auto c = mem_take(open_connection(f.db));
  const std::vector<sql::Value> params =
      bound({sql::Value::integer(1), sql::Value::timestamp(now_micros())}, Ids{9, 4, 7});
  for (const std::string table : {"memory_atoms_d4_cosine", "memory_atoms_d4_cosine_enc"}) {
    const std::string columns(table.ends_with("_enc") ? kSealedAtomColumns : kPlainAtomColumns);
    const std::string statement = with_id_parameters(live_atoms_in_statement(columns, table), 3, 3);
    EXPECT_TRUE(statement.find("id IN ($3, $4, $5)") != std::string::npos) << statement;
    for (const bool in_write : {false, true}) {
      if (in_write) MEM_OK(begin(*c));
      const QueryResult plan = mem_take(query(*c, "EXPLAIN " + statement, params));
      if (in_write) rollback_quietly(*c);
      ASSERT_FALSE(plan.rows.empty());
      EXPECT_EQ(std::string(plan.rows[0][0].as_text()).rfind("SEARCH TABLE " + table + " USING PRIMARY KEY (id IN (4, 7, 9))", 0), 0u)
          << plan.rows[0][0].as_text();
    }
  }
}

TEST_F(IdLookupTest, ChunksReadEveryNamedRow) {
  f.sql("CREATE TABLE t (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  std::string insert = "INSERT INTO t VALUES ";
  for (int id = 1; id <= 9000; ++id) insert += fmt::format("{}({}, {})", id > 1 ? ", " : "", id, id % 2);
  f.sql(insert);
  const std::string statement = "SELECT id FROM t WHERE region_id = $1 AND id IN ({})";
  const sql::Value even[] = {sql::Value::integer(0)};
  // Descending with repeats, missing ids on both ends and both chunk
  // boundaries crossed.
  Ids ids;
  for (std::int64_t id = 9010; id >= -5; --id) ids.push_back(id);
  ids.push_back(4096);
  ids.push_back(8192);
  std::mt19937 rng(7);
  std::shuffle(ids.begin(), ids.end(), rng);
  Ids want;
  for (std::int64_t id = 2; id <= 9000; id += 2) want.push_back(id);

  auto c = mem_take(open_connection(f.db));
  for (const bool in_txn : {false, true}) {
    if (in_txn) MEM_OK(execute(*c, "BEGIN READ ONLY"));
    Ids got;
    for (const auto& row : mem_take(query_ids(*c, statement, ids, even))) got.push_back(row.at(0).as_int());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(c->in_transaction(), in_txn);
    if (in_txn) MEM_OK(commit(*c));
  }
  EXPECT_TRUE(mem_take(query_ids(*c, statement, Ids{}, even)).empty());
  const std::vector<std::int64_t> among = mem_take(region_atoms_among(*c, "t", 1, Ids{9001, 7, 7, 4097, 2}));
  EXPECT_EQ(among, (Ids{7, 4097}));
}

TEST_F(IdLookupTest, LongListsThroughTheEngine) {
  constexpr int kAtoms = 4200;
  for (const std::string region : {"notes", "vault"}) {
    std::vector<NewAtom> batch;
    for (int i = 0; i < kAtoms; ++i) batch.push_back(atom("k", fmt::format("t{}", i)));
    Ids ids = mem_take(engine->remember_batch(region, std::move(batch)));
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kAtoms));
    // Every id of the region and a few absent ones, shuffled: the first
    // chunk of the request ends inside the region's ids.
    Ids request = ids;
    for (std::int64_t missing : {-1LL, 0LL, 1000000LL}) request.push_back(missing);
    std::mt19937 rng(11);
    std::shuffle(request.begin(), request.end(), rng);
    const std::vector<std::optional<AtomHit>> hits = mem_take(engine->fetch_by_ids(region, request));
    ASSERT_EQ(hits.size(), request.size());
    for (std::size_t i = 0; i < request.size(); ++i) {
      const std::int64_t id = request[i];
      const auto at = std::find(ids.begin(), ids.end(), id);
      if (at == ids.end()) {
        EXPECT_FALSE(hits[i]) << id;
      } else {
        ASSERT_TRUE(hits[i]) << id;
        EXPECT_EQ(hits[i]->id, id);
        EXPECT_EQ(std::string_view(hits[i]->text), fmt::format("t{}", at - ids.begin()));
      }
    }
    // A forget of all of them, with repeats: each counted and erased once,
    // the slots in ascending id order.
    request.insert(request.end(), ids.begin(), ids.begin() + 10);
    const ErasureReceipt receipt = mem_take(engine->forget(region, request, false));
    EXPECT_EQ(receipt.rows_deleted, static_cast<std::uint64_t>(kAtoms)) << region;
    if (region == "vault") {
      ASSERT_EQ(receipt.slots_erased.size(), static_cast<std::size_t>(kAtoms));
      for (std::size_t i = 0; i < receipt.slots_erased.size(); ++i) EXPECT_EQ(receipt.slots_erased[i].atom_id, ids[i]);
    }
    EXPECT_EQ(atoms(region).size(), 0u) << region;
  }
}

}  // namespace
}  // namespace viduvurar::memory
