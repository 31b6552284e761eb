// StateRegistry: one per Database, shared by every SQL connection of it
// through its catalog. A map from byte-string keys to shared values of any
// type, kept in memory only. It holds the cached ANN indexes, the ANN
// bookkeeping of every SQL commit and the connection layer's deferred
// TEMP-drop queue.
//
// The entry a `remove_keeping` removed is kept aside, detached (no lookup
// or walk sees it), until the next `remove_keeping` replaces it or a
// `revive` puts it back under the same key: a mark that comes and goes at
// every commit then allocates nothing.
//
// Locking: one mutex, taken by the caller around a short section (`lock()`);
// no operation below locks by itself, and none runs while a storage commit
// is in progress. A value someone else holds a reference to is never changed
// in place: the update builds a new value and replaces the old one, so a
// reader holding a reference keeps a consistent copy. The bookkeeping values
// below that only the registry holds are updated in place (every SQL commit
// touches them). A lookup for one type treats a value of another type as
// absent.
//
// Bookkeeping keys (table names ASCII-lowercased by the key builders, except
// the DML generation, which takes the name exactly as passed: every caller
// passes the catalog's lower-cased name):
//   "ann:" + table + ":" + column + ":" + metric   cached ANN state (AnnCachedState)
//   "ann_pending:" + table                         AnnPendingCommits
//   "ann_failed_commit:" + table                   AnnFailedCommit
//   "ann_dml_gen:" + table                         AnnDmlGeneration
//   "ann_append_history:" + table                  AnnAppendHistory
//   kDeferredTempDropsKey                          the connection's queue
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace viduvurar::storage {
class Database;
}

namespace viduvurar::catalog {

// A commit counter value of the transaction manager (WriteTxn::commit).
struct CommitCounter {
  std::uint64_t value = 0;
  friend auto operator<=>(CommitCounter, CommitCounter) = default;
};
// The id of a write transaction (WriteTxn::txn_id), used as the pending and
// failed-commit marks. Distinct from CommitCounter on purpose.
struct WriteTxnId {
  std::uint64_t value = 0;
  friend auto operator<=>(WriteTxnId, WriteTxnId) = default;
};

inline constexpr std::string_view kDeferredTempDropsKey = "reduvez-sql:internal:deferred-temp-drops:v1";

// A shared value with its type identity.
struct RegistryValue {
  std::shared_ptr<const void> value;
  std::type_index type = typeid(void);

  template <class T>
  static RegistryValue of(std::shared_ptr<const T> v) {
    return RegistryValue{std::move(v), typeid(T)};
  }
  template <class T>
  const T* get() const noexcept {
    return type == typeid(T) ? static_cast<const T*>(value.get()) : nullptr;
  }
};

// The face of a cached ANN state that the bookkeeping reads: its build
// generation and the largest INTEGER primary-key value it covers. The vector
// index stores its cache entries as this type (or a type derived from it
// registered under this identity).
struct AnnCachedState {
  virtual ~AnnCachedState() = default;
  CommitCounter build_generation;
  std::int64_t max_covered_key = -1;
};

struct AnnPendingCommits {
  std::vector<WriteTxnId> ids;  // no duplicates, insertion order
};
struct AnnFailedCommit {
  WriteTxnId id;
};
struct AnnDmlGeneration {
  CommitCounter generation;
};
struct AnnAppendEntry {
  CommitCounter commit;
  std::int64_t min_key = 0;
};
struct AnnAppendHistory {
  static constexpr std::size_t kMaxEntries = 256;
  std::optional<std::int64_t> base_min_key;
  std::deque<AnnAppendEntry> entries;  // ascending by commit, one per commit
  CommitCounter folded_commit;
};

class StateRegistry {
 public:
  // The registry lock; hold it around every use of the operations below.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  const RegistryValue* get(std::string_view key) const;
  // Inserts or replaces; returns the replaced value.
  std::optional<RegistryValue> insert(std::string key, RegistryValue value);
  std::optional<RegistryValue> remove(std::string_view key);
  // Removes the key's entry and keeps it aside (replacing the one kept).
  void remove_keeping(std::string_view key);
  // The entry kept aside, back under `key` when it was removed from that key
  // and still holds the only reference to a T: that T, to be reset by the
  // caller. Otherwise nothing changes and the answer is null.
  template <class T>
  T* revive(std::string_view key) {
    if (spare_.empty() || spare_.key() != key) return nullptr;
    const RegistryValue& v = spare_.mapped();
    const T* held = v.get<T>();
    if (held == nullptr || v.value.use_count() != 1) return nullptr;
    map_.insert(std::move(spare_));
    return const_cast<T*>(held);
  }
  // Removes every entry whose key starts with `prefix`.
  void remove_prefix(std::string_view prefix);
  // Visits every entry whose key starts with `prefix`, in key order.
  template <class F>
  void for_each_prefix(std::string_view prefix, F&& f) const {
    for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.starts_with(prefix); ++it)
      f(it->first, it->second);
  }
  std::size_t size() const noexcept { return map_.size(); }

 private:
  using Map = std::map<std::string, RegistryValue, std::less<>>;
  std::mutex mu_;
  Map map_;
  Map::node_type spare_;
};

// The registry of a database, made on first use and kept with the Database.
std::shared_ptr<StateRegistry> state_registry_of(storage::Database& db);

std::string ann_cache_prefix(std::string_view table);
std::string ann_pending_key(std::string_view table);
std::string ann_failed_commit_key(std::string_view table);
std::string ann_append_history_key(std::string_view table);
std::string ann_dml_gen_key(std::string_view table);  // not folded

// The operations of the SQL commit; the caller holds the lock.
std::optional<CommitCounter> ann_dml_gen_get(const StateRegistry& r, std::string_view table);
void ann_add_pending(StateRegistry& r, std::string_view table, WriteTxnId txn);
void ann_remove_pending(StateRegistry& r, std::string_view table, WriteTxnId txn);
void ann_mark_failed_commit(StateRegistry& r, WriteTxnId txn, std::string_view table);
// True when a failed-commit mark smaller than `txn` was removed.
bool ann_clear_failed_commit_before(StateRegistry& r, std::string_view table, WriteTxnId txn);
void ann_bump_dml_gen(StateRegistry& r, std::string_view table, CommitCounter commit);
// Records an append and answers whether every cached state of the table absorbs it.
bool ann_record_append(StateRegistry& r, std::string_view table, CommitCounter commit, std::int64_t min_key);
// Whether a state built at generation g covering keys up to `bound` (signed)
// absorbs every append of the history: each later append came above the
// bound (a negative bound absorbs none).
bool ann_history_absorbs(const AnnAppendHistory& h, CommitCounter g, std::int64_t bound) noexcept;
// Whether a cached state of `table` (the catalog's name) built at generation
// g covering keys up to `bound` is still current: no commit of the table in
// flight, no unresolved failed commit, no later general write, every later
// append above the bound. The caller holds the lock.
bool ann_state_is_current(const StateRegistry& r, std::string_view table, std::int64_t bound, CommitCounter g);

}  // namespace viduvurar::catalog
