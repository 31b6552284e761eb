#include "sql/catalog/state_registry.hpp"

#include <algorithm>

#include "sql/catalog/names.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::catalog {

namespace {

// Where the Database keeps its registry among the connections' shared objects.
constexpr const char* kRegistrySlot = "viduvurar-sql:state-registry";

template <class T>
const T* get_as(const StateRegistry& r, std::string_view key) {
  const RegistryValue* v = r.get(key);
  return v == nullptr ? nullptr : v->get<T>();
}

template <class T>
void put(StateRegistry& r, std::string key, T value) {
  r.insert(std::move(key), RegistryValue::of(std::make_shared<const T>(std::move(value))));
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
  const AnnDmlGeneration* g = get_as<AnnDmlGeneration>(r, ann_dml_gen_key(table));
  if (g == nullptr) return std::nullopt;
  return g->generation;
}

void ann_add_pending(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const std::string key = ann_pending_key(table);
  AnnPendingCommits list;
  if (const AnnPendingCommits* old = get_as<AnnPendingCommits>(r, key)) list = *old;
  if (std::find(list.ids.begin(), list.ids.end(), txn) == list.ids.end()) list.ids.push_back(txn);
  put(r, key, std::move(list));
}

void ann_remove_pending(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const std::string key = ann_pending_key(table);
  const AnnPendingCommits* old = get_as<AnnPendingCommits>(r, key);
  if (old == nullptr) return;
  AnnPendingCommits list;
  for (WriteTxnId id : old->ids)
    if (id != txn) list.ids.push_back(id);
  if (list.ids.empty()) {
    r.remove(key);
  } else {
    put(r, key, std::move(list));
  }
}

void ann_mark_failed_commit(StateRegistry& r, WriteTxnId txn, std::string_view table) {
  r.remove_prefix(ann_cache_prefix(table));
  const std::string key = ann_failed_commit_key(table);
  WriteTxnId mark = txn;
  if (const AnnFailedCommit* old = get_as<AnnFailedCommit>(r, key)) mark = std::max(mark, old->id);
  put(r, key, AnnFailedCommit{mark});
  ann_remove_pending(r, table, txn);
}

bool ann_clear_failed_commit_before(StateRegistry& r, std::string_view table, WriteTxnId txn) {
  const std::string key = ann_failed_commit_key(table);
  const AnnFailedCommit* old = get_as<AnnFailedCommit>(r, key);
  if (old == nullptr || !(old->id < txn)) return false;
  r.remove(key);
  return true;
}

void ann_bump_dml_gen(StateRegistry& r, std::string_view table, CommitCounter commit) {
  r.remove_prefix(ann_cache_prefix(table));
  CommitCounter g = commit;
  if (std::optional<CommitCounter> old = ann_dml_gen_get(r, table)) g = std::max(g, *old);
  put(r, ann_dml_gen_key(table), AnnDmlGeneration{g});
}

bool ann_record_append(StateRegistry& r, std::string_view table, CommitCounter commit, std::int64_t min_key) {
  const std::string key = ann_append_history_key(table);
  AnnAppendHistory h;
  if (const AnnAppendHistory* old = get_as<AnnAppendHistory>(r, key)) h = *old;
  auto at = std::find_if(h.entries.begin(), h.entries.end(),
                         [&](const AnnAppendEntry& e) { return !(e.commit < commit); });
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
  put(r, key, h);

  bool all_absorb = true;
  r.for_each_prefix(ann_cache_prefix(table), [&](const std::string&, const RegistryValue& v) {
    const AnnCachedState* s = v.get<AnnCachedState>();
    if (s == nullptr) return;
    const CommitCounter g = s->build_generation;
    const std::int64_t x = s->max_covered_key;
    bool absorbs = !(g < h.folded_commit) || (h.base_min_key && x >= 0 && *h.base_min_key > x);
    for (const AnnAppendEntry& e : h.entries)
      if (g < e.commit && !(x >= 0 && e.min_key > x)) absorbs = false;
    if (!absorbs) all_absorb = false;
  });
  return all_absorb;
}

}  // namespace viduvurar::catalog
