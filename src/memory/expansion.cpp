// Loading the atoms a recall's graph expansion reached.
//
// Plaintext row: id, kind, CAST(payload AS TEXT), text_content, immutable,
// created_at, score, confidence, expires_at.
// Sealed row: id, kind, sealed, immutable, created_at, confidence,
// expires_at, key_slot, key_gen, score (a row whose key is no longer usable
// is skipped without error).
// Both load "... WHERE region_id = $1 AND id IN ({ids}) AND (expires_at IS
// NULL OR expires_at > $2){kind clause}", apply the payload filter after
// loading and charge every kept atom to the row-decoding budget.
#include <fmt/format.h>

#include "memory/graph.hpp"
#include "memory/plaintext.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/recall_stages.hpp"
#include "memory/sealed_read.hpp"

namespace viduvurar::memory {

namespace {

using HopHits = std::vector<std::pair<std::uint64_t, AtomHit>>;

// The walk and the load statement's rows; none when nothing was reached.
Result<std::optional<std::pair<HopCounts, QueryResult>>, MemError> walk_and_load(
    storage::Database& db, Connection& c, const AttachedRegion& handle, const ExpansionRequest& request,
    std::string_view columns, const CancelTokenRef& token) {
  using Out = std::optional<std::pair<HopCounts, QueryResult>>;
  // No seeds or a depth of zero means there is nothing to walk, and the empty optional tells the
  // caller to produce no hits without running a query.
  if (request.seeds.empty() || request.expand->depth == 0) return Out{};
  // The view carries the database only for an encrypted region; a null pointer marks a plaintext
  // one.
  const RegionView view{handle.table(), handle.region_id, handle.encrypted() ? &db : nullptr};
  HopCounts hops = VIDU_TRY(expand_recall_graph(c, view, request.seeds, *request.expand, token));
  // Returning here also keeps an empty id list out of the statement below, where "IN ()" would not
  // be valid SQL.
  if (hops.empty()) return Out{};
  const ExpansionLoad load =
      VIDU_TRY(expansion_load_params(handle.region_id, request.kinds, hops, now_micros(), token));
  // The text fixes $1 as the region id and $2 as the current time, so load.params must start with
  // those two, followed by the values for the id placeholders and the kind clause.
  QueryResult rows = VIDU_TRY(query(
      c,
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2){}",
                  columns, handle.table(), load.id_placeholders, load.kind_clause),
      load.params));
  // The hop counts travel with the rows because the rows do not hold them; the callers join the
  // two by atom id.
  return Out(std::in_place, std::move(hops), std::move(rows));
}

// An id missing from the map counts as hop 0 instead of raising an error.
std::uint64_t hop_of(const HopCounts& hops, std::int64_t id) {
  auto it = hops.find(id);
  return it == hops.end() ? 0 : it->second;
}

}  // namespace

// The walk, the load and the decoding run inside one read frame on one connection. Each kept atom
// is paired with its hop count, and order_expanded_hits turns the pairs into the final list.
Result<std::vector<AtomHit>, MemError> hydrate_expanded_plain(MemoryEngine& engine, std::string_view name,
                                                              const AttachedRegion& handle,
                                                              const ExpansionRequest& request,
                                                              const CancelTokenRef& token) {
  return read_in_frame(engine, name, handle, [&](Connection& c) -> Result<std::vector<AtomHit>, MemError> {
    // The row.at indexes below follow this column order, so a column added or moved here means
    // renumbering them.
    auto loaded = VIDU_TRY(walk_and_load(*engine.database(), c, handle, request,
                                         "id, kind, CAST(payload AS TEXT), text_content, immutable, created_at, "
                                         "score, confidence, expires_at",
                                         token));
    HopHits pairs;
    if (loaded) {
      const auto& [hops, rows] = *loaded;
      for (const std::vector<sql::Value>& row : rows.rows) {
        VIDU_TRY(check_cancel(token));
        AtomHit hit;
        hit.id = VIDU_TRY(expect_integer(row.at(0)));
        const std::uint64_t hop = hop_of(hops, hit.id);
        hit.importance = VIDU_TRY(expect_f32(row.at(6)));
        hit.confidence = VIDU_TRY(expect_f32(row.at(7)));
        hit.created_at = VIDU_TRY(expect_timestamp(row.at(5)));
        hit.expires_at = VIDU_TRY(expect_nullable_timestamp(row.at(8)));
        hit.immutable = VIDU_TRY(expect_flag(row.at(4)));
        hit.kind = VIDU_TRY(expect_text(row.at(1)));
        hit.payload = VIDU_TRY(decode_stored_payload(row.at(2)));
        // Filtering comes before the text is read and before the budget is charged, so a rejected
        // atom uses none of the budget.
        if (request.payload_filter && !json_contains(hit.payload, *request.payload_filter)) continue;
        std::string text = VIDU_TRY(expect_optional_text(row.at(3)));
        hit.text.assign(text);
        // The text was copied into the hit, so the temporary string is wiped to avoid leaving a
        // second copy of the content in memory.
        wipe(text);
        // Charged while the hit still owns its data, before the move below. A failed charge ends
        // the whole load with an error, not with a shortened list.
        VIDU_TRY(charge_atom(BudgetStack::RowDecoding, hit.kind.size(), hit.text.size(), hit.payload));
        hit.graph_depth = hop;
        pairs.emplace_back(hop, std::move(hit));
      }
    }
    return order_expanded_hits(std::move(pairs), token);
  });
}

// Takes the same path as the plaintext loader, but inside a sealed read and with each atom's text
// and payload coming from its opened blob instead of from columns.
Result<std::vector<AtomHit>, MemError> hydrate_expanded_sealed(MemoryEngine& engine, std::string_view name,
                                                               const AttachedRegion& handle,
                                                               const ExpansionRequest& request,
                                                               const CancelTokenRef& token) {
  return with_live_sealed_read(engine, name, handle,
                               [&](Connection& c, OperationGuard&) -> Result<std::vector<AtomHit>, MemError> {
    storage::Database& db = *engine.database();
    // The column order differs from the plaintext load: score comes last, at index 9, and the
    // indexes 7 and 8 given to load_atom_keys are key_slot and key_gen.
    auto loaded = VIDU_TRY(walk_and_load(
        db, c, handle, request,
        "id, kind, sealed, immutable, created_at, confidence, expires_at, key_slot, key_gen, score", token));
    HopHits pairs;
    if (loaded) {
      const auto& [hops, rows] = *loaded;
      const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 7, 8));
      for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const std::vector<sql::Value>& row = rows.rows[i];
        VIDU_TRY(check_cancel(token));
        AtomHit hit;
        hit.id = VIDU_TRY(expect_integer(row.at(0)));
        // This skip must come before open_sealed_atom, which needs the wrapped key. It drops only
        // this atom, whereas a failure to open one with a usable key fails the whole call.
        if (!keys[i].usable) continue;
        const std::uint64_t hop = hop_of(hops, hit.id);
        hit.importance = VIDU_TRY(expect_f32(row.at(9)));
        hit.confidence = VIDU_TRY(expect_f32(row.at(5)));
        hit.created_at = VIDU_TRY(expect_timestamp(row.at(4)));
        hit.expires_at = VIDU_TRY(expect_nullable_timestamp(row.at(6)));
        hit.immutable = VIDU_TRY(expect_flag(row.at(3)));
        hit.kind = VIDU_TRY(expect_text(row.at(1)));
        const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(2)));
        OpenedAtom opened = VIDU_TRY(open_sealed_atom(*handle.content_key->atom_wrap_key, keys[i].wrapped,
                                                      static_cast<std::uint64_t>(hit.id), blob));
        // The payload can be tested only once the blob is open, so even rejected atoms cost a
        // decryption, though not a budget charge.
        if (request.payload_filter && !json_contains(opened.payload, *request.payload_filter)) continue;
        // Text and payload are moved out instead of copied, so opened must not be read after this
        // point.
        hit.text = std::move(opened.text);
        hit.payload = std::move(opened.payload);
        VIDU_TRY(charge_atom(BudgetStack::RowDecoding, hit.kind.size(), hit.text.size(), hit.payload));
        hit.graph_depth = hop;
        pairs.emplace_back(hop, std::move(hit));
      }
    }
    return order_expanded_hits(std::move(pairs), token);
  });
}

}  // namespace viduvurar::memory
