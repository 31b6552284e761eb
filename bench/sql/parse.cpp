// Parse + translate throughput of the SQL front end beside SQLite's
// sqlite3_prepare_v2 (parse, resolve and compile to bytecode) on one mixed
// corpus of statements that both accept.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sql/parser/parser.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace {

using viduvurar::sql::parse_single_statement;

// Shared by schema_sql and make_corpus, so the names drawn there, t0 to t7, are tables the schema
// creates.
constexpr int kTables = 8;
constexpr int kStatements = 10000;

// The tables all get the same columns, so a statement shape in make_corpus resolves whichever
// table name is drawn.
std::string schema_sql() {
  std::string s;
  for (int t = 0; t < kTables; ++t)
    s += "CREATE TABLE t" + std::to_string(t) +
         " (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER, e TEXT);";
  return s;
}

// A reproducible mix: point and range SELECTs, joins with aggregates and
// ordering, INSERT, UPDATE, DELETE, CREATE TABLE and CREATE INDEX.
std::vector<std::string> make_corpus() {
  std::mt19937 rng(42);
  // The cast keeps the remainder unsigned: pick(8) yields 0 to 7, and num() below yields 0 to
  // 99999 as text.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto t = [&] {
    std::string name = "t";
    name += std::to_string(pick(kTables));
    return name;
  };
  auto num = [&] { return std::to_string(pick(100000)); };
  std::vector<std::string> out;
  out.reserve(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    // The index, not the generator, picks the shape, so 10,000 statements hold exactly 1,250 of
    // each of the eight before Fixture filters them.
    switch (i % 8) {
      case 0: out.push_back("SELECT id, a, b FROM " + t() + " WHERE id = $1"); break;
      case 1:
        out.push_back("SELECT a, b, c FROM " + t() + " WHERE a > " + num() +
                      " AND b LIKE 'x%' AND c BETWEEN 1.5 AND " + num() + " ORDER BY a DESC LIMIT 50");
        break;
      case 2: {
        // Both draws may give the same table; the aliases x and y keep the columns unambiguous in
        // such a self-join.
        std::string l = t(), r = t();
        out.push_back("SELECT x.b, COUNT(*), SUM(y.c) FROM " + l + " AS x JOIN " + r +
                      " AS y ON x.id = y.a WHERE x.d IN (1, 2, 3, " + num() +
                      ") GROUP BY x.b HAVING COUNT(*) > 1 ORDER BY 2 DESC LIMIT 10");
        break;
      }
      case 3:
        out.push_back("INSERT INTO " + t() + " (id, a, b, c, d, e) VALUES ($1, " + num() + ", 'name " +
                      num() + "', 1.25, NULL, $2)");
        break;
      case 4:
        out.push_back("UPDATE " + t() + " SET a = a + 1, b = 'v" + num() +
                      "', c = c * 2 WHERE id = $1 AND d IS NOT NULL");
        break;
      case 5:
        out.push_back("DELETE FROM " + t() + " WHERE id IN (SELECT a FROM " + t() + " WHERE d < " + num() +
                      ")");
        break;
      case 6:
        // The names run n6, n14, n22 and so on, apart from the schema's t tables. The statement is
        // parsed or prepared but not stepped, so these tables never come to exist.
        out.push_back(
            "CREATE TABLE IF NOT EXISTS n" + std::to_string(i) +
            " (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', score REAL CHECK (score >= 0), "
            "created INTEGER)");
        break;
      default:
        out.push_back(
            "SELECT CASE WHEN a IS NULL THEN 'none' WHEN a < 10 THEN 'small' ELSE 'big' END, "
            "COALESCE(b, e, 'x') || '-' || CAST(d AS TEXT) FROM " +
            t() + " WHERE NOT (a = " + num() + " OR d = " + num() + ") AND e IS NOT NULL");
        break;
    }
  }
  return out;
}

struct Fixture {
  sqlite3* db = nullptr;
  std::vector<std::string> corpus;  // statements both front ends accept

  Fixture() {
    sqlite3_open(":memory:", &db);
    // SQLite resolves table and column names while preparing, so the tables must exist before the
    // loop below; otherwise statements naming them would drop out of the corpus.
    sqlite3_exec(db, schema_sql().c_str(), nullptr, nullptr, nullptr);
    for (std::string& s : make_corpus()) {
      sqlite3_stmt* st = nullptr;
      bool lite = sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr) == SQLITE_OK;
      // st stays null when the prepare fails, and finalizing null does nothing, so both outcomes
      // can share this path.
      sqlite3_finalize(st);
      bool ours = parse_single_statement(s, false).ok();
      if (lite && ours) corpus.push_back(std::move(s));
    }
    std::fprintf(stderr, "corpus: %zu of %d statements accepted by both\n", corpus.size(), kStatements);
  }
  ~Fixture() { sqlite3_close(db); }
};

Fixture& fixture() {
  // Built on the first call, which each benchmark makes before its timing loop, and kept until
  // exit: the filtering runs once and is not measured.
  static Fixture f;
  return f;
}

void BM_ParseTranslate(benchmark::State& state) {
  const auto& corpus = fixture().corpus;
  for (auto _ : state) {
    for (const std::string& s : corpus) {
      auto r = parse_single_statement(s, false);
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration is a pass over the whole corpus, so the item rate reads as statements per second
  // whatever number survived the filter.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_ParseTranslate)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const auto& corpus = fixture().corpus;
  for (auto _ : state) {
    for (const std::string& s : corpus) {
      auto r = viduvurar::sql::parser::parse_statements(s, viduvurar::sql::parser::Dialect::Reduvez);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_SqlitePrepare(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& s : f.corpus) {
      sqlite3_stmt* st = nullptr;
      // Must use the fixture's connection, whose schema the corpus was checked against. Nothing is
      // stepped, so the INSERT, DELETE and CREATE texts leave the database as it was for the next
      // pass.
      sqlite3_prepare_v2(f.db, s.c_str(), static_cast<int>(s.size()), &st, nullptr);
      // Releasing the statement is timed too, just as the parse results of the other two
      // benchmarks are destroyed inside their loops.
      sqlite3_finalize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.corpus.size()));
}
BENCHMARK(BM_SqlitePrepare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
