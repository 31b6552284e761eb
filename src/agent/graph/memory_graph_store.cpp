#include "agent/graph/memory_graph_store.hpp"

#include <limits>

#include "memory/atoms.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

GraphAtom graph_atom_of(memory::AtomHit& hit) {
  GraphAtom a;
  a.id = static_cast<std::uint64_t>(hit.id);
  a.kind = std::string(hit.kind.data(), hit.kind.size());
  a.text = std::string(hit.text.data(), hit.text.size());
  a.payload = hit.payload;
  a.importance = hit.importance;
  a.relevance = hit.relevance;
  a.distance = hit.distance;
  a.graph_depth = hit.graph_depth;
  a.created_at = hit.created_at;
  a.immutable = hit.immutable;
  return a;
}

template <class T>
Result<T, GraphError> wrap(Result<T, memory::MemError> r) {
  if (!r.ok()) return Err{graph_error_of(r.error())};
  return std::move(r).value();
}

Result<std::optional<GraphAtom>, GraphError> one(Result<std::optional<memory::AtomHit>, memory::MemError> r) {
  if (!r.ok()) return Err{graph_error_of(r.error())};
  if (!*r) return std::optional<GraphAtom>();
  return std::optional<GraphAtom>(graph_atom_of(**r));
}

bool fits_atom_id(std::uint64_t id) {
  return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

GraphError graph_error_of(const memory::MemError& e) {
  return GraphError::memory(e.message(), memory::error_kind(e), e.tag(), e.is_interrupted());
}

MemoryGraphStore::MemoryGraphStore(std::shared_ptr<memory::MemoryEngine> engine, std::string region)
    : engine_(std::move(engine)), region_(std::move(region)) {}

std::pair<const void*, std::string> MemoryGraphStore::lock_key() const {
  return {engine_.get(), sql::ascii_lower(region_)};
}

Result<std::uint64_t, GraphError> MemoryGraphStore::remember(const NewGraphAtom& atom) {
  memory::NewAtom a = memory::NewAtom::make(atom.kind, atom.text);
  a.payload = atom.payload;
  a.importance = atom.importance;
  a.confidence = atom.confidence;
  a.created_at = atom.created_at;
  a.expires_at = atom.expires_at;
  a.immutable = atom.immutable;
  const std::int64_t id = VIDU_TRY(wrap(engine_->remember(region_, std::move(a))));
  return static_cast<std::uint64_t>(id);
}

Result<std::optional<GraphAtom>, GraphError> MemoryGraphStore::fetch_one(std::uint64_t id) {
  if (!fits_atom_id(id)) return std::optional<GraphAtom>();
  return one(engine_->fetch_one(region_, static_cast<std::int64_t>(id)));
}

Result<std::optional<GraphAtom>, GraphError> MemoryGraphStore::fetch_last(std::string_view kind) {
  return one(engine_->fetch_last(region_, kind));
}

Result<std::vector<GraphAtom>, GraphError> MemoryGraphStore::fetch_by_kind(std::string_view kind,
                                                                           const sql::JsonValue* filter,
                                                                           std::uint64_t limit) {
  memory::FetchQuery q;
  q.kind = std::string(kind);
  if (filter) q.payload_filter = *filter;
  q.limit = limit;
  auto hits = VIDU_TRY(wrap(engine_->fetch(region_, q)));
  std::vector<GraphAtom> out;
  out.reserve(hits.size());
  for (memory::AtomHit& h : hits) out.push_back(graph_atom_of(h));
  return out;
}

Result<bool, GraphError> MemoryGraphStore::update_atom_payload(std::uint64_t, const sql::JsonValue&) {
  return Err{GraphError::unsupported("memory atom payload update")};
}

Result<std::vector<AtomVerdict>, GraphError> MemoryGraphStore::verify(const std::vector<std::uint64_t>&) {
  return Err{GraphError::unsupported("memory atom verification")};
}

Result<void, GraphError> MemoryGraphStore::link(std::uint64_t, std::uint64_t, EdgeKind, float) {
  return Err{GraphError::unsupported("memory link")};
}

Result<EdgePage, GraphError> MemoryGraphStore::fetch_edge_page(const EdgeFilter&, std::optional<GraphEdge>,
                                                               std::uint64_t) {
  return Err{GraphError::unsupported("memory edge listing")};
}

Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, GraphError> MemoryGraphStore::fetch_edge_keys(
    const std::vector<std::uint64_t>&) {
  return Err{GraphError::unsupported("memory edge keys")};
}

Result<std::uint64_t, GraphError> MemoryGraphStore::purge_region() {
  return Err{GraphError::unsupported("memory eviction")};
}

Result<std::vector<GraphAtom>, GraphError> MemoryGraphStore::recall(const RecallRequest&) {
  return Err{GraphError::unsupported("memory recall")};
}

}  // namespace viduvurar::agent
