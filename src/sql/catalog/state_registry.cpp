#include "sql/catalog/state_registry.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sql/catalog/names.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::catalog {

namespace {

// Where the Database keeps its registry among the connections' shared objects.
constexpr const char* kRegistrySlot = "viduvurar-sql:state-registry";

// A bookkeeping key built where it is used: prefix + table name (A-Z folded
// to a-z, as fold_name does, unless `fold` is false) + suffix, held on the
// stack for names of usual length, so that the look-ups every SQL commit
// makes build nothing on the heap.
class BookKey {
 public:
  BookKey(std::string_view prefix, std::string_view table, std::string_view suffix = {}, bool fold = true)
      : size_(prefix.size() + table.size() + suffix.size()) {
    if (size_ > inline_.size()) heap_.resize(size_);
    char* out = data();
    out = std::copy(prefix.begin(), prefix.end(), out);
    for (const char c : table) *out++ = fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    std::copy(suffix.begin(), suffix.end(), out);
  }
  BookKey(const BookKey&) = delete;
  BookKey& operator=(const BookKey&) = delete;

  std::string_view view() const { return {size_ > inline_.size() ? heap_.data() : inline_.data(), size_}; }
  operator std::string_view() const { return view(); }

 private:
  char* data() { return size_ > inline_.size() ? heap_.data() : inline_.data(); }

  std::array<char, 64> inline_;
  std::string heap_;
  std::size_t size_;
};

template <class T>
const T* get_as(const StateRegistry& r, std::string_view key) {
  const RegistryValue* v = r.get(key);
  return v == nullptr ? nullptr : v->get<T>();
}

// Bookkeeping values are made here as non-const objects (shared as const),
// so that `updatable` may change one in place.
template <class T>
void put(StateRegistry& r, std::string key, T value) {
  r.insert(std::move(key), RegistryValue::of<T>(std::make_shared<T>(std::move(value))));
}

// The T of `key`, ready to be changed: in place when nobody but the registry
// holds it (no reader can see it change; the caller holds the lock, so no
// reference can be taken meanwhile), else a new copy of it (or a new T when
// the key holds none) that replaces it in the registry.
template <class T>
T& updatable(StateRegistry& r, std::string_view key) {
  const RegistryValue* v = r.get(key);
  const T* old = v == nullptr ? nullptr : v->get<T>();
  if (old != nullptr && v->value.use_count() == 1) return const_cast<T&>(*old);
  auto made = old != nullptr ? std::make_shared<T>(*old) : std::make_shared<T>();
  T& out = *made;
  r.insert(std::string(key), RegistryValue::of<T>(std::move(made)));
  return out;
}

}  // namespace

const RegistryValue* StateRegistry::get(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<RegistryValue> StateRegistry::insert(std::string key, RegistryValue value) {
  auto [it, inserted] = map_.try_emplace(std::move(key), value);
  if (inserted) return std::nullopt;
  std::optional<RegistryValue> old = std::move(it->second);
  it->second = std::move(value);
  return old;
}

std::optional<RegistryValue> StateRegistry::remove(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  std::optional<RegistryValue> old = std::move(it->second);
  map_.erase(it);
  return old;
}

void StateRegistry::remove_keeping(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) spare_ = map_.extract(it);
}

void StateRegistry::remove_prefix(std::string_view prefix) {
  auto it = map_.lower_bound(prefix);
  while (it != map_.end() && it->first.starts_with(prefix)) it = map_.erase(it);
}

std::shared_ptr<StateRegistry> state_registry_of(storage::Database& db) {
  std::shared_ptr<void> slot =
      db.shared_registry()->get_or_insert(kRegistrySlot, [] { return std::make_shared<StateRegistry>(); });
  return std::static_pointer_cast<StateRegistry>(slot);
}

std::string ann_cache_prefix(std::string_view table) { return "ann:" + fold_name(table) + ":"; }
std::string ann_pending_key(std::string_view table) { return "ann_pending:" + fold_name(table); }
std::string ann_failed_commit_key(std::string_view table) { return "ann_failed_commit:" + fold_name(table); }
std::string ann_append_history_key(std::string_view table) { return "ann_append_history:" + fold_name(table); }
std::string ann_dml_gen_key(std::string_view table) { return "ann_dml_gen:" + std::string(table); }

std::optional<CommitCounter> ann_dml_gen_get(const StateRegistry& r, std::string_view table) {
  const AnnDmlGeneration* g = get_as<AnnDmlGeneration>(r, BookKey("ann_dml_gen:", table, {}, false));
  if (g == nullptr) return std::nullopt;
  return g->generation;
}

void ann_add_pending(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const BookKey key("ann_pending:", table);
  if (r.get(key) == nullptr) {
    // The list the last commit of the table emptied, with its storage.
    if (AnnPendingCommits* revived = r.revive<AnnPendingCommits>(key)) {
      revived->ids.clear();
      revived->ids.push_back(txn);
      return;
    }
  }
  AnnPendingCommits& list = updatable<AnnPendingCommits>(r, key);
  if (std::find(list.ids.begin(), list.ids.end(), txn) == list.ids.end()) list.ids.push_back(txn);
}

void ann_remove_pending(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const BookKey key("ann_pending:", table);
  const AnnPendingCommits* old = get_as<AnnPendingCommits>(r, key);
  if (old == nullptr) return;
  if (old->ids.size() == 1 && old->ids.front() == txn) {
    r.remove_keeping(key);
    return;
  }
  std::erase(updatable<AnnPendingCommits>(r, key).ids, txn);
}

void ann_mark_failed_commit(StateRegistry& r, WriteTxnId txn, std::string_view table) {
  r.remove_prefix(BookKey("ann:", table, ":"));
  const BookKey key("ann_failed_commit:", table);
  WriteTxnId mark = txn;
  if (const AnnFailedCommit* old = get_as<AnnFailedCommit>(r, key)) mark = std::max(mark, old->id);
  put(r, std::string(key.view()), AnnFailedCommit{mark});
  ann_remove_pending(r, table, txn);
}

bool ann_clear_failed_commit_before(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const BookKey key("ann_failed_commit:", table);
  const AnnFailedCommit* old = get_as<AnnFailedCommit>(r, key);
  if (old == nullptr || !(old->id < txn)) return false;
  r.remove(key);
  return true;
}

void ann_bump_dml_gen(StateRegistry& r, std::string_view table, CommitCounter commit) {
  r.remove_prefix(BookKey("ann:", table, ":"));
  const BookKey key("ann_dml_gen:", table, {}, false);
  const bool had = get_as<AnnDmlGeneration>(r, key) != nullptr;
  AnnDmlGeneration& g = updatable<AnnDmlGeneration>(r, key);
  g.generation = had ? std::max(g.generation, commit) : commit;
}

bool ann_record_append(StateRegistry& r, std::string_view table, CommitCounter commit, std::int64_t min_key) {
  const BookKey key("ann_append_history:", table);
  AnnAppendHistory& h = updatable<AnnAppendHistory>(r, key);
  // Commits come in ascending order: the place is found by halving, not by
  // walking the history.
  auto at = std::lower_bound(h.entries.begin(), h.entries.end(), commit,
                             [](const AnnAppendEntry& e, CommitCounter c) { return e.commit < c; });
  if (at != h.entries.end() && at->commit == commit) {
    at->min_key = std::min(at->min_key, min_key);
  } else {
    h.entries.insert(at, AnnAppendEntry{commit, min_key});
    if (h.entries.size() > AnnAppendHistory::kMaxEntries) {
      const AnnAppendEntry oldest = h.entries.front();
      h.entries.pop_front();
      h.folded_commit = std::max(h.folded_commit, oldest.commit);
      h.base_min_key = h.base_min_key ? std::min(*h.base_min_key, oldest.min_key) : oldest.min_key;
    }
  }

  bool all_absorb = true;
  r.for_each_prefix(BookKey("ann:", table, ":"), [&](const std::string&, const RegistryValue& v) {
    const AnnCachedState* s = v.get<AnnCachedState>();
    if (s != nullptr && !ann_history_absorbs(h, s->build_generation, s->max_covered_key)) all_absorb = false;
  });
  return all_absorb;
}

bool ann_history_absorbs(const AnnAppendHistory& h, CommitCounter g, std::int64_t x) noexcept {
  bool absorbs = !(g < h.folded_commit) || (h.base_min_key && x >= 0 && *h.base_min_key > x);
  for (const AnnAppendEntry& e : h.entries)
    if (g < e.commit && !(x >= 0 && e.min_key > x)) absorbs = false;
  return absorbs;
}

bool ann_state_is_current(const StateRegistry& r, std::string_view table, std::int64_t bound, CommitCounter g) {
  if (r.get(BookKey("ann_pending:", table)) != nullptr) return false;
  if (r.get(BookKey("ann_failed_commit:", table)) != nullptr) return false;
  if (const std::optional<CommitCounter> d = ann_dml_gen_get(r, table); d && g < *d) return false;
  const AnnAppendHistory* h = get_as<AnnAppendHistory>(r, BookKey("ann_append_history:", table));
  return h == nullptr || ann_history_absorbs(*h, g, bound);
}

}  // namespace viduvurar::catalog
