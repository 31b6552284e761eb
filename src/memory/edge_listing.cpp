// Edge listing: fetch_edges, fetch_edge_page and fetch_edge_keys over one
// listing loop.
//
// The loop pages through
//   SELECT e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)
//          [, s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen]
//   FROM memory_edges e JOIN {t} s ON s.id = e.src_id JOIN {t} d ON d.id = e.dst_id
//   WHERE s.region_id = $1 AND d.region_id = $1 AND <both ends unexpired at $2>
//         [AND <src filter>] [AND <dst filter>] [AND e.kind = $k] [AND <after cursor>]
//   ORDER BY e.src_id, e.dst_id, e.kind LIMIT $page
// in key order. A plaintext page is exactly the limit; an encrypted page is
// at least 64 rows, since rows whose ends have unusable keys are dropped
// after the read (both ends' key slots read in one batch per page).
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "memory/engine.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"

namespace viduvurar::memory {

namespace {

// Builds one parameterised query per page and feeds its rows to a visitor, which decides what to
// keep and when to stop. The public methods differ in the columns they select and the visitor they
// pass; fetch_edge_page adds paging on top of fetch_edges. A request passes through
// in_listing_frame, which supplies the connection and handle, then listing_loop, which adds
// filters, cursor and key checks. Parameters are numbered by position, so each push must be
// followed by its reference before the next push.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Starts with a comma because it is appended to the caller's columns. listing_loop counts on
// exactly six columns, three for the source end and then three for the destination.
constexpr std::string_view kKeyColumns = ", s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen";

struct ListingStatement {
  std::vector<sql::Value> params;
  std::vector<std::string> conditions;
};

// Names the parameter pushed last: once the region id and the time are in, a third push makes this
// return "$3".
std::string param_ref(const ListingStatement& s) { return fmt::format("${}", s.params.size()); }

// Adds the condition of one end's filter; false when the filter matches nothing.
Result<bool, MemError> id_filter_condition(ListingStatement& s, std::string_view column, const IdFilter& filter,
                                           const CancelTokenRef& token) {
  if (const auto* one = std::get_if<std::int64_t>(&filter)) {
    s.params.push_back(sql::Value::integer(*one));
    s.conditions.push_back(fmt::format("{} = {}", column, param_ref(s)));
    return true;
  }
  if (const auto* list = std::get_if<std::vector<std::int64_t>>(&filter)) {
    // An empty list means no id can match, unlike an absent filter, which adds no condition and
    // returns true. The caller ends the listing without a query.
    if (list->empty()) {
      VIDU_TRY(check_cancel(token));
      return false;
    }
    std::string refs;
    for (std::int64_t id : *list) {
      VIDU_TRY(check_cancel(token));
      // Each id gets its own parameter, duplicates included. With two parameters already pushed,
      // the list {7, 9} gives "e.src_id IN ($3, $4)".
      s.params.push_back(sql::Value::integer(id));
      if (!refs.empty()) refs += ", ";
      refs += param_ref(s);
    }
    s.conditions.push_back(fmt::format("{} IN ({})", column, refs));
  }
  return true;
}

// One row of the listing as the loop's visitor sees it; whether the row
// loop stops.
using EdgeRowVisitor = std::function<Result<bool, MemError>(std::span<const sql::Value> row)>;

// The listing loop: pages in key order; each usable row to `visit` until it
// answers stop (its list holds `limit`) or the range ends.
Result<void, MemError> listing_loop(MemoryEngine& engine, Connection& c, const AttachedRegion& handle,
                                    const EdgeQuery& request, std::string_view columns, const CancelTokenRef& token,
                                    const EdgeRowVisitor& visit) {
  // Needed because visitors test the limit after appending: an encrypted page would still read 64
  // rows and deliver one edge.
  if (request.limit == 0) {
    VIDU_TRY(check_cancel(token));
    return {};
  }
  const bool sealed = handle.encrypted();
  // A limit of 10 reads 10 rows from a plaintext region and 64 from an encrypted one; a limit of
  // 200 reads 200 from either.
  const std::uint64_t page = sealed ? std::max<std::uint64_t>(request.limit, 64) : request.limit;
  // The page size is bound as a signed 64-bit integer further down, so a larger value would turn
  // negative in the cast.
  if (request.limit > kMaxSigned || page > kMaxSigned) return Err{MemError::message("edge fetch limit out of range")};
  ListingStatement base;
  base.params.push_back(sql::Value::integer(handle.region_id));
  // Taken once for the whole listing, so the pages agree on which atoms have expired. The
  // conditions below name $1 and $2 literally, so these two pushes must stay first and in this
  // order.
  base.params.push_back(sql::Value::timestamp(now_micros()));
  base.conditions = {"s.region_id = $1", "d.region_id = $1", "(s.expires_at IS NULL OR s.expires_at > $2)",
                     "(d.expires_at IS NULL OR d.expires_at > $2)"};
  if (!VIDU_TRY(id_filter_condition(base, "e.src_id", request.src, token))) return {};
  if (!VIDU_TRY(id_filter_condition(base, "e.dst_id", request.dst, token))) return {};
  if (request.kind) {
    base.params.push_back(sql::Value::text(edge_kind_name(*request.kind)));
    base.conditions.push_back(fmt::format("e.kind = {}", param_ref(base)));
  }
  const std::string table = handle.table();
  struct Cursor {
    std::int64_t src = 0;
    std::int64_t dst = 0;
    std::string kind;
  };
  std::optional<Cursor> cursor;
  if (request.after) {
    // The kind is carried as its stored name because the query orders by that text, not by enum
    // value: "depends_on" sorts before "refines", although DependsOn comes later in the enum.
    cursor = Cursor{request.after->src, request.after->dst, std::string(edge_kind_name(request.after->kind))};
  }
  for (;;) {
    VIDU_TRY(check_cancel(token));
    // Starting each page from a copy of the base keeps the previous page's cursor and limit out of
    // the conditions and the numbering.
    ListingStatement s = base;
    if (cursor) {
      s.params.push_back(sql::Value::integer(cursor->src));
      const std::string a = param_ref(s);
      s.params.push_back(sql::Value::integer(cursor->dst));
      const std::string b = param_ref(s);
      s.params.push_back(sql::Value::text(cursor->kind));
      const std::string k = param_ref(s);
      // Accepts only keys strictly after the cursor. From (5, 8, "causes") it admits (5, 8,
      // "refines"), (5, 9, any kind) and (6, any, any), but not the cursor row again.
      s.conditions.push_back(fmt::format(
          "(e.src_id > {0} OR (e.src_id = {0} AND e.dst_id > {1}) OR (e.src_id = {0} AND e.dst_id = {1} AND e.kind > "
          "{2}))",
          a, b, k));
    }
    s.params.push_back(sql::Value::integer(static_cast<std::int64_t>(page)));
    const std::string limit_ref = param_ref(s);
    std::string where;
    for (const std::string& cond : s.conditions) {
      if (!where.empty()) where += " AND ";
      where += cond;
    }
    // Both ends are joined to the region's one shape table, so an edge with an end that is not
    // there is not listed.
    QueryResult rows = VIDU_TRY(query(c, fmt::format("SELECT {}{} FROM memory_edges e JOIN {} s ON s.id = "
                                                          "e.src_id JOIN {} d ON d.id = e.dst_id WHERE {} ORDER BY "
                                                          "e.src_id, e.dst_id, e.kind LIMIT {}",
                                                          columns, sealed ? kKeyColumns : "", table, table, where,
                                                          limit_ref),
                                           s.params));
    if (rows.rows.empty()) break;
    const std::vector<sql::Value>& last = rows.rows.back();
    // The next cursor comes from the last row read, usable or not. Taken from the last delivered
    // row instead, a page of only unusable rows would be read again forever.
    Cursor next;
    next.src = VIDU_TRY(expect_integer(last.at(0)));
    next.dst = VIDU_TRY(expect_integer(last.at(1)));
    next.kind = VIDU_TRY(expect_text(last.at(2)));
    std::vector<bool> usable;
    if (sealed) {
      // The key columns sit after the caller's: 11 columns leave 5 for fetch_edges, 9 leave 3 for
      // fetch_edge_keys. With 5, the source key starts at index 5 and the destination key at 8.
      const std::size_t base_columns = rows.rows.front().size() - 6;
      std::vector<AtomKeyRef> refs;
      refs.reserve(rows.rows.size() * 2);
      for (const auto& row : rows.rows) {
        for (std::size_t end = 0; end < 2; ++end) {
          const std::size_t at = base_columns + 3 * end;
          const std::int64_t id = VIDU_TRY(expect_integer(row.at(at)));
          refs.push_back(VIDU_TRY(decode_atom_key_ref(id, row.at(at + 1), row.at(at + 2))));
        }
      }
      std::vector<bool> ends = VIDU_TRY(read_atom_key_slots(*engine.database(), refs));
      usable.resize(rows.rows.size());
      // Row i put its source reference at 2i and its destination at 2i + 1, so row 3 reads answers
      // 6 and 7. One unusable end hides the edge.
      for (std::size_t i = 0; i < rows.rows.size(); ++i) usable[i] = ends[2 * i] && ends[2 * i + 1];
    }
    bool stopped = false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      VIDU_TRY(check_cancel(token));
      if (sealed && !usable[i]) continue;
      if (VIDU_TRY(visit(rows.rows[i]))) {
        stopped = true;
        break;
      }
    }
    // Compares the rows read, not those delivered: a short page proves the range has ended,
    // whereas skipped rows only mean that more must be fetched.
    if (stopped || rows.rows.size() < page) break;
    cursor = std::move(next);
  }
  VIDU_TRY(check_cancel(token));
  return {};
}

// Resolves and validates the region, then runs `list` on a fresh connection
// (plaintext: under a region use; encrypted: under the operation lock), and
// tests the token once more after it succeeded.
template <class List>
auto in_listing_frame(MemoryEngine& engine, std::string_view region, List&& list)
    -> std::invoke_result_t<List&, Connection&, const AttachedRegion&, const CancelTokenRef&> {
  const CancelTokenRef token = current_token(*engine.database());
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(engine.attached_region(name));
  auto out = VIDU_TRY(read_in_frame(engine, name, handle, [&](Connection& c) { return list(c, handle, token); }));
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace

Result<std::vector<MemoryEdge>, MemError> MemoryEngine::fetch_edges(std::string_view region,
                                                                    const EdgeQuery& query) {
  return in_listing_frame(*this, region, [&](Connection& c, const AttachedRegion& handle, const CancelTokenRef& token)
                                             -> Result<std::vector<MemoryEdge>, MemError> {
    std::vector<MemoryEdge> edges;
    // The cap keeps a huge caller limit from reserving memory for edges that may not exist; the
    // vector still grows past 1024.
    edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(query.limit, 1024)));
    VIDU_TRY(listing_loop(*this, c, handle, query, "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)",
                          token, [&](std::span<const sql::Value> row) -> Result<bool, MemError> {
                            if (row.size() < 5) return Err{MemError::message("unexpected edge row shape")};
                            MemoryEdge edge;
                            if (!row[4].is_null()) edge.evidence = VIDU_TRY(decode_stored_payload(row[4]));
                            // Charged before the edge is appended, with the decoded evidence if
                            // there is any; a refused charge fails the whole fetch, not just this
                            // row.
                            VIDU_TRY(charge_edge(BudgetStack::RowDecoding, edge.evidence ? &*edge.evidence : nullptr));
                            edge.src = VIDU_TRY(expect_integer(row[0]));
                            edge.dst = VIDU_TRY(expect_integer(row[1]));
                            const std::string kind = VIDU_TRY(expect_text(row[2]));
                            edge.kind = VIDU_TRY(parse_edge_kind(kind));
                            edge.weight = VIDU_TRY(expect_f32(row[3]));
                            edges.push_back(std::move(edge));
                            // An encrypted page can hold more rows than asked for, so this test,
                            // not the page size, is what keeps the result within the limit.
                            return edges.size() >= query.limit;
                          }));
    return edges;
  });
}

Result<EdgePage, MemError> MemoryEngine::fetch_edge_page(std::string_view region, std::optional<std::int64_t> src,
                                                         std::optional<std::int64_t> dst,
                                                         std::optional<EdgeKind> kind,
                                                         std::optional<EdgeCursor> after, std::uint64_t limit) {
  EdgePage page;
  // Returns an empty page with no cursor before the region is even looked up, so an unknown name
  // gives no error here.
  if (limit == 0) return page;
  // limit + 1 below must not wrap to an empty listing.
  if (limit == std::numeric_limits<std::uint64_t>::max()) {
    return Err{MemError::message("edge fetch limit out of range")};
  }
  EdgeQuery query;
  if (src) query.src = *src;
  if (dst) query.dst = *dst;
  query.kind = kind;
  query.after = after;
  // The extra edge only shows whether more follow. For a limit of 10, 11 are requested: if 11
  // arrive, the last is cut and the tenth becomes the cursor; with 10 or fewer, next stays absent.
  query.limit = limit + 1;
  page.edges = VIDU_TRY(fetch_edges(region, query));
  if (page.edges.size() > limit) {
    page.edges.resize(static_cast<std::size_t>(limit));
    const MemoryEdge& last = page.edges.back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  // Runs after the cut, so the extra edge is not counted against the result budget, though
  // fetch_edges has already charged it to row decoding.
  for (const MemoryEdge& edge : page.edges) {
    VIDU_TRY(charge_edge(BudgetStack::Result, edge.evidence ? &*edge.evidence : nullptr));
  }
  return page;
}

// Lists only derived_from edges whose source is in ids, in key order and up to kEdgeKeyLimit
// pairs. Empty ids give an empty list, and a repeated id does not repeat its pairs.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>, MemError> MemoryEngine::fetch_edge_keys(
    std::string_view region, std::span<const std::int64_t> ids) {
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EdgeQuery query;
  query.src = std::vector<std::int64_t>(ids.begin(), ids.end());
  query.kind = EdgeKind::DerivedFrom;
  query.limit = kEdgeKeyLimit;
  return in_listing_frame(*this, region, [&](Connection& c, const AttachedRegion& handle,
                                             const CancelTokenRef& token) -> Result<Pairs, MemError> {
    Pairs pairs;
    // Leaves out weight and evidence, so no payload is decoded and no edge is charged; the three
    // columns are still needed because the loop builds its cursor from them.
    VIDU_TRY(listing_loop(*this, c, handle, query, "e.src_id, e.dst_id, e.kind", token,
                          [&](std::span<const sql::Value> row) -> Result<bool, MemError> {
                            const std::int64_t s = VIDU_TRY(expect_integer(row[0]));
                            const std::int64_t d = VIDU_TRY(expect_integer(row[1]));
                            pairs.emplace_back(s, d);
                            return pairs.size() >= query.limit;
                          }));
    return pairs;
  });
}

}  // namespace viduvurar::memory
