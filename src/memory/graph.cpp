/*
 * Walks stored edges outward from seed atoms one level at a time and prepares what is needed to
 * load and order the atoms found. The recall walk filters its seeds to live ones, then feeds each
 * level's new atoms back in as the next frontier, while one visited set and one set of work
 * counters span all levels. The resulting hop counts become numbered query parameters, and loaded
 * hits are finally sorted by hop and id. Failures and cancellation end each step early with an
 * error instead of a partial result.
 */
#include "memory/graph.hpp"

#include <fmt/format.h>

#include <limits>

#include "memory/fusion.hpp"

namespace viduvurar::memory {

namespace {

// The column order is a contract with live_atom_ids, which reads the id at position 0 and passes
// positions 0, 1 and 2 to the key loader.
std::string_view live_columns(const RegionView& region) {
  return region.keys ? "id, key_slot, key_gen" : "id";
}

bool follows(std::span<const EdgeKind> kinds, const sql::Value& kind) {
  if (kinds.empty()) return true;
  // Once a filter is given, a kind that is not text matches nothing and the edge is skipped
  // without an error.
  if (!kind.is(sql::ValueTag::Text)) return false;
  for (EdgeKind k : kinds) {
    if (kind.as_text() == edge_kind_name(k)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::int64_t>, MemError> live_atom_ids(storage::Database* keys,
                                                          std::span<const std::vector<sql::Value>> rows,
                                                          const CancelTokenRef& token) {
  std::vector<bool> usable;
  // Loads the keys for all rows in one call; the flags line up with rows by index.
  if (keys) usable = VIDU_TRY(load_atom_keys_maintenance(*keys, rows, 0, 1, 2));
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The null test must come first, because usable stays empty for a plaintext region.
    if (keys && !usable[i]) continue;
    VIDU_TRY(check_cancel(token));
    out.push_back(VIDU_TRY(expect_integer(rows[i].at(0))));
  }
  return out;
}

// Reads visited but does not add to it: the caller must insert the returned ids before asking for
// the next level, or they could be admitted again.
Result<std::vector<std::int64_t>, MemError> expand_graph(Connection& c, const RegionView& region,
                                                         std::span<const std::int64_t> frontier,
                                                         const std::unordered_set<std::int64_t>& visited,
                                                         std::span<const EdgeKind> kinds, ExpansionCounters& counters,
                                                         const CancelTokenRef& token) {
  // One timestamp serves the whole level, so its sources and targets are judged against the same
  // moment.
  const sql::Value now = sql::Value::timestamp(now_micros());
  const std::string live_sql =
      fmt::format("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                  live_columns(region), region.table);
  const auto live_rows = [&](std::int64_t id) -> Result<QueryResult, MemError> {
    const sql::Value params[] = {sql::Value::integer(id), sql::Value::integer(region.region_id), now};
    return query(c, live_sql, params);
  };
  // Keyed by id, which both removes duplicates within the level and yields the ascending result.
  std::map<std::int64_t, std::vector<sql::Value>> level;
  for (std::int64_t source : frontier) {
    VIDU_TRY(check_cancel(token));
    QueryResult src = VIDU_TRY(live_rows(source));
    // Each source is tested again, key included, so one that is no longer live contributes no
    // edges.
    if (VIDU_TRY(live_atom_ids(region.keys, src.rows, token)).empty()) continue;
    // Guards the unsigned subtraction, which would wrap to a huge allowance if the count ever
    // stood above the limit.
    const std::uint64_t remaining =
        counters.edges_read > counters.max_edges ? 0 : counters.max_edges - counters.edges_read;
    // Asks for one row more than allowed, so that an overrun shows. With 99998 of 100000 edges
    // read, 2 remain and 3 are requested; a third row proves the limit is exceeded. At the maximum
    // value the addition is skipped, as it would wrap to 0.
    const std::uint64_t limit = clamp_count(remaining == std::numeric_limits<std::uint64_t>::max() ? remaining
                                                                                                   : remaining + 1);
    const sql::Value edge_param = sql::Value::integer(source);
    QueryResult edges = VIDU_TRY(query(
        c, fmt::format("SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT {}", limit),
        {&edge_param, 1}));
    if (edges.rows.size() > remaining) {
      return Err{MemError::work_limit_exceeded(counters.max_edges, "graph edge inspection")};
    }
    // Counts each row read, including edges that the kind filter or the visited test then
    // discards: the limit bounds reading, not matches.
    counters.edges_read += edges.rows.size();
    for (const std::vector<sql::Value>& edge : edges.rows) {
      VIDU_TRY(check_cancel(token));
      const std::int64_t target = VIDU_TRY(expect_integer(edge.at(0)));
      // The cheap set lookups run before the live query, and a target shared by two sources is
      // admitted once.
      if (visited.contains(target) || level.contains(target)) continue;
      if (!follows(kinds, edge.at(1))) continue;
      QueryResult dst = VIDU_TRY(live_rows(target));
      // A target that is expired, absent or in another region is passed over without using up the
      // atom limit.
      if (dst.rows.empty()) continue;
      // Tested before the increment, so exactly max_atoms pass and the next live target fails the
      // walk. The count is taken before the key test at the end of the level.
      if (counters.atoms_admitted == counters.max_atoms) {
        return Err{MemError::work_limit_exceeded(counters.max_atoms, "graph expansion")};
      }
      ++counters.atoms_admitted;
      level.emplace(target, std::move(dst.rows.front()));
    }
  }
  std::vector<std::vector<sql::Value>> rows;
  rows.reserve(level.size());
  for (auto& [id, row] : level) rows.push_back(std::move(row));
  // Key usability is decided here in one batch for the level; the query above tested only region
  // and expiry.
  return live_atom_ids(region.keys, rows, token);
}

Result<HopCounts, MemError> expand_recall_graph(Connection& c, const RegionView& region,
                                                std::span<const std::int64_t> seeds, const GraphExpand& expand,
                                                const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  if (expand.limit > kGraphExpansionLimit) {
    return Err{MemError::work_limit_exceeded(kGraphExpansionLimit, "graph expansion")};
  }
  HopCounts hops;
  if (expand.depth == 0) return hops;
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now_micros())};
  QueryResult seed_rows = VIDU_TRY(
      query(c,
            fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at "
                        "> $2) ORDER BY id",
                        live_columns(region), region.table, join_ids(seeds, ",")),
            params));
  std::vector<std::int64_t> frontier = VIDU_TRY(live_atom_ids(region.keys, seed_rows.rows, token));
  // All seeds are marked, even those that failed the live test, so none of them can come back as a
  // reached atom.
  std::unordered_set<std::int64_t> visited(seeds.begin(), seeds.end());
  // Lives outside the loop so that the limits cover the whole walk and not each level.
  ExpansionCounters counters;
  counters.max_atoms = expand.limit;
  for (std::uint64_t level = 1; level <= expand.depth; ++level) {
    VIDU_TRY(check_cancel(token));
    if (frontier.empty()) break;
    const std::vector<std::int64_t> reached =
        VIDU_TRY(expand_graph(c, region, frontier, visited, expand.edge_kinds, counters, token));
    std::vector<std::int64_t> next;
    for (std::int64_t id : reached) {
      VIDU_TRY(check_cancel(token));
      // Marking an id here is what ends cycles. With seed 1 and edges 1 to 2, 2 to 3 and 3 to 1,
      // the hops are 2 at level 1 and 3 at level 2; level 3 finds only the seed again and the
      // frontier runs empty.
      if (visited.insert(id).second) {
        hops.emplace(id, level);
        next.push_back(id);
      }
    }
    frontier = std::move(next);
  }
  return hops;
}

Result<ExpansionLoad, MemError> expansion_load_params(std::int64_t region_id, std::span<const std::string> kinds,
                                                      const HopCounts& hops, std::int64_t now,
                                                      const CancelTokenRef& token) {
  ExpansionLoad out;
  out.params.reserve(2 + hops.size() + kinds.size());
  out.params.push_back(sql::Value::integer(region_id));
  out.params.push_back(sql::Value::timestamp(now));
  for (const auto& [id, hop] : hops) {
    VIDU_TRY(check_cancel(token));
    // The value is pushed before its placeholder is written, because the new size is its 1-based
    // number. Two ids and one kind give "$3, $4" and " AND kind IN ($5)".
    out.params.push_back(sql::Value::integer(id));
    if (!out.id_placeholders.empty()) out.id_placeholders += ", ";
    out.id_placeholders += fmt::format("${}", out.params.size());
  }
  std::string kind_list;
  for (const std::string& kind : kinds) {
    VIDU_TRY(check_cancel(token));
    out.params.push_back(sql::Value::text(kind));
    if (!kind_list.empty()) kind_list += ", ";
    kind_list += fmt::format("${}", out.params.size());
  }
  VIDU_TRY(check_cancel(token));
  if (!kind_list.empty()) out.kind_clause = fmt::format(" AND kind IN ({})", kind_list);
  return out;
}

Result<std::vector<AtomHit>, MemError> order_expanded_hits(std::vector<std::pair<std::uint64_t, AtomHit>> pairs,
                                                           const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  // Pairs (2, id 5), (1, id 9), (1, id 3) come out as ids 3, 9, 5.
  stable_sort_three_way(pairs, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first ? -1 : 1;
    return a.second.id < b.second.id ? -1 : (a.second.id > b.second.id ? 1 : 0);
  });
  // The sort does not look at the token, so a cancellation during it is noticed here.
  VIDU_TRY(check_cancel(token));
  std::vector<AtomHit> hits;
  hits.reserve(pairs.size());
  for (auto& [hop, hit] : pairs) {
    VIDU_TRY(check_cancel(token));
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace viduvurar::memory
