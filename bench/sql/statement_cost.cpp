// The per-statement cost of a Connection, without any Python layer, beside
// libsqlite3's prepare/bind/step on the same work. Both databases are files
// in one fresh directory (ours: sync mode "off"; SQLite: WAL,
// synchronous=OFF, 8192-byte pages).
//
// - cached_select_param: one statement text run again and again with a new
//   parameter (`SELECT $1`); the peer keeps one prepared statement and
//   resets, binds and steps it, reading the column.
// - point_select: `SELECT v FROM t WHERE id = $1` over 10,000 rows, random
//   ids, cached.
// - point_join: `SELECT s.name, c.flag FROM small s JOIN cats c ON s.cat =
//   c.id WHERE s.id = $1` over 10,000 and 1,000 rows, random ids, cached.
// - first_execution: a text never seen before each time
//   (`SELECT v + k FROM t WHERE id = 1` with k counting up): parse and plan
//   on a cache miss; the peer prepares, steps and finalizes.
// - parse_only: the parse and translation alone of the first-execution
//   texts (`parse_single_statement`), the share of a first execution that
//   happens before any snapshot is taken.
// - empty_transaction: BEGIN then COMMIT with nothing between.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../storage/bench_dir.hpp"
#include "sql/connection/connection.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "storage/db/open.hpp"

namespace {

// "c17" and the like, appended rather than built with a literal + string
// (GCC 12 warns falsely about the latter in optimised builds).
std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

using viduvurar::connection::Connection;
using viduvurar::sql::Value;

constexpr int kRows = 10000;
constexpr int kCats = 1000;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::abort();
  }
}

// ---------------------------------------------------------------- ours

struct Ours {
  viduvurar::bench::BenchDir dir;
  std::unique_ptr<Connection> c;

  Ours() {
    must(dir.ok(), "directory");
    viduvurar::storage::DatabaseBuilder b{dir / "ours.vdb"};
    const std::string_view pass = "bench";
    b.passphrase(pass);
    b.argon2_profile(viduvurar::storage::Argon2ProfileId::Iot);
    b.sync_mode(viduvurar::storage::SyncMode::Off);
    auto db = viduvurar::storage::create_database(std::move(b));
    must(db.ok(), "database");
    auto conn = Connection::open(std::move(db).value());
    must(conn.ok(), "connection");
    c = std::move(conn).value();
  }

  void run(const std::string& sql, std::vector<Value> params = {}) {
    auto r = c->execute(sql, params);
    must(r.ok(), sql + (r.ok() ? "" : ": " + r.error().message()));
  }

  void load_tables() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
    run("CREATE TABLE cats (id INTEGER PRIMARY KEY, flag INTEGER)");
    run("CREATE TABLE small (id INTEGER PRIMARY KEY, code TEXT, y INTEGER, cat INTEGER, name TEXT)");
    run("BEGIN");
    for (int i = 1; i <= kRows; ++i) {
      run("INSERT INTO t VALUES ($1, $2)", {Value::integer(i), Value::integer(i * 7)});
      run("INSERT INTO small VALUES ($1, $2, $3, $4, $5)",
          {Value::integer(i), Value::text(numbered("c", i)), Value::integer(i % 97),
           Value::integer(i % kCats + 1), Value::text(numbered("name", i))});
    }
    for (int i = 1; i <= kCats; ++i) run("INSERT INTO cats VALUES ($1, $2)", {Value::integer(i), Value::integer(i % 2)});
    run("COMMIT");
  }
};

void BM_OursCachedSelectParam(benchmark::State& state) {
  Ours o;
  const std::string sql = "SELECT $1";
  std::int64_t i = 0;
  for (auto _ : state) {
    Value p = Value::integer(i++);
    auto r = o.c->execute(sql, {&p, 1});
    benchmark::DoNotOptimize(r);
  }
}

void run_point(benchmark::State& state, const std::string& sql) {
  Ours o;
  o.load_tables();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    Value p = Value::integer(static_cast<std::int64_t>(rng() % kRows) + 1);
    auto r = o.c->execute(sql, {&p, 1});
    benchmark::DoNotOptimize(r);
  }
}

void BM_OursPointSelect(benchmark::State& state) { run_point(state, "SELECT v FROM t WHERE id = $1"); }
void BM_OursPointJoin(benchmark::State& state) {
  run_point(state, "SELECT s.name, c.flag FROM small s JOIN cats c ON s.cat = c.id WHERE s.id = $1");
}

// The distinct texts of the first-execution runs, made before timing.
std::vector<std::string> distinct_texts(const benchmark::State& state) {
  std::vector<std::string> texts;
  for (benchmark::IterationCount k = 0; k < state.max_iterations; ++k)
    texts.push_back("SELECT v + " + std::to_string(k) + " FROM t WHERE id = 1");
  return texts;
}

void BM_OursFirstExecution(benchmark::State& state) {
  Ours o;
  o.load_tables();
  const std::vector<std::string> texts = distinct_texts(state);
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = o.c->execute(texts[k++], {});
    benchmark::DoNotOptimize(r);
  }
}

void BM_OursParseOnly(benchmark::State& state) {
  const std::vector<std::string> texts = distinct_texts(state);
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = viduvurar::sql::parse_single_statement(texts[k++], false);
    benchmark::DoNotOptimize(r);
  }
}

void BM_OursEmptyTransaction(benchmark::State& state) {
  Ours o;
  const std::string begin = "BEGIN", commit = "COMMIT";
  for (auto _ : state) {
    auto a = o.c->execute(begin, {});
    auto b = o.c->execute(commit, {});
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// ---------------------------------------------------------------- sqlite

struct Lite {
  viduvurar::bench::BenchDir dir;
  sqlite3* db = nullptr;

  Lite() {
    must(dir.ok(), "directory");
    must(sqlite3_open((dir / "lite.db").string().c_str(), &db) == SQLITE_OK, "open");
    exec("PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
  }
  ~Lite() { sqlite3_close(db); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    must(rc == SQLITE_OK, sql + (err ? std::string(": ") + err : std::string()));
    sqlite3_free(err);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    must(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }

  void load_tables() {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
    exec("CREATE TABLE cats (id INTEGER PRIMARY KEY, flag INTEGER)");
    exec("CREATE TABLE small (id INTEGER PRIMARY KEY, code TEXT, y INTEGER, cat INTEGER, name TEXT)");
    exec("BEGIN");
    sqlite3_stmt* t = prepare("INSERT INTO t VALUES (?1, ?2)");
    sqlite3_stmt* s = prepare("INSERT INTO small VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int i = 1; i <= kRows; ++i) {
      sqlite3_bind_int64(t, 1, i);
      sqlite3_bind_int64(t, 2, i * 7);
      must(sqlite3_step(t) == SQLITE_DONE, "insert t");
      sqlite3_reset(t);
      const std::string code = numbered("c", i), name = numbered("name", i);
      sqlite3_bind_int64(s, 1, i);
      sqlite3_bind_text(s, 2, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 3, i % 97);
      sqlite3_bind_int64(s, 4, i % kCats + 1);
      sqlite3_bind_text(s, 5, name.c_str(), -1, SQLITE_TRANSIENT);
      must(sqlite3_step(s) == SQLITE_DONE, "insert small");
      sqlite3_reset(s);
    }
    sqlite3_finalize(t);
    sqlite3_finalize(s);
    for (int i = 1; i <= kCats; ++i)
      exec("INSERT INTO cats VALUES (" + std::to_string(i) + ", " + std::to_string(i % 2) + ")");
    exec("COMMIT");
  }
};

// Reads every column of every row, as a caller would.
void read_all(sqlite3_stmt* s) {
  while (sqlite3_step(s) == SQLITE_ROW) {
    const int n = sqlite3_column_count(s);
    for (int k = 0; k < n; ++k) {
      if (sqlite3_column_type(s, k) == SQLITE_TEXT) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, k));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, k));
      }
    }
  }
  sqlite3_reset(s);
}

void BM_SqliteCachedSelectParam(benchmark::State& state) {
  Lite l;
  sqlite3_stmt* s = l.prepare("SELECT ?1");
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, i++);
    read_all(s);
  }
  sqlite3_finalize(s);
}

void run_lite_point(benchmark::State& state, const std::string& sql) {
  Lite l;
  l.load_tables();
  sqlite3_stmt* s = l.prepare(sql);
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(rng() % kRows) + 1);
    read_all(s);
  }
  sqlite3_finalize(s);
}

void BM_SqlitePointSelect(benchmark::State& state) { run_lite_point(state, "SELECT v FROM t WHERE id = ?1"); }
void BM_SqlitePointJoin(benchmark::State& state) {
  run_lite_point(state, "SELECT s.name, c.flag FROM small s JOIN cats c ON s.cat = c.id WHERE s.id = ?1");
}

void BM_SqliteFirstExecution(benchmark::State& state) {
  Lite l;
  l.load_tables();
  const std::vector<std::string> texts = distinct_texts(state);
  std::size_t k = 0;
  for (auto _ : state) {
    sqlite3_stmt* s = l.prepare(texts[k++]);
    read_all(s);
    sqlite3_finalize(s);
  }
}

void BM_SqliteEmptyTransaction(benchmark::State& state) {
  Lite l;
  sqlite3_stmt* begin = l.prepare("BEGIN");
  sqlite3_stmt* commit = l.prepare("COMMIT");
  for (auto _ : state) {
    read_all(begin);
    read_all(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
}

BENCHMARK(BM_OursCachedSelectParam);
BENCHMARK(BM_SqliteCachedSelectParam);
BENCHMARK(BM_OursPointSelect);
BENCHMARK(BM_SqlitePointSelect);
BENCHMARK(BM_OursPointJoin);
BENCHMARK(BM_SqlitePointJoin);
BENCHMARK(BM_OursFirstExecution)->Iterations(20000);
BENCHMARK(BM_SqliteFirstExecution)->Iterations(20000);
BENCHMARK(BM_OursParseOnly)->Iterations(20000);
BENCHMARK(BM_OursEmptyTransaction);
BENCHMARK(BM_SqliteEmptyTransaction);

}  // namespace

BENCHMARK_MAIN();
