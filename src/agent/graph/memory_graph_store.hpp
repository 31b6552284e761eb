// MemoryGraphStore: the graph-store interface served by the memory engine
// for one region (named as the host gave it; the engine lower-cases it on
// every call).
//
// Memory-store failures are wrapped unchanged (their text, their Python
// exception kind, their tag, whether the token caused them). Atom ids past
// the signed 64-bit range name no atom: a read finds nothing, a verdict is
// "missing", a write is refused as the store refuses an atom that is not
// live. purge_region is the store's eviction with the purge policy: every
// atom of the region, immutable ones included (the graph's guard against
// destroying the audit and self-model chains is BeliefGraph's).
#pragma once

#include <memory>
#include <string>

#include "agent/graph/graph_store.hpp"
#include "memory/engine.hpp"

namespace viduvurar::agent {

class MemoryGraphStore final : public GraphStore {
 public:
  MemoryGraphStore(std::shared_ptr<memory::MemoryEngine> engine, std::string region);

  const std::shared_ptr<memory::MemoryEngine>& engine() const noexcept { return engine_; }

  const std::string& region() const noexcept override { return region_; }
  std::pair<const void*, std::string> lock_key() const override;

  Result<std::uint64_t, GraphError> remember(const NewGraphAtom& atom) override;
  Result<std::optional<GraphAtom>, GraphError> fetch_one(std::uint64_t id) override;
  Result<std::optional<GraphAtom>, GraphError> fetch_last(std::string_view kind) override;
  Result<std::vector<GraphAtom>, GraphError> fetch_by_kind(std::string_view kind,
                                                           const sql::JsonValue* filter,
                                                           std::uint64_t limit) override;
  // Ranked by the engine on the stored score (top_by_payload_number).
  Result<std::vector<ScoredAtom>, GraphError> top_by_score(const std::vector<std::string_view>& kinds,
                                                           std::uint64_t k, std::uint64_t per_kind_limit) override;
  Result<bool, GraphError> update_atom_payload(std::uint64_t id, const sql::JsonValue& payload) override;
  Result<std::vector<AtomVerdict>, GraphError> verify(const std::vector<std::uint64_t>& ids) override;
  Result<void, GraphError> link(std::uint64_t src, std::uint64_t dst, EdgeKind kind, float weight) override;
  Result<EdgePage, GraphError> fetch_edge_page(const EdgeFilter& filter, std::optional<GraphEdge> cursor,
                                               std::uint64_t limit) override;
  Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, GraphError> fetch_edge_keys(
      const std::vector<std::uint64_t>& ids) override;
  Result<std::uint64_t, GraphError> purge_region() override;
  Result<std::vector<GraphAtom>, GraphError> recall(const RecallRequest& request) override;

 private:
  std::shared_ptr<memory::MemoryEngine> engine_;
  std::string region_;
};

// A memory-store failure as the graph reports it.
GraphError graph_error_of(const memory::MemError& e);

}  // namespace viduvurar::agent
