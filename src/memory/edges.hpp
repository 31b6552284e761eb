// Typed edges between atoms: the records of edge listing and its cursor,
// and the parsing of stored kinds.
//
// memory_edges (src_id, dst_id, kind, weight REAL DEFAULT 1.0, evidence_ref
// JSONB, PRIMARY KEY (src_id, dst_id, kind)) has no region column: an edge
// belongs to the region of its atoms. Link checks, in its transaction, that
// both ends are live atoms of the region it names; every reader joins both
// ends to the region's shape table, so an edge to an expired, erased or
// foreign atom is invisible. Edges of the kinds supersedes and depends_on
// never form a cycle (link walks the graph before it writes one).
//
// Listing order: src_id, dst_id, then the kind's text in byte order (causes,
// contradicts, depends_on, derived_from, precedes, refines, similar_to,
// supersedes), which is the table's key order, so a cursor resumes a key
// range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "memory/atoms.hpp"
#include "memory/error.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::memory {

// The exact kind names, byte for byte ("unknown edge kind: {}").
Result<EdgeKind, MemError> parse_edge_kind(std::string_view text);

// The filter of one end: none, one id, or a list (an empty list matches nothing).
using IdFilter = std::variant<std::monostate, std::int64_t, std::vector<std::int64_t>>;

// An exclusive position in listing order.
struct EdgeCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  bool operator==(const EdgeCursor&) const = default;
};

struct EdgeQuery {
  IdFilter src;
  IdFilter dst;
  std::optional<EdgeCursor> after;
  std::uint64_t limit = 1000;
  std::optional<EdgeKind> kind;
};

struct MemoryEdge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 1.0f;
  std::optional<sql::JsonValue> evidence;
};

struct EdgePage {
  std::vector<MemoryEdge> edges;
  std::optional<EdgeCursor> next;  // present when more edges follow the last one
};

// The most derived_from pairs fetch_edge_keys returns: callers use 10000 and
// read a 10001st as "more exist".
inline constexpr std::uint64_t kEdgeKeyLimit = 10001;

}  // namespace viduvurar::memory
