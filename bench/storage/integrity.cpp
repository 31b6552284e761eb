// Whole-file integrity check throughput against SQLite's PRAGMA
// integrity_check over the same records, in the same run.
//
// Ours: a data file of at least 1 GiB holding one named table of
// (16-byte key, 100-byte value) records, written by the engine in commits of
// 250,000 records with Merkle digests (sync mode normal). Its two commit
// slots are then made to name the same commit, as after a compaction, so
// the check walks the committed state once. The check authenticates,
// decrypts and checksums every reachable page, checks its structure and
// key ranges, recomputes every Merkle digest and checks the pending-free
// chain. Peer: a SQLite database (8 KiB pages, WITHOUT ROWID table keyed by
// the same keys, the same values) and PRAGMA integrity_check. Both files
// are written just before and stay in the page cache.
//
//   build/bench/bench/bench_integrity                (files under ./)
//   VIDUVURAR_BENCH_DIR=/mnt/disk build/bench/bench/bench_integrity
//   VIDUVURAR_BENCH_RECORDS=1000000 ...              (a smaller file)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_dir.hpp"
#include "ratio_reporter.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/random.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace vs = viduvurar::storage;
using viduvurar::bench::BenchDir;

namespace {

constexpr std::size_t kKeyLen = 16;
constexpr std::size_t kValueLen = 100;
constexpr std::uint64_t kPerCommit = 250'000;

std::uint64_t record_count() {
  const char* n = std::getenv("VIDUVURAR_BENCH_RECORDS");
  return n && *n ? std::strtoull(n, nullptr, 10) : 9'000'000;
}

void make_record(std::uint64_t i, std::uint8_t* key, std::uint8_t* value) {
  key[0] = 'r';
  for (int b = 0; b < 8; ++b) key[1 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  for (std::size_t b = 9; b < kKeyLen; ++b) key[b] = '.';
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t b = 0; b < kValueLen; ++b) {
    x ^= x >> 27;
    x *= 0x2545F4914F6CDD1Dull;
    value[b] = static_cast<std::uint8_t>('a' + (x >> 59));
  }
}

struct Keys {
  viduvurar::SecretKey32 dek = vs::random_key32();
  viduvurar::SecretKey32 mac = vs::random_key32();
};

std::shared_ptr<vs::TxnManager> open_manager(const std::filesystem::path& path, const Keys& keys,
                                             bool create) {
  auto fd = vs::open_data_file(path, create);
  if (!fd.ok()) return nullptr;
  auto io = vs::MmapPageIo::open(std::move(*fd));
  if (!io.ok()) return nullptr;
  if (create) {
    vs::KeyCheck check{};
    const vs::Tag32 tag = vs::hmac_sha256_32(keys.mac, keys.dek);
    std::copy(tag.begin(), tag.end(), check.begin());
    auto m = vs::TxnManager::create_file(std::move(*io), keys.dek, keys.mac, vs::kDefaultMacDomain, 0xB0B,
                                         check, 1024, vs::SyncMode::Normal);
    return m.ok() ? std::move(*m) : nullptr;
  }
  auto m = vs::TxnManager::open_file(std::move(*io), keys.dek, keys.mac, vs::kDefaultMacDomain, 1024,
                                     vs::SyncMode::Normal, true);
  return m.ok() ? std::move(*m) : nullptr;
}

// Writes the records, then copies the active commit slot over the other one.
bool build_ours(const std::filesystem::path& path, const Keys& keys, std::uint64_t records) {
  {
    auto m = open_manager(path, keys, true);
    if (!m) return false;
    std::uint8_t key[kKeyLen];
    std::uint8_t value[kValueLen];
    for (std::uint64_t at = 0; at < records; at += kPerCommit) {
      auto w = m->begin_write();
      if (!w.ok()) return false;
      if (at == 0 && !w->create_table("records").ok()) return false;
      for (std::uint64_t i = at; i < std::min(records, at + kPerCommit); ++i) {
        make_record(i, key, value);
        if (!w->insert("records", viduvurar::ByteView(key, kKeyLen), viduvurar::ByteView(value, kValueLen)).ok())
          return false;
      }
      if (!w->commit().ok()) return false;
    }
  }
  auto fd = vs::open_data_file(path, false);
  if (!fd.ok()) return false;
  auto io = vs::MmapPageIo::open(std::move(*fd));
  if (!io.ok()) return false;
  vs::EncodedHeader header{};
  if (!(*io)->read_at(0, header).ok()) return false;
  const unsigned active = header[vs::kHeaderFlagsOffset] & vs::kHeaderFlagActiveSlot;
  const auto* slot = header.data() + vs::commit_slot_offset(active);
  return (*io)->write_at(vs::commit_slot_offset(1 - active), std::span(slot, vs::kCommitSlotSize)).ok() &&
         (*io)->sync().ok();
}

bool build_sqlite(const std::filesystem::path& path, std::uint64_t records) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db,
                         "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE records(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  std::uint8_t key[kKeyLen];
  std::uint8_t value[kValueLen];
  for (std::uint64_t at = 0; ok && at < records; at += kPerCommit) {
    ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (std::uint64_t i = at; ok && i < std::min(records, at + kPerCommit); ++i) {
      make_record(i, key, value);
      sqlite3_bind_blob(insert, 1, key, kKeyLen, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, value, kValueLen, SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;", nullptr,
                          nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The two files, written once for the whole run.
struct Files {
  BenchDir dir;
  Keys keys;
  std::uint64_t records = record_count();
  bool ok = false;
  std::shared_ptr<vs::TxnManager> ours;
  sqlite3* peer = nullptr;
  std::uint64_t ours_bytes = 0;
  std::uint64_t peer_bytes = 0;

  Files() {
    if (!dir.ok() || !build_ours(dir / "ours.db", keys, records) ||
        !build_sqlite(dir / "peer.sqlite", records)) {
      return;
    }
    ours = open_manager(dir / "ours.db", keys, false);
    ok = ours != nullptr &&
         sqlite3_open_v2((dir / "peer.sqlite").c_str(), &peer, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    // The committed pages, not the file's pre-grown tail.
    if (ok) ours_bytes = std::uint64_t{ours->committed_state().high_water_mark} * vs::kPageFrameSize;
    peer_bytes = std::filesystem::file_size(dir / "peer.sqlite");
  }
  ~Files() {
    ours.reset();
    if (peer != nullptr) sqlite3_close(peer);
  }
};

Files& files() {
  static Files f;
  return f;
}

void integrity_ours(benchmark::State& state) {
  Files& f = files();
  if (!f.ok) {
    state.SkipWithError("could not build the files");
    return;
  }
  std::uint64_t pages = 0;
  for (auto _ : state) {
    auto report = f.ours->integrity_check();
    if (!report.ok() || !report->ok()) {
      state.SkipWithError("the check failed or found damage");
      return;
    }
    pages = report->pages_checked;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ours_bytes));
  state.counters["MiB"] = static_cast<double>(f.ours_bytes) / (1 << 20);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["records"] = static_cast<double>(f.records);
}

void integrity_peer(benchmark::State& state) {
  Files& f = files();
  if (!f.ok) {
    state.SkipWithError("could not build the files");
    return;
  }
  for (auto _ : state) {
    std::string verdict;
    const int rc = sqlite3_exec(
        f.peer, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &verdict, nullptr);
    if (rc != SQLITE_OK || verdict != "ok") {
      state.SkipWithError("PRAGMA integrity_check failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.peer_bytes));
  state.counters["MiB"] = static_cast<double>(f.peer_bytes) / (1 << 20);
  state.counters["records"] = static_cast<double>(f.records);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("integrity_check/ours", integrity_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("integrity_check/peer", integrity_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return viduvurar::bench::run_with_ratios(argc, argv);
}
