// The sealed candidate search: windows of the sealed cache, filtered
// (superseded atoms, atoms whose key is gone, expiry, payload), materialised
// from the cache's opened metadata or, above the index, from opened rows;
// the window doubles until the pool is filled or the index is exhausted. The
// key slots are read from the key store on every pass, at the references the
// cache keeps (rows are read for them only above the index).
//
// Between ranking and materialisation the slot's lock is free, so the slot
// must still hold the entry ranked on ("atom table '{}' changed between
// sealed ranking and materialization; retry"); a commit to the atom table
// during the pass drops that entry ("atom table '{}' changed during sealed
// recall; retry"). Both ask the caller to repeat the recall.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "memory/fetch_pages.hpp"
#include "memory/fusion.hpp"
#include "memory/keywords.hpp"
#include "memory/read_limits.hpp"
#include "memory/recall_stages.hpp"
#include "memory/sealed_recall.hpp"

namespace viduvurar::memory {

namespace {

struct WindowPass {
  RecallCandidates candidates;
  bool exhausted = false;
};

// "$from, $from+1, ..." for n parameters, written into one buffer (a window
// binds thousands of them).
std::string placeholders(std::size_t from, std::size_t n) {
  std::string out;
  out.reserve(n * 8);
  char digits[24];
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '$';
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, from + i);
    out.append(digits, end);
  }
  return out;
}

// The window's atoms that a live atom of the region supersedes. The
// supersedes edges are listed by one statement of a fixed text (its plan and
// result kept by the connection's caches between recalls); only the edges
// that end in the window are then joined with their atoms' rows, by ids
// inlined into the text, usually none.
Result<std::unordered_set<std::int64_t>, MemError> superseded_ids(storage::Database& db, Connection& c,
                                                                 const AttachedRegion& region,
                                                                 std::span<const RankedId> window) {
  const QueryResult edges = VIDU_TRY(query(c, "SELECT dst_id FROM memory_edges WHERE kind = 'supersedes'"));
  if (edges.rows.empty()) return std::unordered_set<std::int64_t>{};
  std::vector<std::int64_t> in_window;
  in_window.reserve(window.size());
  for (const RankedId& r : window) in_window.push_back(r.id);
  std::sort(in_window.begin(), in_window.end());
  std::vector<std::int64_t> targets;
  for (const auto& row : edges.rows) {
    const std::int64_t dst = VIDU_TRY(expect_integer(row.at(0)));
    if (std::binary_search(in_window.begin(), in_window.end(), dst)) targets.push_back(dst);
  }
  if (targets.empty()) return std::unordered_set<std::int64_t>{};
  targets = sorted_unique_ids(targets);
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now_micros())};
  const std::string table = region.table();
  QueryResult rows = VIDU_TRY(query_with_clock(
      c,
      fmt::format("SELECT e.src_id, e.dst_id, src.key_slot, src.key_gen, dst.key_slot, dst.key_gen FROM "
                  "memory_edges e JOIN {} src ON src.id = e.src_id JOIN {} dst ON dst.id = e.dst_id WHERE e.kind = "
                  "'supersedes' AND e.dst_id IN ({}) AND src.region_id = $1 AND dst.region_id = $1 AND "
                  "(src.expires_at IS NULL OR src.expires_at > $2) AND (dst.expires_at IS NULL OR dst.expires_at > "
                  "$2)",
                  table, table, format_id_list(targets)),
      params));
  // Distinct key references in order of first appearance.
  std::vector<AtomKeyRef> refs;
  std::map<std::pair<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>>, std::size_t> seen;
  std::vector<std::pair<std::size_t, std::size_t>> row_refs;
  std::vector<std::int64_t> hidden;
  const auto ref_index = [&](const AtomKeyRef& r) {
    auto [it, inserted] = seen.try_emplace({r.atom_id, {r.slot, r.generation}}, refs.size());
    if (inserted) refs.push_back(r);
    return it->second;
  };
  for (const auto& row : rows.rows) {
    const std::int64_t src = VIDU_TRY(expect_integer(row.at(0)));
    const std::int64_t dst = VIDU_TRY(expect_integer(row.at(1)));
    const AtomKeyRef s = VIDU_TRY(decode_atom_key_ref(src, row.at(2), row.at(3)));
    const AtomKeyRef d = VIDU_TRY(decode_atom_key_ref(dst, row.at(4), row.at(5)));
    const std::size_t si = ref_index(s);
    const std::size_t di = ref_index(d);
    row_refs.emplace_back(si, di);
    hidden.push_back(dst);
  }
  const std::vector<bool> live = VIDU_TRY(read_atom_key_slots(db, refs));
  std::unordered_set<std::int64_t> out;
  for (std::size_t i = 0; i < row_refs.size(); ++i) {
    if (live[row_refs[i].first] && live[row_refs[i].second]) out.insert(hidden[i]);
  }
  return out;
}

// The slot must still hold the entry the window was ranked on (the caller
// holds the slot's lock).
Result<void, MemError> check_ranked_entry(const RankedWindow& ranked, const SealedIndexEntry* entry,
                                          const AttachedRegion& region) {
  const bool same = ranked.ranked_against ? (entry && entry->stamp == *ranked.ranked_against) : !entry;
  if (!same) {
    return Err{
        MemError::msg("atom table '{}' changed between sealed ranking and materialization; retry", region.table())};
  }
  return {};
}

// The entry's opened metadata of an atom; null when there is no entry or the
// atom is above its index.
const AtomMetadata* metadata_of(const SealedIndexEntry* entry, std::int64_t id) {
  if (!entry) return nullptr;
  const auto it = entry->metadata.find(id);
  return it == entry->metadata.end() ? nullptr : &it->second;
}

RecallCandidate candidate_of(std::int64_t id, const AtomMetadata& m, std::optional<float> distance) {
  RecallCandidate c;
  c.id = id;
  c.kind = m.kind;
  c.text = m.text;
  c.payload = m.payload;
  c.importance = m.importance;
  c.confidence = m.confidence;
  c.created_at = m.created_at;
  c.expires_at = m.expires_at;
  c.distance = distance;
  c.immutable = m.immutable;
  return c;
}

Result<WindowPass, MemError> sealed_window_candidates(MemoryEngine& engine, const AttachedRegion& region,
                                                      const RecallQuery& query, std::span<const float> vector,
                                                      Connection& c, OperationGuard& guard, std::uint64_t window,
                                                      const CancelTokenRef& token) {
  storage::Database& db = *engine.database();
  RankedWindow ranked = VIDU_TRY(rank_sealed_window(engine, region, c, guard, vector, query, window, token));
  WindowPass pass;
  pass.exhausted = ranked.entries.size() < window;
  std::vector<RankedId> entries = std::move(ranked.entries);
  if (!query.include_superseded && !entries.empty()) {
    const std::unordered_set<std::int64_t> hidden = VIDU_TRY(superseded_ids(db, c, region, entries));
    std::erase_if(entries, [&](const RankedId& r) { return hidden.contains(r.id); });
    VIDU_TRY(check_cancel(token));
  }
  if (entries.empty()) return pass;
  {
    // The key references: an atom the entry holds takes its row's from the
    // entry (a commit that changes a row the entry holds drops the entry, and
    // the end of the pass checks the table is still at the ranked stamp); an
    // atom above the index reads its row.
    std::vector<AtomKeyRef> refs;
    std::vector<std::int64_t> unknown;
    refs.reserve(entries.size());
    {
      std::shared_lock lock(region.sealed_ann_cache->mu);
      const SealedIndexEntry* entry = entry_of(*region.sealed_ann_cache);
      VIDU_TRY(check_ranked_entry(ranked, entry, region));
      for (const RankedId& r : entries) {
        if (const AtomMetadata* m = metadata_of(entry, r.id)) {
          refs.push_back(m->key);
        } else {
          unknown.push_back(r.id);
        }
      }
    }
    if (!unknown.empty()) {
      const sql::Value param = sql::Value::integer(region.region_id);
      QueryResult rows = VIDU_TRY(memory::query(
          c,
          fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", region.table(),
                      format_id_list(unknown)),
          {&param, 1}));
      for (const std::vector<sql::Value>& row : rows.rows) {
        const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
        refs.push_back(VIDU_TRY(decode_atom_key_ref(id, row.at(1), row.at(2))));
      }
    }
    const std::vector<KeyEntry> keys = VIDU_TRY(read_key_slots(db, refs));
    // The usable ids sorted in one buffer: a window holds thousands of them.
    std::vector<std::int64_t> usable;
    usable.reserve(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (keys[i].usable) usable.push_back(static_cast<std::int64_t>(refs[i].atom_id));
    }
    std::sort(usable.begin(), usable.end());
    std::erase_if(entries, [&](const RankedId& r) { return !std::binary_search(usable.begin(), usable.end(), r.id); });
    if (entries.empty()) return pass;
  }
  const std::int64_t now = now_micros();
  std::vector<RankedId> aside;
  pass.candidates.reserve(entries.size());
  {
    std::shared_lock lock(region.sealed_ann_cache->mu);
    const SealedIndexEntry* entry = entry_of(*region.sealed_ann_cache);
    VIDU_TRY(check_ranked_entry(ranked, entry, region));
    for (const RankedId& r : entries) {
      VIDU_TRY(check_cancel(token));
      const AtomMetadata* m = metadata_of(entry, r.id);
      if (!m) {
        aside.push_back(r);
        continue;
      }
      if (m->expires_at && !(*m->expires_at > now)) continue;
      if (query.payload_filter && !json_contains(m->payload, *query.payload_filter)) continue;
      VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, m->read_charge));
      pass.candidates.push_back(candidate_of(r.id, *m, r.distance));
    }
  }
  if (!aside.empty()) {
    std::unordered_map<std::int64_t, std::optional<float>> distances;
    std::vector<sql::Value> params;
    params.reserve(aside.size() + 1);
    for (const RankedId& r : aside) {
      distances.emplace(r.id, r.distance);
      params.push_back(sql::Value::integer(r.id));
    }
    params.push_back(sql::Value::timestamp(now));
    QueryResult rows = VIDU_TRY(memory::query(
        c,
        fmt::format("SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen "
                    "FROM {} WHERE id IN ({}) AND (expires_at IS NULL OR expires_at > ${})",
                    region.table(), placeholders(1, aside.size()), aside.size() + 1),
        params));
    const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 8, 9));
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      if (!keys[i].usable) continue;
      const std::vector<sql::Value>& row = rows.rows[i];
      VIDU_TRY(check_cancel(token));
      RecallCandidate cand;
      cand.id = VIDU_TRY(expect_integer(row.at(0)));
      cand.kind = VIDU_TRY(expect_text(row.at(1)));
      cand.importance = VIDU_TRY(expect_f32(row.at(3)));
      cand.confidence = VIDU_TRY(expect_f32(row.at(4)));
      cand.created_at = VIDU_TRY(expect_timestamp(row.at(5)));
      cand.expires_at = VIDU_TRY(expect_nullable_timestamp(row.at(7)));
      cand.immutable = VIDU_TRY(expect_flag(row.at(6)));
      const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(2)));
      auto d = distances.find(cand.id);
      if (d != distances.end()) cand.distance = d->second;
      OpenedAtom opened = VIDU_TRY(open_sealed_atom(*region.content_key->atom_wrap_key, keys[i].wrapped,
                                                    static_cast<std::uint64_t>(cand.id), blob));
      if (query.payload_filter && !json_contains(opened.payload, *query.payload_filter)) continue;
      cand.text = std::move(opened.text);
      cand.payload = std::move(opened.payload);
      VIDU_TRY(charge_atom(BudgetStack::RowDecoding, cand.kind.size(), cand.text.size(), cand.payload));
      pass.candidates.push_back(std::move(cand));
    }
  }
  if (ranked.ranked_against) {
    const AtomTableStamp now_stamp = VIDU_TRY(sealed_table_stamp(db, region, token));
    if (!(now_stamp == *ranked.ranked_against)) {
      std::unique_ptr<SealedAnnEntry> dropped;
      {
        std::unique_lock lock(region.sealed_ann_cache->mu);
        const SealedIndexEntry* entry = entry_of(*region.sealed_ann_cache);
        if (entry && entry->stamp == *ranked.ranked_against) dropped = std::move(region.sealed_ann_cache->entry);
      }
      return Err{MemError::msg("atom table '{}' changed during sealed recall; retry", region.table())};
    }
  }
  VIDU_TRY(check_cancel(token));
  return pass;
}

int window_candidate_order(const RecallCandidate& a, const RecallCandidate& b) noexcept {
  if (a.distance && b.distance) {
    if (*a.distance < *b.distance) return -1;
    if (*b.distance < *a.distance) return 1;
  } else if (a.distance) {
    return -1;
  } else if (b.distance) {
    return 1;
  }
  return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
}

}  // namespace

Result<RecallCandidates, MemError> ann_candidates(MemoryEngine& engine, const AttachedRegion& handle,
                                                  const RecallQuery& query, std::span<const float> vector,
                                                  Connection& c, OperationGuard& guard, std::uint64_t pool,
                                                  const CancelTokenRef& token) {
  std::uint64_t window = sealed_window_size(query.k, pool);
  WindowPass pass;
  for (;;) {
    pass = VIDU_TRY(sealed_window_candidates(engine, handle, query, vector, c, guard, window, token));
    if (pass.exhausted || pass.candidates.size() >= pool) break;
    pass.candidates.clear();
    window = doubled_window(window);
  }
  // Ordered on positions, each candidate then moved once into its place;
  // those past the pool are released with the pass.
  std::vector<std::size_t> order(pass.candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_sort_three_way(order, [&](std::size_t a, std::size_t b) {
    return window_candidate_order(pass.candidates[a], pass.candidates[b]);
  });
  if (order.size() > pool) order.resize(static_cast<std::size_t>(pool));
  RecallCandidates candidates;
  candidates.reserve(order.size());
  for (const std::size_t i : order) candidates.push_back(std::move(pass.candidates[i]));
  pass.candidates.clear();
  const QueryTerms terms = query_terms(query.text);
  VIDU_TRY(bm25_scores(candidates, terms, token));
  VIDU_TRY(check_cancel(token));
  return candidates;
}

}  // namespace viduvurar::memory
