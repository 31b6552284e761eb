// Writes a data file by a seeded workload, or checks one written by another
// build of the engine: scripts/cross-build-files.sh runs an older and a
// newer build of this tool against each other's files, so that a change to
// how commits are made (page maps, pending-free bookkeeping, digests kept in
// memory, sealing) is shown to leave files that either build opens.
//
//   file_exchange write PATH SEED   lays down PATH by the workload of SEED
//   file_exchange check PATH SEED   opens PATH, checks it whole, compares
//                                   every table with the workload's model,
//                                   commits more work on it (more seeded
//                                   commits), then checks and compares
//                                   again, also after a reopen
//
// The workload: a bulk transaction of 40,000 records; 1,200 single-record
// commits that insert, replace and delete, some under a held reader (so
// freed pages wait in the pending-free list), with overflow values among
// them; a transaction deleting a quarter of the bulk records; a table
// created, filled and dropped. Keys of the data file are fixed by the seed.
// Exit status 0 when every check passes, 1 with the first difference.
//
// Only the transaction manager's oldest entry points are used, so that the
// same source builds against older trees of the engine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/crypto/hmac.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace vs = viduvurar::storage;
using Bytes = std::vector<std::uint8_t>;
// Rows by key (held as text: a map of byte vectors trips a false warning of GCC 12).
using Table = std::map<std::string, Bytes>;
using Model = std::map<std::string, Table>;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "file_exchange: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(r).value();
}

// splitmix64: the workload's only source of choices.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

viduvurar::SecretKey32 key_of(std::uint64_t seed, std::uint8_t which) {
  std::array<std::uint8_t, 32> raw{};
  Rng r{seed * 31 + which};
  for (auto& b : raw) b = static_cast<std::uint8_t>(r.next());
  return viduvurar::SecretKey32(std::span<const std::uint8_t, 32>(raw));
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes record_key(std::uint64_t n) {
  Bytes k(12);
  const std::uint64_t mixed = n * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(mixed >> (56 - 8 * b));
  for (int b = 0; b < 4; ++b) k[8 + b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
  return k;
}

// A value of the given length whose bytes depend on the salt.
Bytes value_of(std::uint64_t salt, std::size_t len) {
  Bytes v(len);
  Rng r{salt};
  for (std::size_t i = 0; i < len; i += 8) {
    const std::uint64_t x = r.next();
    for (std::size_t j = 0; j < 8 && i + j < len; ++j) v[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return v;
}

struct Store {
  std::filesystem::path path;
  std::uint64_t seed;
  std::shared_ptr<vs::TxnManager> m;

  void create() {
    std::filesystem::remove(path);
    const viduvurar::SecretKey32 dek = key_of(seed, 1);
    const viduvurar::SecretKey32 mac = key_of(seed, 2);
    vs::KeyCheck check{};
    const vs::Tag32 tag = vs::hmac_sha256_32(mac, dek);
    std::copy(tag.begin(), tag.end(), check.begin());
    auto io = must(vs::MmapPageIo::open(must(vs::open_data_file(path, true), "create")), "map");
    m = must(vs::TxnManager::create_file(std::move(io), dek, mac, 1, seed, check, 512, vs::SyncMode::Full),
             "create file");
  }
  void open() {
    m.reset();
    auto io = must(vs::MmapPageIo::open(must(vs::open_data_file(path, false), "open")), "map");
    m = must(vs::TxnManager::open_file(std::move(io), key_of(seed, 1), key_of(seed, 2), 1, 512,
                                       vs::SyncMode::Full, false),
             "open file");
  }
};

// Seeded commits on `s`, mirrored into `model`. `round` keeps the keys and
// values of a second round apart from the first.
void run_workload(Store& s, Model& model, std::uint64_t round) {
  Rng rng{s.seed * 1000003 + round};
  const std::uint64_t base = round * 1000000;
  const std::string bulk = "bulk";
  const std::string small = "small";
  {
    vs::WriteTxn txn = must(s.m->begin_write(), "begin");
    if (round == 0) {
      must(txn.create_table(bulk), "create table");
      must(txn.create_table(small), "create table");
    }
    for (std::uint64_t i = 0; i < 40000; ++i) {
      const Bytes k = record_key(base + i);
      const Bytes v = value_of(base + i, 20 + rng.below(120));
      must(txn.insert(bulk, k, v), "bulk insert");
      model[bulk][as_text(k)] = v;
    }
    must(txn.commit(), "bulk commit");
  }
  std::optional<vs::ReadTxn> held;
  std::vector<Bytes> small_keys;
  for (std::uint64_t c = 0; c < 1200; ++c) {
    if (c % 150 == 0) held.reset();
    if (c % 150 == 40) held.emplace(s.m->begin_read());
    vs::WriteTxn txn = must(s.m->begin_write(), "begin");
    const std::uint64_t pick = rng.below(10);
    if (pick < 5 || small_keys.empty()) {
      const Bytes k = record_key(base + 500000 + c);
      // One value in eight is larger than a page, so it goes to an overflow chain.
      const std::size_t len = rng.below(8) == 0 ? 9000 + rng.below(12000) : 10 + rng.below(300);
      const Bytes v = value_of(base + 700000 + c, len);
      must(txn.insert(small, k, v), "insert");
      model[small][as_text(k)] = v;
      small_keys.push_back(k);
    } else if (pick < 8) {
      const Bytes& k = small_keys[rng.below(small_keys.size())];
      const Bytes v = value_of(base + 800000 + c, 10 + rng.below(rng.below(4) == 0 ? 15000 : 300));
      must(txn.insert(small, k, v), "replace");
      model[small][as_text(k)] = v;
    } else {
      const std::size_t at = rng.below(small_keys.size());
      const Bytes k = small_keys[at];
      small_keys.erase(small_keys.begin() + static_cast<std::ptrdiff_t>(at));
      if (!must(txn.delete_key(small, k), "delete")) fail("a deleted key was missing");
      model[small].erase(as_text(k));
    }
    must(txn.commit(), "small commit");
  }
  held.reset();
  {
    vs::WriteTxn txn = must(s.m->begin_write(), "begin");
    for (std::uint64_t i = 0; i < 40000; i += 4) {
      const Bytes k = record_key(base + i);
      if (!must(txn.delete_key(bulk, k), "bulk delete")) fail("a bulk key was missing");
      model[bulk].erase(as_text(k));
    }
    must(txn.commit(), "bulk delete commit");
  }
  const std::string scratch = "scratch-" + std::to_string(round);
  {
    vs::WriteTxn txn = must(s.m->begin_write(), "begin");
    must(txn.create_table(scratch), "create scratch");
    for (std::uint64_t i = 0; i < 3000; ++i) must(txn.insert(scratch, record_key(i), value_of(i, 90)), "fill");
    must(txn.commit(), "scratch commit");
  }
  {
    vs::WriteTxn txn = must(s.m->begin_write(), "begin");
    must(txn.drop_table(scratch), "drop scratch");
    must(txn.commit(), "drop commit");
  }
}

void verify(Store& s, const Model& model, const char* when) {
  const vs::IntegrityReport report = must(s.m->integrity_check(), "integrity check");
  if (!report.ok()) {
    fail(std::string(when) + ": the integrity check found " + std::to_string(report.error_count()) +
         " problem(s), the first: " + report.findings.front().message());
  }
  const std::vector<vs::NamedTableInfo> tables = must(s.m->list_named_tables(), "list tables");
  if (tables.size() != model.size()) fail(std::string(when) + ": the file lists another set of tables");
  vs::ReadTxn r = s.m->begin_read();
  for (const auto& [name, rows] : model) {
    auto it = rows.begin();
    std::uint64_t seen = 0;
    must(r.for_each_from(name, {},
                         [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
                           if (it == rows.end() || !std::equal(k.begin(), k.end(), it->first.begin(), it->first.end(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) ||
                               !std::equal(v.begin(), v.end(), it->second.begin(), it->second.end())) {
                             fail(std::string(when) + ": table " + name + " differs at row " + std::to_string(seen));
                           }
                           ++it;
                           ++seen;
                           return vs::ScanStep::Continue;
                         }),
         "scan");
    if (it != rows.end()) fail(std::string(when) + ": table " + name + " lacks rows");
  }
  std::printf("  %s: integrity check clean (%llu pages), %zu tables as written\n", when,
              static_cast<unsigned long long>(report.pages_checked), model.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "check")) {
    std::fprintf(stderr, "usage: %s write|check PATH SEED\n", argv[0]);
    return 2;
  }
  Store s{argv[2], std::stoull(argv[3]), nullptr};
  Model model;
  if (std::string(argv[1]) == "write") {
    s.create();
    run_workload(s, model, 0);
    verify(s, model, "written");
    return 0;
  }
  {
    // The model of the written file, built by replaying the workload in memory.
    Store replay{std::filesystem::path(s.path).concat(".replay"), s.seed, nullptr};
    replay.create();
    run_workload(replay, model, 0);
    replay.m.reset();
    std::filesystem::remove(replay.path);
  }
  s.open();
  verify(s, model, "opened");
  run_workload(s, model, 1);
  verify(s, model, "after more commits");
  s.open();
  verify(s, model, "reopened");
  return 0;
}
