// Fuzz target: the write transaction's operations against a model. The
// input is a program (format in tree_ops.hpp; the bytes run out as zeros):
//   insert, delete, insert-if-absent, point read, range removal (every key
//   of a key range or a pattern of them), sorted batch insert (ascending
//   keys, equal neighbours, now and then one out of order), batch replace,
//   in-place rewrite, savepoint, rollback to a savepoint, commit, dropped
//   transaction, reopen, and table drop / clear,
// over three tables: short keys (many cells per leaf), long keys up to the
// key size limit (deep trees, branch splits) and a mix; values of every
// size around the inline and overflow-page boundaries. The database is an
// in-memory store; a reopen opens a copy of its bytes.
//
// Oracles: every operation succeeds and answers what a std::map model of
// the tables says (new key or not, the value found, entries removed or
// replaced); after each step the touched table, read through the write
// transaction, holds exactly the model's entries with the model's count;
// after each commit and reopen every committed table matches the model,
// has a sound shape (tree_checks.hpp) and every page is accounted for; the
// run ends with a commit and an integrity check that finds nothing.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/support/tree_checks.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_range_delete.hpp"
#include "storage/txn/write_rewrite.hpp"
#include "storage/txn/write_scan.hpp"
#include "storage/txn/write_txn.hpp"
#include "tree_ops.hpp"

namespace viduvurar::storage {
namespace {

using testing_support::bytes_of;
using Rows = std::map<std::string, std::string>;  // key -> value (bytewise order, as the trees)
using Model = std::map<std::string, Rows>;        // table -> rows

constexpr const char* kTables[] = {"short", "long", "mixed"};
constexpr std::size_t kKeySpace = 640;
constexpr int kMaxSteps = 400;
constexpr std::size_t kMaxWrittenBytes = 4u << 20;  // keeps each run short
constexpr std::size_t kMaxSavepoints = 4;

// Stops the run on an operation that failed: every operation of a program
// is valid, so a failure is a finding.
template <class R>
auto must(R&& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "fuzz check failed: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(r).value();
}

// The key of index i in table t: a two-byte big-endian index (so keys sort
// by index) and padding the table decides.
std::string key_of(std::size_t t, std::size_t i) {
  std::size_t pad = 0;
  switch (t) {
    case 0: pad = i % 15; break;
    case 1: pad = i % 5 == 0 ? 0 : std::min<std::size_t>(kMaxKeySize - 2, 300 + (i * 7919) % 1800); break;
    default: pad = i % 7 == 0 ? kMaxKeySize - 2 : (i * 31) % 64; break;
  }
  std::string k;
  k.push_back(static_cast<char>(i >> 8));
  k.push_back(static_cast<char>(i & 0xFF));
  k.append(pad, static_cast<char>('a' + i % 26));
  return k;
}

std::size_t value_size(fuzz::Input& in) {
  static const std::size_t boundaries[] = {
      0, 1, kMaxInlineValueSize, kMaxInlineValueSize + 1, 8092, 8093, 16184, 16185};
  const std::uint8_t c = in.u8();
  switch (c % 8) {
    case 0: return boundaries[(c >> 3) % std::size(boundaries)];
    case 1: return kMaxInlineValueSize + 1 + in.u16() % 30000;
    case 2: return in.u16() % 1900;
    default: return c >> 2;
  }
}

// Eight bytes a step: values run to tens of kilobytes, and every loop step
// is a traced comparison in the instrumented build.
std::string value_of(std::size_t len, std::uint64_t seed) {
  std::string v(len, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t at = 0; at < len; at += 8) {
    x ^= x >> 27;
    x *= 0x2545F4914F6CDD1Dull;
    std::memcpy(v.data() + at, &x, std::min<std::size_t>(8, len - at));
  }
  return v;
}

// A scan of the whole table through `txn` (a read or write transaction)
// sees exactly `rows`, in order.
template <class Txn>
void expect_scan(Txn& txn, std::string_view table, const Rows& rows) {
  auto it = rows.begin();
  must(txn.for_each_from(table, ByteView{},
                         [&](ByteView k, ByteView v) {
                           FUZZ_CHECK(it != rows.end());
                           FUZZ_CHECK(std::string(k.begin(), k.end()) == it->first);
                           FUZZ_CHECK(std::string(v.begin(), v.end()) == it->second);
                           ++it;
                           return ScanStep::Continue;
                         }),
       "scan");
  FUZZ_CHECK(it == rows.end());
}

class Run {
 public:
  explicit Run(fuzz::Input& in) : in_(in) {
    const std::uint8_t setup = in_.u8();
    mode_ = static_cast<SyncMode>(setup % 3);
    cache_ = 16 + (setup >> 2) % 48;
    const Tag32 check = hmac_sha256_32(mac(), dek());
    KeyCheck key_check{};
    std::copy(check.begin(), check.end(), key_check.begin());
    auto io = std::make_unique<MemoryPageIo>();
    store_ = io.get();
    manager_ = must(TxnManager::create_file(std::move(io), dek(), mac(), kDefaultMacDomain, 0x7ee5, key_check,
                                            cache_, mode_),
                    "create");
  }

  void run() {
    for (int step = 0; step < kMaxSteps && !in_.empty() && written_ < kMaxWrittenBytes; ++step) one_step();
    if (!txn_) begin();
    commit();
    const IntegrityReport report = must(manager_->integrity_check(), "integrity check");
    for (const IntegrityFinding& f : report.findings)
      std::fprintf(stderr, "finding: %s\n", f.message().c_str());
    FUZZ_CHECK(report.ok());
  }

 private:
  static const SecretKey32& dek() {
    static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
    return k;
  }
  static const SecretKey32& mac() {
    static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
    return k;
  }

  void begin() {
    txn_.emplace(must(manager_->begin_write(), "begin"));
    working_ = committed_;
  }
  WriteTxn& w() {
    if (!txn_) begin();
    return *txn_;
  }
  void end_txn() {
    savepoints_.clear();
    txn_.reset();
  }

  // The table of this step (in a transaction begun here when none is open),
  // created in the transaction when the model has none.
  std::size_t table() {
    w();  // the model of the transaction is set when it begins
    const std::size_t t = in_.u8() % std::size(kTables);
    if (!working_.contains(kTables[t])) {
      must(w().create_table(kTables[t]), "create table");
      working_[kTables[t]];
    }
    return t;
  }
  std::size_t index() { return (window_ + in_.u8()) % kKeySpace; }
  std::string value(std::size_t len) {
    written_ += len;
    return value_of(len, ++values_made_);
  }

  void one_step() {
    const std::uint8_t op = in_.u8();
    switch (fuzz::kTreeOpOf[op % fuzz::kTreeOpCount]) {
      case fuzz::TreeOp::Insert: insert(); break;
      case fuzz::TreeOp::Delete: remove(); break;
      case fuzz::TreeOp::InsertOrGet: insert_or_get(); break;
      case fuzz::TreeOp::Get: read(); break;
      case fuzz::TreeOp::RangeDelete: range_delete(); break;
      case fuzz::TreeOp::SortedBatch: sorted_batch(); break;
      case fuzz::TreeOp::ReplaceBatch: replace_batch(); break;
      case fuzz::TreeOp::Rewrite: rewrite(); break;
      case fuzz::TreeOp::Savepoint: savepoint(); break;
      case fuzz::TreeOp::RollbackTo: rollback_to(); break;
      case fuzz::TreeOp::Commit:
        if (txn_) commit();
        break;
      case fuzz::TreeOp::Rollback:
        if (txn_) {
          end_txn();
          working_ = committed_;
        }
        break;
      case fuzz::TreeOp::Reopen: reopen(); break;
      case fuzz::TreeOp::DropOrClear: drop_or_clear(); break;
    }
  }

  void insert() {
    const std::size_t t = table();
    const std::string k = key_of(t, index());
    const std::string v = value(value_size(in_));
    Rows& rows = working_[kTables[t]];
    FUZZ_CHECK(must(w().insert(kTables[t], bytes_of(k), bytes_of(v)), "insert") == !rows.contains(k));
    rows[k] = v;
    check_table(t);
  }

  void remove() {
    const std::size_t t = table();
    const std::string k = key_of(t, index());
    FUZZ_CHECK(must(w().delete_key(kTables[t], bytes_of(k)), "delete") ==
               (working_[kTables[t]].erase(k) == 1));
    check_table(t);
  }

  void insert_or_get() {
    const std::size_t t = table();
    const std::string k = key_of(t, index());
    const std::string v = value(value_size(in_));
    Rows& rows = working_[kTables[t]];
    const auto existing = must(w().insert_or_get(kTables[t], bytes_of(k), bytes_of(v)), "insert_or_get");
    if (auto found = rows.find(k); found != rows.end()) {
      FUZZ_CHECK(existing.has_value() && std::string(existing->begin(), existing->end()) == found->second);
    } else {
      FUZZ_CHECK(!existing.has_value());
      rows[k] = v;
    }
    check_table(t);
  }

  void read() {
    const std::size_t t = table();
    const std::string k = key_of(t, index());
    const auto got = must(w().get(kTables[t], bytes_of(k)), "get");
    const Rows& rows = working_[kTables[t]];
    if (auto found = rows.find(k); found != rows.end()) {
      FUZZ_CHECK(got.has_value() && std::string(got->begin(), got->end()) == found->second);
    } else {
      FUZZ_CHECK(!got.has_value());
    }
  }

  // The live keys from `from` below `to` whose ordinal in the range has its
  // bit set in `pattern` (all of them for 0xFF) go.
  void range_delete() {
    const std::size_t t = table();
    std::size_t a = index(), b = index();
    if (a > b) std::swap(a, b);
    const std::uint8_t pattern = in_.u8() % 2 == 0 ? 0xFF : in_.u8();
    const std::string from = key_of(t, a), to = key_of(t, b);
    Rows& rows = working_[kTables[t]];
    std::uint64_t expected = 0;
    std::size_t ordinal = 0;
    for (auto it = rows.lower_bound(from); it != rows.end() && it->first < to; ++ordinal) {
      if (pattern >> (ordinal % 8) & 1) {
        it = rows.erase(it);
        ++expected;
      } else {
        ++it;
      }
    }
    std::size_t seen = 0;
    std::string prev;
    const std::uint64_t removed = must(
        w().delete_range<StorageError>(kTables[t], bytes_of(from),
                                       [&](ByteView key) -> Result<WriteTxn::RangeCell, StorageError> {
                                         const std::string k(key.begin(), key.end());
                                         FUZZ_CHECK(k >= from && (seen == 0 || k > prev));
                                         prev = k;
                                         if (k >= to) return WriteTxn::RangeCell::Stop;
                                         return (pattern >> (seen++ % 8) & 1) ? WriteTxn::RangeCell::Remove
                                                                              : WriteTxn::RangeCell::Keep;
                                       }),
        "delete_range");
    FUZZ_CHECK(removed == expected);
    check_table(t);
  }

  // Ascending pairs from one index on, step 0 (equal neighbours: the last
  // wins) to 3, sometimes with two pairs swapped (out of order).
  void sorted_batch() {
    const std::size_t t = table();
    const std::size_t n = 1 + in_.u8() % 96;
    const std::size_t step = in_.u8() % 4;
    const bool swap = in_.u8() % 4 == 0;
    const std::size_t size_class = in_.u8();
    std::size_t at = index();
    std::vector<std::string> keys, values;
    for (std::size_t j = 0; j < n && at < kKeySpace; ++j, at += step) {
      keys.push_back(key_of(t, at));
      const std::size_t len = size_class % 8 == 0 && j % 5 == 0 ? kMaxInlineValueSize + 1 + (at * 97) % 9000
                                                                : (at * 13 + j) % (1 + size_class);
      values.push_back(value(len));
    }
    if (swap && keys.size() > 1) std::swap(keys[in_.u8() % keys.size()], keys[in_.u8() % keys.size()]);
    Rows& rows = working_[kTables[t]];
    std::uint64_t expect_new = 0;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (!rows.contains(keys[j])) ++expect_new;
      rows[keys[j]] = values[j];
    }
    std::vector<std::pair<ByteView, ByteView>> pairs;
    for (std::size_t j = 0; j < keys.size(); ++j) pairs.emplace_back(bytes_of(keys[j]), bytes_of(values[j]));
    FUZZ_CHECK(must(w().insert_sorted_batch(kTables[t], pairs), "insert_sorted_batch") == expect_new);
    check_table(t);
  }

  // New values for ascending keys, present or not: only present keys change.
  void replace_batch() {
    const std::size_t t = table();
    const std::size_t n = 1 + in_.u8() % 48;
    const std::size_t step = 1 + in_.u8() % 3;
    std::size_t at = index();
    std::vector<std::string> keys, values;
    for (std::size_t j = 0; j < n && at < kKeySpace; ++j, at += step) {
      keys.push_back(key_of(t, at));
      values.push_back(value(value_size(in_)));
    }
    Rows& rows = working_[kTables[t]];
    std::vector<std::pair<ByteView, ByteView>> pairs;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      pairs.emplace_back(bytes_of(keys[j]), bytes_of(values[j]));
      if (auto found = rows.find(keys[j]); found != rows.end()) found->second = values[j];
    }
    FUZZ_CHECK(must(w().replace_batch(kTables[t], pairs), "replace_batch") == pairs.size());
    check_table(t);
  }

  // Flips bits of the values of up to `limit` live keys from an index on,
  // leaving every `skip`-th one alone.
  void rewrite() {
    const std::size_t t = table();
    const std::string from = key_of(t, index());
    const std::size_t limit = in_.u8() % 64;
    const std::size_t skip = 2 + in_.u8() % 6;
    const std::uint8_t flip = static_cast<std::uint8_t>(in_.u8() | 1);
    Rows& rows = working_[kTables[t]];
    std::uint64_t expected = 0;
    std::size_t ordinal = 0;
    for (auto it = rows.lower_bound(from); it != rows.end() && ordinal < limit; ++it, ++ordinal) {
      if (ordinal % skip == 0) continue;
      for (char& c : it->second) c = static_cast<char>(c ^ flip);
      ++expected;
    }
    std::size_t seen = 0;
    const std::uint64_t patched =
        must(w().rewrite_in_place<StorageError>(
                 kTables[t], bytes_of(from),
                 [&](ByteView, std::span<std::uint8_t> v) -> Result<WriteTxn::CellRewrite, StorageError> {
                   if (seen == limit) return WriteTxn::CellRewrite::Stop;
                   if (seen++ % skip == 0) return WriteTxn::CellRewrite::Leave;
                   for (std::uint8_t& c : v) c ^= flip;
                   return WriteTxn::CellRewrite::Patched;
                 }),
             "rewrite_in_place");
    FUZZ_CHECK(patched == expected);
    check_table(t);
  }

  void savepoint() {
    if (savepoints_.size() >= kMaxSavepoints) {
      savepoints_.pop_back();  // released: its changes stay
      return;
    }
    Savepoint sp = must(w().savepoint(), "savepoint");
    savepoints_.emplace_back(std::move(sp), working_);
  }

  void rollback_to() {
    if (savepoints_.empty()) return;
    const std::size_t at = in_.u8() % savepoints_.size();
    working_ = savepoints_[at].second;
    must(txn_->rollback_to_savepoint(std::move(savepoints_[at].first)), "rollback_to_savepoint");
    savepoints_.resize(at);
    for (std::size_t t = 0; t < std::size(kTables); ++t) check_table(t);
  }

  void commit() {
    savepoints_.clear();
    for (const auto& [name, rows] : working_)
      FUZZ_CHECK(must(txn_->table_entry_count(name), "table_entry_count") == rows.size());
    must(txn_->commit(), "commit");
    txn_.reset();
    committed_ = working_;
    window_ = (window_ + 23) % kKeySpace;
    check_committed("commit");
  }

  void reopen() {
    end_txn();
    working_ = committed_;
    const std::uint64_t len = must(store_->len(), "len");
    std::vector<std::uint8_t> image(len);
    must(store_->read_at(0, image), "read image");
    manager_.reset();
    auto io = std::make_unique<MemoryPageIo>();
    must(io->write_at(0, image), "write image");
    store_ = io.get();
    manager_ = must(
        TxnManager::open_file(std::move(io), dek(), mac(), kDefaultMacDomain, cache_, mode_, true), "reopen");
    check_committed("reopen");
  }

  void drop_or_clear() {
    const std::size_t t = in_.u8() % std::size(kTables);
    if (!working_.contains(kTables[t])) return;
    if (in_.u8() % 2 == 0) {
      must(w().drop_table(kTables[t]), "drop_table");
      working_.erase(kTables[t]);
    } else {
      const std::uint64_t n = must(w().clear_table(kTables[t]), "clear_table");
      FUZZ_CHECK(n == working_[kTables[t]].size());
      working_[kTables[t]].clear();
      check_table(t);
    }
  }

  // The table as the open transaction sees it is the model's.
  void check_table(std::size_t t) {
    const auto model = working_.find(kTables[t]);
    if (model == working_.end()) return;
    const Rows& rows = model->second;
    FUZZ_CHECK(must(txn_->table_entry_count(kTables[t]), "table_entry_count") == rows.size());
    expect_scan(*txn_, kTables[t], rows);
  }

  // Every committed table is the model's, in a sound shape, and every page
  // below the high-water mark is accounted for.
  void check_committed(const char* when) {
    ReadTxn r = manager_->begin_read();
    std::vector<std::string> listed;
    for (const NamedTableInfo& info : must(manager_->list_named_tables(), "list tables"))
      listed.push_back(info.name);
    std::vector<std::string> expected;
    for (const auto& [name, rows] : committed_) expected.push_back(name);
    std::sort(listed.begin(), listed.end());
    FUZZ_CHECK(listed == expected);
    for (const auto& [name, rows] : committed_) {
      const TableEntry entry = must(r.open_table(name), "open_table");
      FUZZ_CHECK(entry.entry_count == rows.size());
      testing_support::ShapeCheck shape(r);
      shape.walk(entry.root, std::nullopt, std::nullopt, 1, true);
      if (!shape.fault.empty()) std::fprintf(stderr, "%s: %s: %s\n", when, name.c_str(), shape.fault.c_str());
      FUZZ_CHECK(shape.fault.empty() && shape.entries == rows.size());
      FUZZ_CHECK(entry.depth >= shape.max_depth);
      expect_scan(r, name, rows);
    }
    const std::string accounting = testing_support::check_page_accounting(*manager_);
    if (!accounting.empty()) std::fprintf(stderr, "%s: %s\n", when, accounting.c_str());
    FUZZ_CHECK(accounting.empty());
  }

  fuzz::Input& in_;
  SyncMode mode_;
  std::uint64_t cache_;
  MemoryPageIo* store_ = nullptr;  // owned by the manager
  std::shared_ptr<TxnManager> manager_;
  std::optional<WriteTxn> txn_;
  std::vector<std::pair<Savepoint, Model>> savepoints_;
  Model committed_;
  Model working_;
  std::size_t window_ = 0;
  std::size_t written_ = 0;
  std::uint64_t values_made_ = 0;
};

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  viduvurar::fuzz::Input in(data, size);
  viduvurar::storage::Run run(in);
  run.run();
  return 0;
}
