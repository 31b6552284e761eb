/*
 * Decides whether a finished SELECT result is small enough to keep, and hands out copies of the
 * one kept. A store takes names, parameters and rows off one running budget, and the first charge
 * that does not fit ends it with a refusal; only a result that passes is copied and put in place
 * of the previous entry. A lookup answers from that entry when the whole key matches.
 */
#include "sql/exec/compiled_select/result_cache.hpp"

#include <mutex>

#include "sql/exec/index/index_entries.hpp"

namespace viduvurar::exec {

namespace {

// Tests before subtracting, so the unsigned budget cannot wrap; an exact fit leaves 0.
bool charge(std::uint64_t& budget, std::uint64_t n) {
  if (n > budget) return false;
  budget -= n;
  return true;
}

bool params_identical(std::span<const sql::Value> stored, std::span<const sql::Value> given) {
  if (stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!values_identical(stored[i], given[i])) return false;
  return true;
}

}  // namespace

// A false midway through an array leaves its earlier charges subtracted, so the budget is then
// good only for giving up, as cache_select_result does.
bool charge_value_bytes(const sql::Value& v, std::uint64_t& budget) {
  switch (v.tag()) {
    case sql::ValueTag::Text:
    case sql::ValueTag::Json: {
      const std::size_t n = v.bytes_unchecked().size();
      return n <= 24 || charge(budget, n);
    }
    case sql::ValueTag::Blob:
    case sql::ValueTag::Jsonb:
    case sql::ValueTag::TsVector:
    case sql::ValueTag::TsQuery: return charge(budget, v.bytes_unchecked().size());
    case sql::ValueTag::Vector: return charge(budget, 4 * static_cast<std::uint64_t>(v.as_vector().size()));
    case sql::ValueTag::Array: break;
    default: return true;
  }
  // An array: its elements, nested arrays with a work list.
  std::vector<const sql::Value*> work{&v};
  while (!work.empty()) {
    const sql::Value& x = *work.back();
    work.pop_back();
    switch (x.tag()) {
      case sql::ValueTag::Text:
      case sql::ValueTag::Json: {
        const std::size_t n = x.bytes_unchecked().size();
        if (n > 24 && !charge(budget, n)) return false;
        break;
      }
      case sql::ValueTag::Blob:
      case sql::ValueTag::Jsonb:
      case sql::ValueTag::TsVector:
      case sql::ValueTag::TsQuery:
        if (!charge(budget, x.bytes_unchecked().size())) return false;
        break;
      case sql::ValueTag::Vector:
        if (!charge(budget, 4 * static_cast<std::uint64_t>(x.as_vector().size()))) return false;
        break;
      case sql::ValueTag::Array: {
        const std::span<const sql::Value> elements = x.as_array();
        // Slots are charged before the elements are queued, so an array that is too wide is
        // refused before the list grows. Two texts of 30 and 10 bytes cost 64 + 30 = 94.
        if (!charge(budget, 32 * static_cast<std::uint64_t>(elements.size()))) return false;
        for (const sql::Value& e : elements) work.push_back(&e);
        break;
      }
      default: break;
    }
  }
  return true;
}

std::optional<QueryResult> lookup_select_result(const SelectResultCache& cache, std::uint64_t generation,
                                                std::span<const sql::Value> params, std::string_view zone) {
  std::shared_lock<std::shared_mutex> lock(cache.lock);
  if (!cache.entry || cache.entry->generation != generation || cache.entry->zone != zone ||
      !params_identical(cache.entry->params, params))
    return std::nullopt;
  // The copy is made before the lock is released, so a store cannot replace the entry meanwhile.
  return cache.entry->result;
}

void cache_select_result(SelectResultCache& cache, std::uint64_t generation, std::span<const sql::Value> params,
                         std::string_view zone, const QueryResult& result) {
  // The refusal covers all parameter sets of this generation, though an entry already kept still
  // answers. Relaxed order is enough, as a stale read only repeats the measuring.
  if (cache.refused_generation.load(std::memory_order_relaxed) == generation) return;
  const auto refuse = [&] { cache.refused_generation.store(generation, std::memory_order_relaxed); };
  if (result.rows.size() > kResultCacheRows) return refuse();
  std::uint64_t budget = kResultCacheBytes;
  for (const std::string& name : result.names)
    if (!charge(budget, 24 + static_cast<std::uint64_t>(name.size()))) return refuse();
  for (const sql::Value& p : params)
    if (!charge(budget, 32) || !charge_value_bytes(p, budget)) return refuse();
  for (const Row& row : result.rows) {
    if (!charge(budget, 24 + 32 * static_cast<std::uint64_t>(row.size()))) return refuse();
    for (const sql::Value& v : row)
      if (!charge_value_bytes(v, budget)) return refuse();
  }
  CachedSelectResult entry{std::vector<sql::Value>(params.begin(), params.end()), std::string(zone), result,
                           generation};
  std::unique_lock<std::shared_mutex> lock(cache.lock);
  // A run on an older snapshot may replace a newer entry; that costs a hit, not a wrong answer,
  // since lookups compare the generation.
  cache.entry = std::move(entry);
}

}  // namespace viduvurar::exec
