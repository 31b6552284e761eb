// The database facade against SQLite-family peers, in the same run. Built
// twice, because SQLCipher and SQLite export the same symbols and only one
// of them may be linked into an executable:
//
//   bench_facade_open (SQLCipher): open latency of a database for every
//     key-derivation profile, beside SQLCipher's open of a keyed database
//     at the same PBKDF2 iteration count (600000).
//   bench_facade_copy (SQLite): backup and compaction throughput of the same
//     records, beside SQLite's online backup API and VACUUM INTO.
//
// Files live under $VIDUVURAR_BENCH_DIR (default: the working directory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "ratio_reporter.hpp"
#include "storage/db/open.hpp"

namespace vs = viduvurar::storage;
using viduvurar::bench::BenchDir;

namespace {

constexpr const char* kPassphrase = "correct horse battery staple";

vs::DatabaseBuilder builder_for(const std::filesystem::path& path) {
  vs::DatabaseBuilder b(path);
  b.passphrase(kPassphrase);
  return b;
}

bool exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

#ifdef VIDUVURAR_BENCH_SQLCIPHER

// ---------------------------------------------------------------------------
// Open latency
// ---------------------------------------------------------------------------

struct Profile {
  const char* name;
  vs::KdfKind kdf;
  vs::Argon2ProfileId argon2;
  bool audit;
};

// Ours: open_database and the drop of the Database (lock, header, key file,
// key derivation and unwrap, transaction manager, audit "Database opened"
// and "Database closed" entries, each flushed, when the audit log is on).
void open_ours(benchmark::State& state, Profile profile) {
  BenchDir dir;
  const auto path = dir / "bench.db";
  auto configure = [&](vs::DatabaseBuilder b) {
    b.kdf(profile.kdf).argon2_profile(profile.argon2).audit_enabled(profile.audit);
    return b;
  };
  if (!dir.ok() || !vs::create_database(configure(builder_for(path))).ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  for (auto _ : state) {
    auto db = vs::open_database(configure(builder_for(path)));
    if (!db.ok()) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
  }
}

// Peer: SQLCipher's open of a keyed database with PBKDF2 at 600000
// iterations; the first read of the schema makes it derive the key.
void open_peer(benchmark::State& state) {
  BenchDir dir;
  const std::string path = (dir / "peer.db").native();
  const std::string key = std::string("PRAGMA key = '") + kPassphrase + "'; PRAGMA kdf_iter = 600000;";
  auto open = [&]() -> sqlite3* {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK ||
        !exec(db, key) || !exec(db, "SELECT count(*) FROM sqlite_master;")) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  };
  sqlite3* made = open();
  if (made == nullptr || !exec(made, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB);")) {
    state.SkipWithError("cannot create the SQLCipher database");
    return;
  }
  sqlite3_close(made);
  for (auto _ : state) {
    sqlite3* db = open();
    if (db == nullptr) {
      state.SkipWithError("SQLCipher open failed");
      break;
    }
    sqlite3_close(db);
  }
}

void register_benchmarks() {
  const Profile profiles[] = {
      {"argon2id_iot", vs::KdfKind::Argon2id, vs::Argon2ProfileId::Iot, true},
      {"argon2id_desktop", vs::KdfKind::Argon2id, vs::Argon2ProfileId::Desktop, true},
      {"argon2id_server", vs::KdfKind::Argon2id, vs::Argon2ProfileId::Server, true},
      {"pbkdf2_600000", vs::KdfKind::Pbkdf2, vs::Argon2ProfileId::Desktop, true},
      {"pbkdf2_600000_no_audit", vs::KdfKind::Pbkdf2, vs::Argon2ProfileId::Desktop, false},
  };
  for (const Profile& p : profiles) {
    // Every profile against the same SQLCipher open, so the table shows each ratio.
    benchmark::RegisterBenchmark((std::string("open/") + p.name + "/ours").c_str(), open_ours, p)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("open/") + p.name + "/peer").c_str(), open_peer)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

#else

// ---------------------------------------------------------------------------
// Backup and compaction throughput
// ---------------------------------------------------------------------------

constexpr int kRecords = 50000;
constexpr std::size_t kValueBytes = 100;

std::string key_of(int i) { return "key:" + std::to_string(10000000 + i); }
std::string value_of(int i) { return std::string(kValueBytes, static_cast<char>('a' + i % 26)); }

// The payload both sides hold: keys and values, the unit of the MB/s figures.
std::int64_t payload_bytes() {
  std::int64_t n = 0;
  for (int i = 0; i < kRecords; ++i) n += static_cast<std::int64_t>(key_of(i).size() + kValueBytes);
  return n;
}

auto as_bytes(const std::string& s) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Ours: the records in table "t" of a new database (commits of 5000 records).
std::shared_ptr<vs::Database> load_ours(const std::filesystem::path& path) {
  vs::DatabaseBuilder b = builder_for(path);
  b.argon2_profile(vs::Argon2ProfileId::Iot);
  auto db = vs::create_database(std::move(b));
  if (!db.ok()) return nullptr;
  for (int first = 0; first < kRecords; first += 5000) {
    auto w = (*db)->begin_write();
    if (!w.ok()) return nullptr;
    if (first == 0 && !w->create_table("t").ok()) return nullptr;
    for (int i = first; i < first + 5000; ++i) {
      const std::string k = key_of(i), v = value_of(i);
      if (!w->insert("t", as_bytes(k), as_bytes(v)).ok()) return nullptr;
    }
    if (!w->commit().ok()) return nullptr;
  }
  return std::move(db).value();
}

// Peer: the same records in a WITHOUT ROWID table of an SQLite file.
sqlite3* load_peer(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      !exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;")) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  for (int first = 0; first < kRecords; first += 5000) {
    exec(db, "BEGIN");
    for (int i = first; i < first + 5000; ++i) {
      const std::string k = key_of(i), v = value_of(i);
      sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
  }
  sqlite3_finalize(insert);
  return db;
}

void remove_database_files(const std::filesystem::path& data_path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_path.parent_path(), ec)) {
    if (e.path().filename().native().starts_with(data_path.stem().native()))
      std::filesystem::remove_all(e.path(), ec);
  }
}

template <class Copy>
void run_copies(benchmark::State& state, const std::filesystem::path& destination, Copy&& copy) {
  for (auto _ : state) {
    if (!copy()) {
      state.SkipWithError("copy failed");
      break;
    }
    state.PauseTiming();
    remove_database_files(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * payload_bytes());
}

void copy_ours(benchmark::State& state, bool compact) {
  BenchDir dir;
  auto db = dir.ok() ? load_ours(dir / "source.db") : nullptr;
  if (!db) {
    state.SkipWithError("cannot load the database");
    return;
  }
  const auto destination = dir / "copy.db";
  run_copies(state, destination,
             [&] { return (compact ? db->compact(destination) : db->backup(destination)).ok(); });
}

void backup_ours(benchmark::State& state) { copy_ours(state, false); }
void compact_ours(benchmark::State& state) { copy_ours(state, true); }

// The SQLite copies: `copy` (source, destination path) → success.
void copy_peer(benchmark::State& state, bool (*copy)(sqlite3*, const std::filesystem::path&)) {
  BenchDir dir;
  sqlite3* source = dir.ok() ? load_peer(dir / "source.db") : nullptr;
  if (source == nullptr) {
    state.SkipWithError("cannot load the SQLite database");
    return;
  }
  const auto destination = dir / "copy.db";
  run_copies(state, destination, [&] { return copy(source, destination); });
  sqlite3_close(source);
}

// SQLite's online backup of the whole database into a new file.
bool sqlite_backup(sqlite3* source, const std::filesystem::path& destination) {
  sqlite3* target = nullptr;
  bool ok = sqlite3_open_v2(destination.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK;
  sqlite3_backup* b = ok ? sqlite3_backup_init(target, "main", source, "main") : nullptr;
  ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
  if (b != nullptr) ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
  sqlite3_close(target);
  return ok;
}

// SQLite's VACUUM INTO: a rebuilt, compact copy in a new file.
bool sqlite_vacuum_into(sqlite3* source, const std::filesystem::path& destination) {
  return exec(source, "VACUUM INTO '" + destination.native() + "'");
}

void backup_peer(benchmark::State& state) { copy_peer(state, sqlite_backup); }
void compact_peer(benchmark::State& state) { copy_peer(state, sqlite_vacuum_into); }

void register_benchmarks() {
  benchmark::RegisterBenchmark("backup/ours", backup_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("backup/peer", backup_peer)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("compact/ours", compact_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("compact/peer", compact_peer)->Unit(benchmark::kMillisecond)->UseRealTime();
}

#endif

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  return viduvurar::bench::run_with_ratios(argc, argv);
}
