/*
 * Carries graph-store calls to the memory engine for one region and converts the answers back. A
 * typical call range-checks its unsigned ids, casts them to the engine's signed ones, and passes
 * them on with the region name. The result then goes through wrap or one, which turn an engine
 * error into a GraphError, and VIDU_TRY leaves the method early on such an error, so the
 * conversion after it sees a success. The object's own state is just the shared engine and the
 * region name.
 */
#include "agent/graph/memory_graph_store.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "memory/atoms.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

// The hit's kind and payload move over (what is left in the hit is wiped
// when it goes, as before); the text is copied out of its zeroing buffer.
GraphAtom graph_atom_of(memory::AtomHit& hit) {
  GraphAtom a;
  a.id = static_cast<std::uint64_t>(hit.id);
  a.kind = std::move(hit.kind);
  a.text = std::string(hit.text.data(), hit.text.size());
  a.payload = std::move(hit.payload);
  a.importance = hit.importance;
  a.relevance = hit.relevance;
  a.distance = hit.distance;
  a.graph_depth = hit.graph_depth;
  a.created_at = hit.created_at;
  a.immutable = hit.immutable;
  return a;
}

// Swaps the error type and leaves the value alone, so a method whose engine result already has the
// right type can return this directly.
template <class T>
Result<T, GraphError> wrap(Result<T, memory::MemError> r) {
  if (!r.ok()) return Err{graph_error_of(r.error())};
  // A void result has no value to move out, so success is the empty result; the branch must be
  // decided at compile time for both forms to compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Keeps three outcomes apart: an engine error becomes an error, no hit becomes a successful empty
// optional, and a hit is converted. Callers must therefore test both the result and the optional.
Result<std::optional<GraphAtom>, GraphError> one(Result<std::optional<memory::AtomHit>, memory::MemError> r) {
  if (!r.ok()) return Err{graph_error_of(r.error())};
  if (!*r) return std::optional<GraphAtom>();
  return std::optional<GraphAtom>(graph_atom_of(**r));
}

// The last id that fits is 9223372036854775807. One more, cast to signed, would turn negative, so
// the check has to come before the cast.
bool fits_atom_id(std::uint64_t id) {
  return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The store's "not live" refusal for an id past the signed range, which can
// name no atom (its kind and tag taken from the store's own error).
GraphError beyond_atom_ids(std::uint64_t id, const std::string& region, bool mutable_wanted) {
  const std::string name = sql::ascii_lower(region);
  // This error is built just to lend its kind and tag. Its id is a placeholder 0, because the real
  // id does not fit the signed parameter; the text below is formatted here with the true unsigned
  // id.
  const memory::MemError like = mutable_wanted ? memory::MemError::atom_not_live_mutable(0, name)
                                               : memory::MemError::atom_not_live(0, name);
  return GraphError::memory(fmt::format("atom {} is not live{} in region '{}'", id,
                                        mutable_wanted ? " and mutable" : "", name),
                            memory::error_kind(like), like.tag(), false);
}

}  // namespace

// The four facts are copied out at once, so the GraphError stays usable after the engine's error
// is gone. The tag must pass through unaltered, since is_link_cycle compares it.
GraphError graph_error_of(const memory::MemError& e) {
  return GraphError::memory(e.message(), memory::error_kind(e), e.tag(), e.is_interrupted());
}

MemoryGraphStore::MemoryGraphStore(std::shared_ptr<memory::MemoryEngine> engine, std::string region)
    : engine_(std::move(engine)), region_(std::move(region)) {}

// The engine's address serves as identity and is not an owning reference. Handles opened as
// "Notes" and "notes" on one engine get equal keys and so share a lock.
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
  // Unlike the methods that return wrap's result directly, this one unwraps first, because the
  // engine's signed id still has to be cast.
  const std::int64_t id = VIDU_TRY(wrap(engine_->remember(region_, std::move(a))));
  return static_cast<std::uint64_t>(id);
}

Result<std::optional<GraphAtom>, GraphError> MemoryGraphStore::fetch_one(std::uint64_t id) {
  // An id that cannot exist is answered like one that is not found, a success with no atom, and
  // the engine is not called.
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
  // A null filter leaves the query's payload filter unset, so the kind alone selects.
  if (filter) q.payload_filter = *filter;
  q.limit = limit;
  auto hits = VIDU_TRY(wrap(engine_->fetch(region_, q)));
  std::vector<GraphAtom> out;
  out.reserve(hits.size());
  // The loop variable is a non-const reference because graph_atom_of moves fields out of each hit;
  // the hits must not be read afterwards.
  for (memory::AtomHit& h : hits) out.push_back(graph_atom_of(h));
  return out;
}

Result<std::vector<ScoredAtom>, GraphError> MemoryGraphStore::top_by_score(const std::vector<std::string_view>& kinds,
                                                                           std::uint64_t k,
                                                                           std::uint64_t per_kind_limit) {
  // The engine ranks on the "score" member itself, so whole payloads are not turned into
  // GraphAtoms here. The order it returns is kept as it is and must match what the base class
  // promises.
  auto ranked = VIDU_TRY(wrap(engine_->top_by_payload_number(region_, kinds, "score", k, per_kind_limit)));
  std::vector<ScoredAtom> out;
  out.reserve(ranked.size());
  for (memory::RankedAtom& r : ranked)
    out.push_back(ScoredAtom{static_cast<std::uint64_t>(r.id), std::move(r.text), r.number});
  return out;
}

Result<bool, GraphError> MemoryGraphStore::update_atom_payload(std::uint64_t id, const sql::JsonValue& payload) {
  // The true flag selects the "not live and mutable" wording, since an update needs a mutable
  // atom; link passes false.
  if (!fits_atom_id(id)) return Err{beyond_atom_ids(id, region_, true)};
  return wrap(engine_->update_atom_payload(region_, static_cast<std::int64_t>(id), payload));
}

Result<std::vector<AtomVerdict>, GraphError> MemoryGraphStore::verify(const std::vector<std::uint64_t>& ids) {
  // Ids past the signed range name no atom: "missing", in request order.
  std::vector<std::int64_t> asked;
  asked.reserve(ids.size());
  for (std::uint64_t id : ids)
    if (fits_atom_id(id)) asked.push_back(static_cast<std::int64_t>(id));
  const auto attested = VIDU_TRY(wrap(engine_->verify(region_, asked)));
  std::vector<AtomVerdict> out;
  out.reserve(ids.size());
  std::size_t next = 0;
  // Walks the request again and merges the engine's answers back in. With ids 5, 2^63 and 7 the
  // engine is asked for 5 and 7; 5 takes answer 0, 2^63 stays missing, and 7 takes answer 1. This
  // relies on the engine giving one answer per asked id, in the order asked.
  for (std::uint64_t id : ids) {
    AtomVerdict v;
    v.atom_id = id;
    v.verdict = std::string(memory::verdict_name(memory::Verdict::Missing));
    // next moves forward only for ids that were sent, so this test must stay the same as the one
    // that filled asked, or verdicts would land on the wrong ids.
    if (fits_atom_id(id) && next < attested.size()) {
      const memory::AtomAttestation& a = attested[next++];
      v.verdict = std::string(memory::verdict_name(a.verdict));
      v.aad_bound = a.aad_bound;
      v.key_slot = a.key_slot;
      v.key_gen = a.key_gen;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<void, GraphError> MemoryGraphStore::link(std::uint64_t src, std::uint64_t dst, EdgeKind kind, float weight) {
  // The source is checked first, so when both ends are out of range the error names the source.
  if (!fits_atom_id(src)) return Err{beyond_atom_ids(src, region_, false)};
  if (!fits_atom_id(dst)) return Err{beyond_atom_ids(dst, region_, false)};
  return wrap(engine_->link(region_, static_cast<std::int64_t>(src), static_cast<std::int64_t>(dst), weight, kind));
}

Result<EdgePage, GraphError> MemoryGraphStore::fetch_edge_page(const EdgeFilter& filter, std::optional<GraphEdge> cursor,
                                                               std::uint64_t limit) {
  // An end past the signed range is no atom's: nothing matches it.
  if ((filter.src && !fits_atom_id(*filter.src)) || (filter.dst && !fits_atom_id(*filter.dst))) return EdgePage{};
  // Maps an absent end to an absent end, meaning no restriction on that side. The cast keeps the
  // value because out-of-range ends returned above.
  const auto signed_id = [](std::optional<std::uint64_t> id) {
    return id ? std::optional<std::int64_t>(static_cast<std::int64_t>(*id)) : std::nullopt;
  };
  std::optional<memory::EdgeCursor> after;
  // An absent cursor starts at the first page. A present one should be the cursor of the previous
  // page for the same filter, whose ids came from signed values.
  if (cursor)
    after = memory::EdgeCursor{static_cast<std::int64_t>(cursor->src), static_cast<std::int64_t>(cursor->dst),
                               cursor->kind};
  memory::EdgePage page = VIDU_TRY(
      wrap(engine_->fetch_edge_page(region_, signed_id(filter.src), signed_id(filter.dst), filter.kind, after, limit)));
  EdgePage out;
  out.edges.reserve(page.edges.size());
  for (const memory::MemoryEdge& e : page.edges)
    out.edges.push_back(GraphEdge{static_cast<std::uint64_t>(e.src), static_cast<std::uint64_t>(e.dst), e.kind});
  // Copied only when the engine reports a next position, so a caller loops until the cursor is
  // empty rather than until a page has no edges.
  if (page.next)
    out.cursor = GraphEdge{static_cast<std::uint64_t>(page.next->src), static_cast<std::uint64_t>(page.next->dst),
                           page.next->kind};
  return out;
}

Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, GraphError> MemoryGraphStore::fetch_edge_keys(
    const std::vector<std::uint64_t>& ids) {
  std::vector<std::int64_t> sources;
  sources.reserve(ids.size());
  // Unrepresentable sources are dropped without an error, since no edge can start from them; the
  // remaining ids keep their order.
  for (std::uint64_t id : ids)
    if (fits_atom_id(id)) sources.push_back(static_cast<std::int64_t>(id));
  const auto pairs = VIDU_TRY(wrap(engine_->fetch_edge_keys(region_, sources)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(pairs.size());
  for (const auto& [src, dst] : pairs) out.emplace_back(static_cast<std::uint64_t>(src), static_cast<std::uint64_t>(dst));
  return out;
}

Result<std::uint64_t, GraphError> MemoryGraphStore::purge_region() {
  // The engine's count of evicted atoms becomes the return value. No check for protected atoms
  // happens here, so callers must have decided on the purge beforehand.
  return wrap(engine_->evict(region_, memory::EvictionPolicy{memory::EvictPurgeRegion{}}));
}

Result<std::vector<GraphAtom>, GraphError> MemoryGraphStore::recall(const RecallRequest& request) {
  auto hits = VIDU_TRY(wrap(engine_->recall(region_, request)));
  std::vector<GraphAtom> out;
  out.reserve(hits.size());
  for (memory::AtomHit& h : hits) out.push_back(graph_atom_of(h));
  return out;
}

}  // namespace viduvurar::agent
