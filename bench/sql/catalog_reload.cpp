// The first statement on one connection after another connection committed a
// schema change, over a schema of 1,000 tables whose columns carry DEFAULT
// and CHECK texts: the catalog reload. Peer: libsqlite3's schema reload (the
// schema cookie changed under a prepared statement of a second connection)
// on a file database in WAL mode with synchronous=OFF. Ours runs in memory,
// the peer's pages sit in the operating system's cache.
//
// Each iteration, untimed: the first connection creates or drops one small
// table. Timed: the second connection's point read `SELECT v FROM t WHERE
// id = 1`, which must see the new schema first.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../storage/bench_dir.hpp"
#include "sql/connection/connection.hpp"
#include "storage/db/open.hpp"

namespace {

using viduvurar::connection::Connection;

constexpr int kTables = 1000;

std::string table_ddl(int i) {
  std::string s = "CREATE TABLE x";
  s += std::to_string(i);
  s += " (id INTEGER PRIMARY KEY, a INTEGER DEFAULT ";
  s += std::to_string(i);
  s += " CHECK (a >= 0), s TEXT DEFAULT 'v";
  s += std::to_string(i);
  s += "' CHECK (length(s) < 100), r REAL)";
  return s;
}

const char* toggle_sql(std::int64_t iteration) {
  return iteration % 2 == 0 ? "CREATE TABLE flip (id INTEGER PRIMARY KEY, n INTEGER)" : "DROP TABLE flip";
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::abort();
  }
}

void run_ours(Connection& c, const std::string& sql) {
  auto r = c.execute(sql, {});
  must(r.ok(), sql + (r.ok() ? "" : ": " + r.error().message()));
}

void BM_OursReloadAfterOtherConnectionCommitted(benchmark::State& state) {
  viduvurar::storage::DatabaseBuilder b{std::filesystem::path()};
  const std::string_view pass = "bench";
  b.passphrase(pass);
  b.argon2_profile(viduvurar::storage::Argon2ProfileId::Iot);
  auto db = viduvurar::storage::create_in_memory(std::move(b));
  must(db.ok(), "database");
  std::shared_ptr<viduvurar::storage::Database> shared = std::move(db).value();
  auto changer = Connection::open(shared);
  auto reader = Connection::open(shared);
  must(changer.ok() && reader.ok(), "connections");
  Connection& a = **changer;
  Connection& r = **reader;
  run_ours(a, "BEGIN");
  for (int i = 0; i < kTables - 1; ++i) run_ours(a, table_ddl(i));
  run_ours(a, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  run_ours(a, "INSERT INTO t VALUES (1, 7)");
  run_ours(a, "COMMIT");
  const std::string point = "SELECT v FROM t WHERE id = 1";
  run_ours(r, point);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_ours(a, toggle_sql(n++));
    state.ResumeTiming();
    auto got = r.execute(point, {});
    benchmark::DoNotOptimize(got);
  }
}

void lite(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  must(rc == SQLITE_OK, sql + (err ? std::string(": ") + err : std::string()));
  sqlite3_free(err);
}

void BM_SqliteReloadAfterOtherConnectionCommitted(benchmark::State& state) {
  viduvurar::bench::BenchDir dir;
  must(dir.ok(), "directory");
  const std::string path = (dir / "lite.db").string();
  sqlite3* a = nullptr;
  sqlite3* r = nullptr;
  must(sqlite3_open(path.c_str(), &a) == SQLITE_OK && sqlite3_open(path.c_str(), &r) == SQLITE_OK, "open");
  for (sqlite3* c : {a, r}) lite(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA page_size=8192");
  lite(a, "BEGIN");
  for (int i = 0; i < kTables - 1; ++i) lite(a, table_ddl(i));
  lite(a, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 7); COMMIT");
  sqlite3_stmt* point = nullptr;
  must(sqlite3_prepare_v2(r, "SELECT v FROM t WHERE id = 1", -1, &point, nullptr) == SQLITE_OK, "prepare");
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lite(a, toggle_sql(n++));
    state.ResumeTiming();
    // The kept statement notices the changed schema cookie, reloads the
    // schema and prepares itself again before stepping.
    const int rc = sqlite3_step(point);
    benchmark::DoNotOptimize(rc);
    sqlite3_reset(point);
  }
  sqlite3_finalize(point);
  sqlite3_close(r);
  sqlite3_close(a);
}

BENCHMARK(BM_OursReloadAfterOtherConnectionCommitted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteReloadAfterOtherConnectionCommitted)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
