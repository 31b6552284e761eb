// Graph expansion: a breadth-first walk over memory_edges from a set of seed
// atoms, admitting only atoms live in the seeds' region, under two work
// limits. Recall uses it to append atoms reached from its ranked hits; link
// reuses one level of it (`expand_graph`) for its cycle walk.
//
// Statements (on the caller's connection, inside whatever it holds):
//   seeds    SELECT {cols} FROM {t} WHERE region_id = $1 AND id IN ({ids})
//            AND (expires_at IS NULL OR expires_at > $2) ORDER BY id
//   live     SELECT {cols} FROM {t} WHERE id = $1 AND region_id = $2
//            AND (expires_at IS NULL OR expires_at > $3)
//   edges    SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1
//            LIMIT {remaining edge rows + 1}
// {cols} is "id", or "id, key_slot, key_gen" in an encrypted region, where an
// atom counts only when its key slot is Live, its own and at its generation.
// Edges carry no region: locality comes from the live test of each target.
//
// Limits: edge rows read over the whole walk ("graph edge inspection
// exceeds the work limit of {max_edges}") and atoms admitted ("graph
// expansion exceeds the work limit of {max_atoms}"); exactly the limit
// passes. A walk computes no score: an expanded atom carries only its hop
// count (the level at which it was first reached).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/atoms.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/recall_query.hpp"
#include "sql/types/value.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

// The region a walk stays in; `keys` is the database for an encrypted
// region (its atom key store), null for a plaintext one.
struct RegionView {
  std::string table;
  std::int64_t region_id = 0;
  storage::Database* keys = nullptr;
};

// One walk's shared work counters.
struct ExpansionCounters {
  std::uint64_t edges_read = 0;
  std::uint64_t max_edges = kGraphExpansionLimit;
  std::uint64_t atoms_admitted = 0;
  std::uint64_t max_atoms = kGraphExpansionLimit;
};

// Atom id -> the hop at which the walk first reached it (seeds never appear).
using HopCounts = std::map<std::int64_t, std::uint64_t>;

// The ids of the rows (id first) whose atom is usable, in row order.
Result<std::vector<std::int64_t>, MemError> live_atom_ids(storage::Database* keys,
                                                          std::span<const std::vector<sql::Value>> rows,
                                                          const CancelTokenRef& token);

// One level: the atoms newly admitted from `frontier` over edges of `kinds`
// (every kind when empty), ascending.
Result<std::vector<std::int64_t>, MemError> expand_graph(Connection& c, const RegionView& region,
                                                         std::span<const std::int64_t> frontier,
                                                         const std::unordered_set<std::int64_t>& visited,
                                                         std::span<const EdgeKind> kinds, ExpansionCounters& counters,
                                                         const CancelTokenRef& token);

// The whole walk of a recall from its ranked hits (a limit above 100000
// fails before anything else, even at depth 0).
Result<HopCounts, MemError> expand_recall_graph(Connection& c, const RegionView& region,
                                                std::span<const std::int64_t> seeds, const GraphExpand& expand,
                                                const CancelTokenRef& token);

// The load query's parameters: $1 the region id, $2 the time, one INTEGER
// per reached id ($3 ...), one TEXT per kind; the id placeholders joined by
// ", ", and " AND kind IN (...)" (empty without kinds).
struct ExpansionLoad {
  std::vector<sql::Value> params;
  std::string id_placeholders;
  std::string kind_clause;
};
Result<ExpansionLoad, MemError> expansion_load_params(std::int64_t region_id, std::span<const std::string> kinds,
                                                      const HopCounts& hops, std::int64_t now,
                                                      const CancelTokenRef& token);

// The hits ordered by (hop, id).
Result<std::vector<AtomHit>, MemError> order_expanded_hits(std::vector<std::pair<std::uint64_t, AtomHit>> pairs,
                                                           const CancelTokenRef& token);

}  // namespace viduvurar::memory
