// The engine's non-semantic reads: fetch, fetch_last, fetch_by_ids,
// fetch_one and fetch_by_kind.
#include "memory/engine.hpp"
#include "memory/fetch_pages.hpp"
#include "memory/read_frame.hpp"

namespace viduvurar::memory {

namespace {

// Dereferences the content key, so it may be called only for an encrypted region; the callers
// below reach it only after testing encrypted().
const SecretKey32& wrap_key(const AttachedRegion& handle) { return *handle.content_key->atom_wrap_key; }

}  // namespace

// Runs the whole read, not just the building of a query, and returns the hits uncharged. fetch
// adds the charge, so a caller that comes here directly has to account for the hits itself.
Result<std::vector<AtomHit>, MemError> MemoryEngine::build_fetch_query(std::string_view region,
                                                                       const FetchQuery& query) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  // Tested after the region lookup, so a failing lookup is still reported for a zero limit. The
  // sealed page loop depends on this return: it compares against the limit only after adding a
  // hit, so with a payload filter and limit 0 it could return one atom.
  if (query.limit == 0) return std::vector<AtomHit>{};
  std::vector<AtomHit> hits = VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) {
    return handle.encrypted() ? fetch_sealed_page(*database_, c, handle.table(), handle.region_id, wrap_key(handle),
                                                  query, token, SealedPageMode::Engine)
                              : fetch_plaintext_page(c, handle.table(), handle.region_id, query, token);
  }));
  // Catches a cancellation that came in after the read's own last check, so that a cancelled call
  // returns the error and not its hits.
  VIDU_TRY(check_cancel(token));
  return hits;
}

Result<std::vector<AtomHit>, MemError> MemoryEngine::fetch(std::string_view region, const FetchQuery& query) {
  std::vector<AtomHit> hits = VIDU_TRY(build_fetch_query(region, query));
  VIDU_TRY(charge_fetched_atoms(std::span<AtomHit>(hits)));
  return hits;
}

// Asks for a newest page of one atom. In a sealed region an atom whose key is unusable is passed
// over: with ids 9, 8 and 7 of the kind and no usable key for 9, the result is atom 8.
Result<std::optional<AtomHit>, MemError> MemoryEngine::fetch_last(std::string_view region, std::string_view kind) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  FetchQuery query;
  query.kind = std::string(kind);
  query.limit = 1;
  query.newest = true;
  std::vector<AtomHit> hits = VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) {
    // Newest first, page by page, until the first row whose key is usable.
    return handle.encrypted() ? fetch_sealed_page(*database_, c, handle.table(), handle.region_id, wrap_key(handle),
                                                  query, token, SealedPageMode::Engine)
                              : fetch_plaintext_page(c, handle.table(), handle.region_id, query, token);
  }));
  VIDU_TRY(check_cancel(token));
  if (hits.empty()) return std::optional<AtomHit>{};
  VIDU_TRY(charge_fetched_atoms(std::span<AtomHit>(hits)));
  return std::optional<AtomHit>(std::move(hits.front()));
}

// Returns one entry per requested id, in request order, empty where no live readable atom was
// found: ids 7, 3, 9 with 3 missing give hit, empty, hit.
Result<std::vector<std::optional<AtomHit>>, MemError> MemoryEngine::fetch_by_ids(std::string_view region,
                                                                                std::span<const std::int64_t> ids) {
  // Repeats matter because order_by_request moves each hit out of the map, so a second mention of
  // an id would come back empty. This check and the empty-list return both come before the region
  // lookup, so an empty request succeeds whatever the region name.
  VIDU_TRY(check_unique_ids(ids));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::map<std::int64_t, AtomHit> found = VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) {
    return handle.encrypted()
               ? fetch_sealed_by_ids(*database_, c, handle.table(), handle.region_id, wrap_key(handle), ids, token)
               : fetch_plaintext_by_ids(c, handle.table(), handle.region_id, ids, token);
  }));
  VIDU_TRY(check_cancel(token));
  std::vector<std::optional<AtomHit>> hits = order_by_request(found, ids);
  VIDU_TRY(charge_fetched_atoms(std::span<std::optional<AtomHit>>(hits)));
  return hits;
}

Result<std::optional<AtomHit>, MemError> MemoryEngine::fetch_one(std::string_view region, std::int64_t atom_id) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  const auto read = [&](Connection& c) -> Result<std::optional<AtomHit>, MemError> {
    // Bound by position: the atom id is first and the region second here, whereas the page
    // statements have the region as $1.
    const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                                 sql::Value::timestamp(now_micros())};
    const std::string statement =
        live_atom_by_id_statement(handle.encrypted() ? kSealedAtomColumns : kPlainAtomColumns, handle.table());
    QueryResult rows = VIDU_TRY(query_with_clock(c, statement, params));
    if (rows.rows.empty()) return std::optional<AtomHit>{};
    const std::vector<sql::Value>& row = rows.rows.front();
    if (!handle.encrypted()) return std::optional<AtomHit>(VIDU_TRY(decode_plain_atom_row(row)));
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    const KeyEntry key = VIDU_TRY(load_atom_key(*database_, id, row.at(8), row.at(9)));
    // An unusable key gives the same empty result as a missing row, so the caller cannot tell the
    // two apart.
    if (!key.usable) return std::optional<AtomHit>{};
    return decode_sealed_atom_row(row, key, wrap_key(handle), nullptr);
  };
  std::optional<AtomHit> hit = VIDU_TRY(read_in_frame(*this, name, handle, read));
  VIDU_TRY(check_cancel(token));
  if (!hit) return hit;
  // Charges the hit in place, through a span of one over the optional's value; the return above
  // guarantees that there is a value.
  VIDU_TRY(charge_fetched_atoms(std::span<AtomHit>(&*hit, 1)));
  return hit;
}

// Goes through MemoryEngine::fetch, so its hits are charged and cancellation is checked as for any
// other fetch. Fields of the query not set here keep their defaults.
Result<std::vector<AtomHit>, MemError> fetch_by_kind(MemoryEngine& engine, std::string_view region,
                                                     std::string_view kind,
                                                     const std::optional<sql::JsonValue>& payload_filter,
                                                     std::uint64_t limit) {
  FetchQuery query;
  query.kind = std::string(kind);
  query.payload_filter = payload_filter;
  query.limit = limit;
  return engine.fetch(region, query);
}

}  // namespace viduvurar::memory
