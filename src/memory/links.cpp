// Typed edges: link (with the cycle walk of the acyclic kinds) and unlink.
//
// Each call is one transaction on a connection of its own, under the
// memory-operation lock and then the memory write lock, so no other writer
// of the store runs between the cycle walk and the commit.
#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "memory/engine.hpp"
#include "memory/graph.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

namespace {

// The memory store's edge kinds that never close a cycle.
bool acyclic(EdgeKind kind) { return kind == EdgeKind::Supersedes || kind == EdgeKind::DependsOn; }

// Whether src can be reached from dst over live edges of `kind`: breadth
// first, one level per step, with its own work counters.
Result<void, MemError> cycle_walk(Connection& c, const RegionView& view, std::int64_t src, std::int64_t dst,
                                  EdgeKind kind, const CancelTokenRef& token) {
  std::vector<std::int64_t> frontier{dst};
  std::unordered_set<std::int64_t> visited{dst};
  ExpansionCounters counters;
  const EdgeKind kinds[] = {kind};
  while (!frontier.empty()) {
    VIDU_TRY(check_cancel(token));
    auto level = expand_graph(c, view, frontier, visited, kinds, counters, token);
    if (!level.ok()) {
      const MemError& e = level.error();
      if (e.is(MemError::Kind::WorkLimitExceeded) && e.message().starts_with("graph expansion ")) {
        return Err{MemError::msg("region cycle check exceeds the engine limit {}", kGraphExpansionLimit)};
      }
      return Err{std::move(level).error()};
    }
    std::vector<std::int64_t> next;
    for (std::int64_t id : *level) {
      VIDU_TRY(check_cancel(token));
      if (id == src) return Err{MemError::link_cycle(src, dst)};
      visited.insert(id);
      next.push_back(id);
    }
    frontier = std::move(next);
  }
  return {};
}

RegionView view_of(storage::Database& db, const AttachedRegion& handle) {
  return RegionView{handle.table(), handle.region_id, handle.encrypted() ? &db : nullptr};
}

}  // namespace

Result<EdgeKind, MemError> parse_edge_kind(std::string_view text) {
  if (auto kind = edge_kind_from_name(text)) return *kind;
  return Err{MemError::msg("unknown edge kind: {}", text)};
}

// One edge write under both locks: BEGIN, the token, the handle, both ends
// live, then `body`; COMMIT, or ROLLBACK on any failure after BEGIN.
template <class Body>
auto edge_write(MemoryEngine& engine, std::string_view region, std::int64_t src, std::int64_t dst,
                const CancelTokenRef& token, Body&& body) -> std::invoke_result_t<Body&, Connection&,
                                                                                 const AttachedRegion&> {
  using R = std::invoke_result_t<Body&, Connection&, const AttachedRegion&>;
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(engine.attached_region(name));
  OperationGuard guard(engine.database());
  MemoryWriteGuard write(*engine.database());
  ConnectionPtr c = VIDU_TRY(open_connection(engine.database()));
  VIDU_TRY(begin(*c));
  R result = [&]() -> R {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(engine.validate_region(*c, handle, name, false));
    const std::int64_t ends[] = {src, dst};
    VIDU_TRY(require_live_atoms(*engine.database(), *c, handle, name, ends));
    auto out = VIDU_TRY(body(*c, handle));
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit_or_rollback(*c));
    return out;
  }();
  if (!result.ok()) {
    rollback_quietly(*c);
    engine.detach_if_vanished(name, handle.region_id, result.error(), guard);
  }
  c.reset();
  write.release();
  guard.release();
  return result;
}

Result<void, MemError> MemoryEngine::link(std::string_view region, std::int64_t src, std::int64_t dst, float weight,
                                          EdgeKind kind, const std::optional<sql::JsonValue>& evidence) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  if (!std::isfinite(weight)) return Err{MemError::message("edge weight must be finite")};
  auto done = edge_write(*this, region, src, dst, token,
                         [&](Connection& c, const AttachedRegion& handle) -> Result<bool, MemError> {
                           if (src == dst) return Err{MemError::link_cycle(src, dst)};
                           if (acyclic(kind)) VIDU_TRY(cycle_walk(c, view_of(*database_, handle), src, dst, kind, token));
                           VIDU_TRY(upsert_edge(c, src, dst, kind, evidence, weight));
                           if (kind == EdgeKind::SimilarTo) {
                             const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst)};
                             VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
                                              params));
                           }
                           return true;
                         });
  if (!done.ok()) return Err{std::move(done).error()};
  return {};
}

Result<bool, MemError> MemoryEngine::unlink(std::string_view region, std::int64_t src, std::int64_t dst,
                                            EdgeKind kind) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  return edge_write(*this, region, src, dst, token, [&](Connection& c, const AttachedRegion&) -> Result<bool, MemError> {
    const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                                 sql::Value::text(edge_kind_name(kind))};
    const std::uint64_t deleted =
        VIDU_TRY(execute(c, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", params));
    if (kind == EdgeKind::SimilarTo && deleted > 0) {
      VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
                       std::span<const sql::Value>(params, 2)));
    }
    return deleted > 0;
  });
}

}  // namespace viduvurar::memory
