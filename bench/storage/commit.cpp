// The CPU of one single-record commit, on two databases holding the same
// 1,000,000 records (16-byte keys, 100-byte values, a named table): one
// filled by a single transaction, the other by transactions of 500 records
// that never grew a large one. The store is in memory with the "full" sync
// mode, so the commit does all its work (pending-free chain, digests,
// checksums, encryption, slot) while its syncs cost nothing: the time is the
// commit's CPU. The two figures should match: what a large transaction
// leaves behind must not make later commits dearer.
//
// A second pair, on a file, times the first commit after a transaction
// that rewrote every record against steady commits. The last benchmark deletes every record of a 100,000-record table, one
// commit each, the work of autocommit DELETEs by primary key.
//
//   build/bench/bench/bench_commit [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "bench_dir.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/random.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/txn/write_txn.hpp"

namespace vs = viduvurar::storage;
using viduvurar::ByteView;

namespace {

constexpr std::uint64_t kRecords = 1000000;
constexpr std::uint64_t kSmallBatch = 500;
// Room for either database and its later commits (each holds about 180 MB).
constexpr std::uint64_t kStoreBytes = std::uint64_t{512} << 20;

std::array<std::uint8_t, 16> key_of(std::uint64_t i) {
  std::array<std::uint8_t, 16> k{};
  const std::uint64_t mixed = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(mixed >> (56 - 8 * b));
  for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}

const std::array<std::uint8_t, 100>& value() {
  static const std::array<std::uint8_t, 100> v = [] {
    std::array<std::uint8_t, 100> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
  }();
  return v;
}

template <class T>
T must(viduvurar::Result<T, vs::StorageError> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}
void must(viduvurar::Result<void, vs::StorageError> r) {
  if (!r.ok()) std::abort();
}

// A new database over `io` under fresh random keys.
std::shared_ptr<vs::TxnManager> create_store(std::unique_ptr<vs::PageIo> io, std::uint64_t cache_pages,
                                             vs::SyncMode mode) {
  const viduvurar::SecretKey32 dek = vs::random_key32();
  const viduvurar::SecretKey32 mac = vs::random_key32();
  vs::KeyCheck check{};
  const vs::Tag32 tag = vs::hmac_sha256_32(mac, dek);
  std::copy(tag.begin(), tag.end(), check.begin());
  return must(vs::TxnManager::create_file(std::move(io), dek, mac, 1, 7, check, cache_pages, mode));
}

std::shared_ptr<vs::TxnManager> filled(std::uint64_t batch) {
  // The in-memory store gets its room up front. Growing it copies all of
  // it (a file grows without any such copy), and a copy falling inside the
  // timed loop would be charged to whichever commit crossed the boundary:
  // it made the first database's figure 20-40 % dearer in some runs.
  auto io = std::make_unique<vs::MemoryPageIo>();
  must(io->set_len(kStoreBytes));
  auto m = create_store(std::move(io), kRecords / 40, vs::SyncMode::Full);
  for (std::uint64_t from = 0; from < kRecords; from += batch) {
    vs::WriteTxn txn = must(m->begin_write());
    if (from == 0) must(txn.create_table("t"));
    for (std::uint64_t i = from; i < std::min(kRecords, from + batch); ++i) must(txn.insert("t", key_of(i), value()));
    must(txn.commit());
  }
  return m;
}

void single_record_commit(benchmark::State& state, std::uint64_t fill_batch) {
  std::shared_ptr<vs::TxnManager> m = filled(fill_batch);
  std::uint64_t next = kRecords;
  for (auto _ : state) {
    vs::WriteTxn txn = must(m->begin_write());
    must(txn.insert("t", key_of(next++), value()));
    must(txn.commit());
  }
}

// The first single-record commit right after a transaction that replaced
// the value of every one of the 1,000,000 records, against the steady
// commits on the same database. The replacing transaction copies the whole
// tree and frees every page of the old one, so whatever it leaves behind
// (its page map, 20,000 freed pages waiting for reuse, digests, a file that
// must grow) is paid by the next commit if by any. The store is a file (the
// in-memory store would charge the commit for copying itself when it
// grows, which a file does not do) with the "off" sync mode, so the disk's
// flush stays out of the figure. Each iteration of the first form runs the
// replacing transaction untimed, then times one commit.
void commit_on_file(benchmark::State& state, bool rewrite_first) {
  const viduvurar::bench::BenchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no benchmark directory");
    return;
  }
  auto m = create_store(must(vs::MmapPageIo::open(must(vs::open_data_file(dir / "commit.vdb", true)))),
                        kRecords / 40, vs::SyncMode::Off);
  {
    vs::WriteTxn txn = must(m->begin_write());
    must(txn.create_table("t"));
    for (std::uint64_t i = 0; i < kRecords; ++i) must(txn.insert("t", key_of(i), value()));
    must(txn.commit());
  }
  std::array<std::uint8_t, 100> other = value();
  std::uint64_t next = kRecords;
  for (auto _ : state) {
    if (rewrite_first) {
      state.PauseTiming();
      for (auto& b : other) b = static_cast<std::uint8_t>(b + 1);
      vs::WriteTxn rewrite = must(m->begin_write());
      for (std::uint64_t i = 0; i < kRecords; ++i) must(rewrite.insert("t", key_of(i), other));
      must(rewrite.commit());
      state.ResumeTiming();
    }
    vs::WriteTxn txn = must(m->begin_write());
    must(txn.insert("t", key_of(next++), value()));
    must(txn.commit());
  }
}

// One commit per deleted record, every record of a 100,000-record table in
// key order (what autocommit DELETEs by primary key do): the tree shrinks,
// so commits free more pages than they reuse and the pending-free chain
// grows past its head page.
void delete_per_commit(benchmark::State& state) {
  constexpr std::uint64_t kRows = 100000;
  auto m = create_store(std::make_unique<vs::MemoryPageIo>(), 16384, vs::SyncMode::Full);
  auto row_key = [](std::uint64_t i) {
    std::array<std::uint8_t, 8> k{};
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    return k;
  };
  {
    vs::WriteTxn txn = must(m->begin_write());
    must(txn.create_table("t"));
    for (std::uint64_t i = 0; i < kRows; ++i) must(txn.insert("t", row_key(i), ByteView(value().data(), 24)));
    must(txn.commit());
  }
  std::uint64_t next = 0;
  for (auto _ : state) {
    if (next == kRows) {
      state.SkipWithError("every record is deleted");
      break;
    }
    vs::WriteTxn txn = must(m->begin_write());
    if (!must(txn.delete_key("t", row_key(next++)))) std::abort();
    must(txn.commit());
  }
}

BENCHMARK(delete_per_commit)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(single_record_commit, after_one_large_transaction, kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(single_record_commit, never_a_large_transaction, kSmallBatch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_on_file, steady, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_on_file, first_after_rewriting_every_record, true)->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
