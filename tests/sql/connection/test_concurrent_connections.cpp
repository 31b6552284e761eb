// Several connections over one database, each on its own thread: one writes
// (transfers that keep the total balance, inserted and deleted empty
// accounts, a second table created and dropped) while the others read. Every
// read sees a whole commit: the total is always the same, whether it comes
// from the chunked aggregate scan on the worker pool, a filtered scan or a
// GROUP BY, and an explicit transaction sees one commit throughout. A token
// tripped on another thread stops a long aggregate. The same runs under
// ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection/connection_fixture.hpp"
#include "storage/db/cancel_scope.hpp"

namespace viduvurar::connection {
namespace {

using testing::memory_database;
using testing::open;

constexpr std::int64_t kAccounts = 60000;  // several hundred leaves: the aggregate scan runs in chunks
constexpr std::int64_t kStart = 100;

struct Failures {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mu);
    if (seen.size() < 10) seen.push_back(std::move(what));
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& s : seen) out += s + "\n";
    return out;
  }
};

// The rows of a query, or a failure noted under `what`.
std::optional<std::vector<std::vector<sql::Value>>> rows_of(Connection& c, std::string_view sql,
                                                           std::vector<sql::Value> params, Failures& failures) {
  auto r = c.execute(sql, params);
  if (!r.ok()) {
    failures.add(std::string(sql) + ": " + r.error().message());
    return std::nullopt;
  }
  if (r->rows() == nullptr) {
    failures.add(std::string(sql) + ": no rows");
    return std::nullopt;
  }
  return r->rows()->rows;
}

std::int64_t int_of(const sql::Value& v) { return v.is_null() ? -1 : v.as_int(); }

// A WITH clause naming s(g): the numbers 1 to `n` (a recursive CTE is held
// to 10,000 steps, so two of them are crossed).
std::string numbers_below(std::string_view n) {
  return "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 999), "
         "s(g) AS (SELECT a.i * 1000 + b.i + 1 FROM d AS a, d AS b WHERE a.i * 1000 + b.i < " +
         std::string(n) + ")";
}

bool runs_ok(Connection& c, std::string_view sql, std::vector<sql::Value> params = {}) {
  auto r = c.execute(sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  return r.ok();
}

TEST(ConcurrentConnections, ReadersSeeWholeCommitsWhileOneWrites) {
  auto db = memory_database();
  auto setup = open(db);
  ASSERT_TRUE(runs_ok(*setup, "CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER NOT NULL, note TEXT)"));
  ASSERT_TRUE(runs_ok(*setup, ("INSERT INTO acct " + numbers_below("$2") + " SELECT g, $1, 'account number ' || g FROM s").c_str(),
                  {sql::Value::integer(kStart), sql::Value::integer(kAccounts)}));
  constexpr std::int64_t kTotal = kAccounts * kStart;

  Failures failures;
  std::atomic<bool> writer_done{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  // Stops and joins the readers however the writer's block is left.
  struct JoinReaders {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~JoinReaders() {
      done.store(true, std::memory_order_release);
      for (auto& t : threads) t.join();
    }
  } join_readers{writer_done, readers};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      auto c = open(db);
      std::mt19937_64 rng(t);
      while (!writer_done.load(std::memory_order_acquire)) {
        switch (rng() % 5) {
          case 0:
          case 1: {
            auto rows = rows_of(*c, "SELECT count(*), sum(bal) FROM acct", {}, failures);
            if (rows && int_of((*rows)[0][1]) != kTotal)
              failures.add("total " + std::to_string(int_of((*rows)[0][1])) + " of " +
                           std::to_string(int_of((*rows)[0][0])) + " rows");
            break;
          }
          case 2: {
            auto rows =
                rows_of(*c, "SELECT sum(bal) FROM acct WHERE note LIKE 'account%' OR note IS NULL", {}, failures);
            if (rows && int_of((*rows)[0][0]) != kTotal) failures.add("filtered total " + std::to_string(int_of((*rows)[0][0])));
            break;
          }
          case 3: {
            auto rows = rows_of(*c, "SELECT sum(s) FROM (SELECT id % 7 AS k, sum(bal) AS s FROM acct GROUP BY id % 7) AS g",
                                {}, failures);
            if (rows && int_of((*rows)[0][0]) != kTotal) failures.add("grouped total " + std::to_string(int_of((*rows)[0][0])));
            break;
          }
          default: {
            // One snapshot for the whole explicit transaction.
            if (!c->execute("BEGIN READ ONLY", {}).ok()) {
              failures.add("BEGIN READ ONLY failed");
              break;
            }
            auto first = rows_of(*c, "SELECT count(*), sum(bal) FROM acct", {}, failures);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto second = rows_of(*c, "SELECT count(*), sum(bal) FROM acct WHERE id > 0", {}, failures);
            if (first && second && (int_of((*first)[0][0]) != int_of((*second)[0][0]) ||
                                    int_of((*second)[0][1]) != kTotal))
              failures.add("one transaction saw two commits");
            (void)c->execute("COMMIT", {});
            auto side = c->execute("SELECT count(*) FROM side", {});
            if (!side.ok() && side.error().message().find("side") == std::string::npos)
              failures.add("side table: " + side.error().message());
          }
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  {
    auto w = open(db);
    std::mt19937_64 rng(99);
    std::int64_t next_id = kAccounts + 1;
    // At least 30 rounds, and on until the readers have overlapped a few of
    // them: on a loaded machine the readers may not get a turn in 30.
    for (int round = 0; round < 30 || (reads.load(std::memory_order_relaxed) <= 3 && round < 600); ++round) {
      const std::int64_t a = 1 + static_cast<std::int64_t>(rng() % kAccounts);
      const std::int64_t b = 1 + static_cast<std::int64_t>(rng() % kAccounts);
      const std::int64_t amount = static_cast<std::int64_t>(rng() % 50);
      ASSERT_TRUE(runs_ok(*w, "BEGIN"));
      ASSERT_TRUE(runs_ok(*w, "UPDATE acct SET bal = bal - $2 WHERE id = $1", {sql::Value::integer(a), sql::Value::integer(amount)}));
      ASSERT_TRUE(runs_ok(*w, "UPDATE acct SET bal = bal + $2 WHERE id = $1", {sql::Value::integer(b), sql::Value::integer(amount)}));
      ASSERT_TRUE(runs_ok(*w, "INSERT INTO acct VALUES ($1, 0, NULL), ($2, 0, $3)",
                      {sql::Value::integer(next_id), sql::Value::integer(next_id + 1),
                       sql::Value::text(std::string(3000, 'x'))}));
      next_id += 2;
      ASSERT_TRUE(runs_ok(*w, "COMMIT"));
      // Autocommit statements that keep the total.
      ASSERT_TRUE(runs_ok(*w, "DELETE FROM acct WHERE id = $1 AND bal = 0", {sql::Value::integer(next_id - 2)}));
      ASSERT_TRUE(runs_ok(*w, "UPDATE acct SET note = 'account ' || id WHERE id BETWEEN $1 AND $1 + 300",
                      {sql::Value::integer(1 + static_cast<std::int64_t>(rng() % kAccounts))}));
      if (round % 10 == 3) {
        ASSERT_TRUE(runs_ok(*w, "CREATE TABLE side (k INTEGER PRIMARY KEY, v TEXT)"));
      } else if (round % 10 == 8) {
        ASSERT_TRUE(runs_ok(*w, "DROP TABLE side"));
      }
    }
  }
  writer_done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  readers.clear();
  EXPECT_EQ(failures.text(), "");
  EXPECT_GT(reads.load(), 3u);
  auto rows = rows_of(*setup, "SELECT sum(bal) FROM acct", {}, failures);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(int_of((*rows)[0][0]), kTotal);
}

// A token tripped on another thread stops the chunked aggregate scan and
// the row-by-row GROUP BY alike with "interrupted", and the connection
// answers the next statement.
TEST(ConcurrentConnections, TokenTrippedFromAnotherThreadStopsAnAggregate) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(runs_ok(*c, "CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, t TEXT)"));
  ASSERT_TRUE(runs_ok(*c, ("INSERT INTO big " + numbers_below("200000") + " SELECT g, g % 1000, 'row ' || g FROM s").c_str()));
  for (const char* sql : {"SELECT count(*), sum(a.v), max(b.t) FROM big AS a JOIN big AS b ON a.v = b.id",
                          "SELECT sum(v) FROM big", "SELECT v, count(*), max(t) FROM big GROUP BY v"}) {
    SCOPED_TRACE(sql);
    // How long the whole statement takes, then trips at a quarter of that.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(runs_ok(*c, sql));
    const auto whole = std::chrono::steady_clock::now() - begun;
    bool interrupted = false;
    // On a loaded machine the canceller may not get a core before the
    // statement ends: later attempts wait for the other thread's trip before
    // the statement starts, so its first check sees it.
    for (int attempt = 0; attempt < 20 && !interrupted; ++attempt) {
      auto token = std::make_shared<CancelToken>();
      std::thread canceller([&] {
        if (attempt < 6) std::this_thread::sleep_for(whole / (4 << attempt));
        token->cancel();
      });
      if (attempt >= 6) canceller.join();
      Result<ExecutionResult, sql::SqlError> r = [&] {
        storage::ScopedCancelToken scope(*db, token);
        return c->execute(sql, {});
      }();
      if (canceller.joinable()) canceller.join();
      if (r.ok()) continue;  // finished before the trip on a loaded machine
      EXPECT_TRUE(r.error().is_interrupted()) << r.error().message();
      interrupted = true;
    }
    EXPECT_TRUE(interrupted) << "every run finished before its token was tripped";
    ASSERT_TRUE(runs_ok(*c, "SELECT count(*) FROM big"));
  }
}

// Two connections on two threads run the same cached, parameterised texts
// at once, each with values of its own: every answer is computed from the
// parameters its own call passed (through the compiled plans, the general
// road's key bounds and range scans, and expressions).
TEST(ConcurrentConnections, EachCallReadsItsOwnParameters) {
  auto db = memory_database();
  auto setup = open(db);
  constexpr std::int64_t kRows = 400;
  ASSERT_TRUE(runs_ok(*setup, "CREATE TABLE kv (id INTEGER PRIMARY KEY, v INTEGER, tag TEXT)"));
  ASSERT_TRUE(runs_ok(*setup, "INSERT INTO kv " + numbers_below(std::to_string(kRows)) +
                              " SELECT g, g * 10, 'r' || g FROM s"));
  Failures failures;
  std::atomic<int> ready{0};
  const auto worker = [&](std::int64_t parity) {
    auto c = open(db);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
      for (std::int64_t id = 1 + parity; id <= kRows; id += 2) {
        const std::vector<sql::Value> one{sql::Value::integer(id)};
        const auto point = rows_of(*c, "SELECT v, tag FROM kv WHERE id = $1", one, failures);
        if (point && (point->size() != 1 || int_of((*point)[0][0]) != id * 10))
          failures.add("point read of " + std::to_string(id));
        const auto range = rows_of(*c, "SELECT count(*), sum(v) FROM kv WHERE id >= $1 AND id < $2",
                                   {sql::Value::integer(id), sql::Value::integer(id + 3)}, failures);
        const std::int64_t in_range = std::min<std::int64_t>(3, kRows - id + 1);
        std::int64_t sum = 0;
        for (std::int64_t k = id; k < id + in_range; ++k) sum += k * 10;
        if (range && (int_of((*range)[0][0]) != in_range || int_of((*range)[0][1]) != sum))
          failures.add("range read from " + std::to_string(id));
        const std::vector<sql::Value> two{sql::Value::integer(id), sql::Value::text(std::string(parity + 1, 'x'))};
        const auto expr = rows_of(*c, "SELECT $1 * 2 + length($2)", two, failures);
        if (expr && int_of((*expr)[0][0]) != id * 2 + parity + 1)
          failures.add("expression of " + std::to_string(id));
      }
    }
  };
  std::thread even(worker, 0);
  std::thread odd(worker, 1);
  even.join();
  odd.join();
  EXPECT_EQ(failures.text(), "");
}

}  // namespace
}  // namespace viduvurar::connection
