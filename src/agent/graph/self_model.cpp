// The self-model version chain: immutable self_model atoms, each later
// version superseding the head; the head is the one no supersedes edge
// points to, and a well-formed chain has exactly one.
#include <unordered_set>

#include "agent/graph/belief_graph.hpp"

namespace viduvurar::agent {

Result<std::uint64_t, GraphError> BeliefGraph::set_self_model(const SelfModel& self_model) {
  // Held from the existence check to the write, so two callers sharing this lock cannot both find
  // no self-model and each start a chain.
  std::lock_guard chain(*chain_lock_);
  if (VIDU_TRY(store_->fetch_last(kKindSelfModel))) return Err{GraphError::self_model_exists()};
  NewGraphAtom atom;
  atom.kind = std::string(kKindSelfModel);
  atom.text = self_model.identity;
  atom.payload = self_model_payload(self_model);
  atom.immutable = true;
  const std::uint64_t id = VIDU_TRY(store_->remember(atom));
  std::lock_guard lock(self_model_mu_);
  self_model_head_ = id;
  return id;
}

Result<std::uint64_t, GraphError> BeliefGraph::supersede_self_model(const SelfModel& self_model) {
  std::lock_guard chain(*chain_lock_);
  const auto head = VIDU_TRY(current_self_model_id());
  if (!head) return Err{GraphError::no_self_model()};
  // The head may come from the cache, so the store is asked again whether a newer version already
  // supersedes it; appending to a stale head would fork the chain.
  if (!VIDU_TRY(edges(EdgeFilter{std::nullopt, *head, EdgeKind::Supersedes})).empty())
    return Err{GraphError::self_model_superseded(*head)};
  NewGraphAtom atom;
  atom.kind = std::string(kKindSelfModel);
  atom.text = self_model.identity;
  atom.payload = self_model_payload(self_model);
  atom.immutable = true;
  const std::uint64_t id = VIDU_TRY(store_->remember(atom));
  VIDU_TRY(link(id, *head, EdgeKind::Supersedes));
  // Taken only now, since current_self_model_id locks the same mutex itself. The cached head moves
  // only once both the atom and its edge are stored.
  std::lock_guard lock(self_model_mu_);
  self_model_head_ = id;
  return id;
}

Result<std::optional<std::uint64_t>, GraphError> BeliefGraph::current_self_model_id() {
  {
    // The inner scope releases the mutex before the store is scanned.
    std::lock_guard lock(self_model_mu_);
    if (self_model_head_) return self_model_head_;
  }
  const auto found = VIDU_TRY(find_self_model_head());
  // An empty result is not cached, so a later call searches again.
  if (found) {
    std::lock_guard lock(self_model_mu_);
    self_model_head_ = found;
  }
  return found;
}

Result<std::optional<SelfModel>, GraphError> BeliefGraph::current_self_model() {
  const auto head = VIDU_TRY(current_self_model_id());
  if (!head) return std::optional<SelfModel>();
  const auto atom = VIDU_TRY(store_->fetch_one(*head));
  if (!atom) return std::optional<SelfModel>();
  return std::optional<SelfModel>(VIDU_TRY(decode_self_model(atom->payload)));
}

Result<std::optional<std::uint64_t>, GraphError> BeliefGraph::find_self_model_head() {
  // Like every whole-kind listing, the versions are bounded: past the limit
  // the listing refuses instead of judging the chain by its oldest versions.
  const auto versions = VIDU_TRY(list_kind(kKindSelfModel, kSelfModelLimit));
  if (versions.empty()) return std::optional<std::uint64_t>();
  std::unordered_set<std::uint64_t> superseded;
  for (const GraphEdge& e : VIDU_TRY(edges(EdgeFilter{std::nullopt, std::nullopt, EdgeKind::Supersedes})))
    superseded.insert(e.dst);
  // A supersedes edge runs from the newer version to the older. With versions 1, 2, 3 and edges 2
  // to 1 and 3 to 2, the superseded set is {1, 2} and the head is 3. Two unsuperseded versions, or
  // none as in a cycle, mean a corrupt chain.
  std::optional<std::uint64_t> head;
  for (const GraphAtom& v : versions) {
    if (superseded.contains(v.id)) continue;
    if (head) return Err{GraphError::self_model_chain_corrupt()};
    head = v.id;
  }
  if (!head) return Err{GraphError::self_model_chain_corrupt()};
  return head;
}

Result<void, GraphError> BeliefGraph::verify_self_model_chain() {
  // Goes past the cached head to check the stored chain itself; a graph with no self-model passes.
  VIDU_TRY(find_self_model_head());
  return {};
}

}  // namespace viduvurar::agent
