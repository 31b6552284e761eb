// StatementCache: a connection's least-recently-used map from the exact SQL
// text (bytes as given) to its parsed statement, its parameter count, the
// catalog generation it was validated under, its compiled plan slot and its
// template mark (2 undecided, 1 allowed, 0 refused).
//
// Invariants: at most `kCapacity` entries; inserting past it evicts the
// least recently used; every lookup that finds an entry makes it the most
// recently used. Statements are shared, so an entry may be evicted or
// replaced while an execution still uses its statement. Catalog statements
// (CREATE/DROP TABLE, CREATE/DROP INDEX, CREATE/DROP VIEW, ALTER TABLE) are
// never kept. Owned by one connection; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/compiled_plan.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::connection {

struct CachedStatement {
  std::shared_ptr<const sql::Statement> statement;
  std::uint64_t generation = 0;
  std::uint64_t param_count = 0;
  std::uint8_t template_mark = 2;
  // The compiled plan and the catalog generation it was built under;
  // `plan_compiled` says a compilation ran for that generation (its plan may
  // be null: the statement has none, and is not compiled again until the
  // generation changes).
  std::shared_ptr<const exec::CompiledPlan> plan;
  std::uint64_t plan_generation = 0;
  bool plan_compiled = false;
  // The catalog generation under which the statement's names last passed
  // their check (bind/name_check.hpp), when `names_checked`.
  std::uint64_t names_generation = 0;
  bool names_checked = false;
};

// The names check of the cached statement a top-level execution runs: the
// executor checks the statement after its catalog is current, skipping the
// check when `passed` for that catalog's generation, and the execution
// keeps a check made now in the cache entry. Any other statement (a script's,
// one not kept in the cache) is checked each time it runs.
struct NamesCheckSlot {
  const sql::Statement* statement = nullptr;
  std::uint64_t generation = 0;
  bool passed = false;
};

// The cached statement a top-level execution runs, with its plan, carried by
// the run's StatementExecution: the executor runs the plan (compiling it
// first when there is none for the current generation), and the execution
// attaches a fresh plan to the cache entry afterwards.
struct ActivePlan {
  const sql::Statement* statement = nullptr;
  std::shared_ptr<const exec::CompiledPlan> plan;
  std::uint64_t generation = 0;
  bool compiled_now = false;
  bool compiled = false;  // `plan` (possibly null) is the compilation for `generation`
};

// A text with its hash, computed once by whoever looks the text up several
// times in one execution (the lookup, the insertion after a parse, the entry
// updated afterwards).
struct CacheKey {
  std::string_view text;
  std::size_t hash = 0;
  explicit CacheKey(std::string_view sql) : text(sql), hash(std::hash<std::string_view>{}(sql)) {}
};

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  StatementCache() { index_.reserve(128); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The entry of the text, made most recently used; null when absent.
  CachedStatement* find(const CacheKey& key);
  CachedStatement* find(std::string_view sql) { return find(CacheKey(sql)); }
  // Inserts or replaces the entry of the text as the most recently used.
  void insert(const CacheKey& key, CachedStatement entry);
  void insert(std::string_view sql, CachedStatement entry) { insert(CacheKey(sql), std::move(entry)); }
  std::size_t size() const noexcept { return order_.size(); }
  // The texts, most recently used first.
  std::vector<std::string> texts() const;

 private:
  using Order = std::list<std::pair<std::string, CachedStatement>>;
  // The index's key: a view of the entry's own text and that text's hash.
  struct Indexed {
    std::string_view text;
    std::size_t hash;
    bool operator==(const Indexed& o) const noexcept { return text == o.text; }
  };
  struct IndexedHash {
    std::size_t operator()(const Indexed& k) const noexcept { return k.hash; }
  };
  Order order_;  // front: most recently used
  std::unordered_map<Indexed, Order::iterator, IndexedHash> index_;
};

// Whether statements of this kind are kept in the cache.
bool statement_kind_is_cached(const sql::Statement& s);

// The statement of the text and its parameter count: a current entry as it
// is, else parsed (a kept kind enters the cache under the current
// generation). A parse error leaves the cache unchanged.
struct ParsedStatement {
  std::shared_ptr<const sql::Statement> statement;
  std::uint64_t param_count = 0;
};
Result<ParsedStatement, sql::SqlError> statement_cache_get(StatementCache& cache, const catalog::Catalog& catalog,
                                                           std::string_view sql);
// The same for a text the caller has just looked up and not found: parsed,
// and kept under `key` (a kept kind).
Result<ParsedStatement, sql::SqlError> statement_cache_parse(StatementCache& cache, const catalog::Catalog& catalog,
                                                             const CacheKey& key);

}  // namespace viduvurar::connection
