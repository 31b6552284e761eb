// MMR selection over a recall's hits: pin (encrypted regions), reload every
// hit's stored embedding in batches of at most 4096 ids, then pick with the
// kernel of mmr.hpp.
//
// Batches: each statement runs under a read budget of its own pushed on the
// SQL scope stack, cut from the thread's row-decoding budget (sealed: 8 MiB
// per value and 32 MiB in all; plaintext: 16 MiB for both; never more than
// the enclosing budget allows). What a batch consumed is then taken from the
// enclosing budget; more than it had left fails the batch. Rows:
//   sealed     SELECT id, sealed, key_slot, key_gen FROM {t} WHERE region_id = $1
//              AND id IN ({ids}) AND (expires_at IS NULL OR expires_at > $2)
//   plaintext  SELECT id, embedding FROM {t} WHERE region_id = $1
//              AND id IN ({ids}) AND (expires_at IS NULL OR expires_at > $2)
// A hit whose row is gone, expired or keyless simply drops out. Every loaded
// embedding is zeroed before it is freed.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "memory/mmr.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/recall_stages.hpp"
#include "memory/sealed_read.hpp"
#include "memory/writes.hpp"
#include "sql/connection/bounded_query.hpp"

namespace viduvurar::memory {

namespace {

using WipedFloats = std::vector<float, ZeroingAllocator<float>>;
using VectorMap = std::unordered_map<std::uint64_t, WipedFloats>;

constexpr std::size_t kMmrBatch = 4096;

// The batch budget from the enclosing row-decoding budget.
storage::ReadBudgetRef batch_budget(const storage::ReadBudgetRef& enclosing, bool sealed) {
  if (sealed) {
    constexpr std::uint64_t kItem = 8388608;
    constexpr std::uint64_t kTotal = 33554432;
    if (!enclosing) return std::make_shared<storage::ReadBudget>(kTotal, kItem);
    const std::uint64_t remaining = enclosing->remaining();
    return std::make_shared<storage::ReadBudget>(std::min(remaining, kTotal),
                                                 std::min({enclosing->max_value(), remaining, kItem}));
  }
  constexpr std::uint64_t kTotal = 16777216;
  if (!enclosing) return std::make_shared<storage::ReadBudget>(kTotal, kTotal);
  const std::uint64_t total = std::min(enclosing->remaining(), kTotal);
  return std::make_shared<storage::ReadBudget>(total, std::min(total, enclosing->max_value()));
}

// Deducts `size` bytes from the budget's allowance, stopping at 0; the
// allowance before. Charged in pieces no larger than the per-value limit, so
// the limit (which bounds single values, not a settled batch) plays no part.
std::uint64_t deduct_from_budget(storage::ReadBudget& budget, std::uint64_t size) {
  const std::uint64_t before = budget.remaining();
  std::uint64_t left = size;
  while (left > 0) {
    const std::uint64_t remaining = budget.remaining();
    if (remaining == 0 || budget.max_value() == 0) break;
    const std::uint64_t piece = std::min({left, remaining, budget.max_value()});
    if (budget.try_charge(piece).ok()) left -= piece;
  }
  return before;
}

// One batch statement under its own budget, settled with the enclosing one.
Result<QueryResult, MemError> batch_query(Connection& c, const std::string& sql, std::span<const sql::Value> params,
                                          bool sealed) {
  const storage::ReadBudgetRef enclosing = current_read_budget(BudgetStack::RowDecoding);
  const storage::ReadBudgetRef budget = batch_budget(enclosing, sealed);
  const std::uint64_t initial = budget->remaining();
  connection::push_read_budget_scope(budget);
  auto rows = connection::query_bounded(c, sql, params);
  connection::pop_read_budget_scope();
  const std::uint64_t left = budget->remaining();
  const std::uint64_t consumed = initial > left ? initial - left : 0;
  if (enclosing) {
    const std::uint64_t before = deduct_from_budget(*enclosing, consumed);
    if (before < consumed) return Err{MemError::read_limit_exceeded(consumed, enclosing->max_value(), before)};
  }
  if (!rows.ok()) return Err{MemError(std::move(rows).error())};
  return std::move(rows).value();
}

void store_vector(VectorMap& map, std::uint64_t id, WipedFloats vector) {
  auto [it, inserted] = map.try_emplace(id);
  it->second = std::move(vector);  // a copy already there is freed zeroed
}

Result<void, MemError> load_sealed_batch(storage::Database& db, Connection& c, std::string_view name,
                                         const AttachedRegion& handle, const std::string& sql,
                                         std::span<const sql::Value> params, VectorMap& map,
                                         const CancelTokenRef& token) {
  QueryResult rows = VIDU_TRY(batch_query(c, sql, params, true));
  const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 2, 3));
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::vector<sql::Value>& row = rows.rows[i];
    VIDU_TRY(check_cancel(token));
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    if (!keys[i].usable) continue;
    const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(1)));
    VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, blob.size()));
    const SecretByteVector plaintext = VIDU_TRY(open_sealed_plaintext(
        *handle.content_key->atom_wrap_key, keys[i].wrapped, static_cast<std::uint64_t>(id), blob));
    const SealedAtomView view = VIDU_TRY(decode_sealed_atom(plaintext));
    if (view.dim != handle.dim) {
      return Err{MemError::msg("stored embedding for atom {} has dim {} != region dim {}", id, view.dim, handle.dim)};
    }
    VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, view.vector.size()));
    std::vector<float> copied = sealed_vector(view);
    WipedFloats vector(copied.begin(), copied.end());
    secure_zero(copied.data(), copied.capacity() * sizeof(float));
    VIDU_TRY(check_embedding(name, handle.dim, vector, "stored"));
    store_vector(map, static_cast<std::uint64_t>(id), std::move(vector));
    VIDU_TRY(check_cancel(token));
  }
  return {};
}

Result<void, MemError> load_plain_batch(Connection& c, std::string_view name, const AttachedRegion& handle,
                                        const std::string& sql, std::span<const sql::Value> params, VectorMap& map,
                                        const CancelTokenRef& token) {
  QueryResult rows = VIDU_TRY(batch_query(c, sql, params, false));
  for (const std::vector<sql::Value>& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    const sql::Value& stored = row.at(1);
    if (!stored.is(sql::ValueTag::Vector)) {
      return Err{MemError::msg("stored embedding for atom {} is not a vector: {}", id, sql::debug_string(stored))};
    }
    const std::span<const float> components = stored.as_vector();
    VIDU_TRY(check_embedding(name, handle.dim, components, "stored"));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(components.size()), std::uint64_t{4}, &bytes)) {
      return Err{MemError::message("stored embedding size overflow")};
    }
    VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, bytes));
    store_vector(map, static_cast<std::uint64_t>(id), WipedFloats(components.begin(), components.end()));
    VIDU_TRY(check_cancel(token));
  }
  return {};
}

// Every batch of `ids` (hit order, repeats kept) into the map.
Result<void, MemError> load_batches(MemoryEngine& engine, Connection& c, std::string_view name,
                                    const AttachedRegion& handle, std::span<const std::int64_t> ids, VectorMap& map,
                                    const CancelTokenRef& token) {
  const std::string template_sql =
      handle.encrypted()
          ? "SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL "
            "OR expires_at > $2)"
          : "SELECT id, embedding FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > "
            "$2)";
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::timestamp(now_micros())};
  for (std::size_t at = 0; at < ids.size(); at += kMmrBatch) {
    VIDU_TRY(check_cancel(token));
    const std::span<const std::int64_t> batch = ids.subspan(at, std::min(kMmrBatch, ids.size() - at));
    const std::string sql = fmt::format(fmt::runtime(template_sql), handle.table(), format_id_list(batch));
    if (handle.encrypted()) {
      VIDU_TRY(load_sealed_batch(*engine.database(), c, name, handle, sql, params, map, token));
    } else {
      VIDU_TRY(load_plain_batch(c, name, handle, sql, params, map, token));
    }
  }
  VIDU_TRY(check_cancel(token));
  return {};
}

}  // namespace

Result<std::vector<AtomHit>, MemError> mmr_select(MemoryEngine& engine, std::string_view name,
                                                  const AttachedRegion& handle, std::vector<AtomHit> hits,
                                                  float lambda, std::span<const float> query, std::uint64_t k,
                                                  const CancelTokenRef& token) {
  if (k == 0 || hits.empty()) return std::vector<AtomHit>{};
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const AtomHit& hit : hits) ids.push_back(hit.id);

  std::optional<storage::AtomUseGuard> pinned;
  if (handle.encrypted()) {
    std::vector<std::int64_t> unique = sorted_unique_ids(ids);
    for (std::int64_t id : unique) {
      if (id < 0) return Err{MemError::msg("atom id {} cannot name an atom key", id)};
    }
    OperationGuard guard(engine.database());
    ConnectionPtr c = VIDU_TRY(open_connection(engine.database()));
    VIDU_TRY(engine.validate_region(*c, handle, name, false));
    for (std::size_t at = 0; at < unique.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, unique.size() - at);
      VIDU_TRY(require_live_atoms(*engine.database(), *c, handle, name, std::span(unique).subspan(at, n)));
    }
    pinned.emplace(engine.database()->acquire_atom_uses(std::vector<std::uint64_t>(unique.begin(), unique.end())));
    guard.release();
  }
  VIDU_TRY(check_cancel(token));

  VectorMap map;
  if (handle.encrypted()) {
    VIDU_TRY(with_live_sealed_read(engine, name, handle, [&](Connection& c, OperationGuard&) {
      return load_batches(engine, c, name, handle, ids, map, token);
    }));
  } else {
    VIDU_TRY(read_in_frame(engine, name, handle,
                           [&](Connection& c) { return load_batches(engine, c, name, handle, ids, map, token); }));
  }

  // Matching: each hit takes its id's embedding out of the map (so of two
  // hits with one id only the first can be kept).
  std::vector<AtomHit> kept;
  std::vector<WipedFloats> embeddings;
  for (AtomHit& hit : hits) {
    auto it = map.find(static_cast<std::uint64_t>(hit.id));
    if (it == map.end()) continue;
    embeddings.push_back(std::move(it->second));
    map.erase(it);
    kept.push_back(std::move(hit));
  }
  hits.clear();
  std::vector<std::span<const float>> views(embeddings.begin(), embeddings.end());
  const std::vector<std::size_t> picks = VIDU_TRY(mmr_greedy_select(query, views, lambda, k, token));
  std::vector<AtomHit> out;
  out.reserve(picks.size());
  std::vector<std::uint8_t> taken(kept.size(), 0);
  for (std::size_t p : picks) {
    VIDU_ASSERT(!taken[p], "MMR returns each candidate at most once");
    taken[p] = 1;
    out.push_back(std::move(kept[p]));
  }
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace viduvurar::memory
