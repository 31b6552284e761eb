// Discovery artifacts: candidates, verified artifacts and the archive order.
//
//   candidate               text: the artifact (compact JSON); payload {"score":num|null}; mutable
//   verified_construction,  text: the candidate's text; immutable; -derived_from-> the candidate;
//   verified_lemma          payload {"candidate":id,"checked_at_micros":int,"checker_id":str,
//                                    "checker_version":str,"score":num|null}
//
// Importance is the score as a float; a finite score beyond the float range
// is held at the largest float, so that a very large score stays a storable
// (finite) importance.
#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/graph/belief_graph.hpp"
#include "agent/graph/payload_read.hpp"

namespace viduvurar::agent {
namespace {

float importance_of(double score) {
  if (!std::isfinite(score)) return round_to_float(score);
  return static_cast<float>(
      std::clamp<double>(score, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()));
}

constexpr std::uint64_t kArtifactListLimit = 1000000;

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::add_candidate(const std::string& artifact, double score) {
  sql::JsonValue payload = sql::JsonValue::object();
  payload.set("score", json_f64(score));
  NewGraphAtom atom;
  atom.kind = std::string(kKindCandidate);
  atom.text = artifact;
  atom.payload = std::move(payload);
  atom.importance = importance_of(score);
  return store_->remember(atom);
}

Result<std::uint64_t, GraphError> BeliefGraph::add_verified_artifact(std::uint64_t candidate_atom,
                                                                     std::string_view kind,
                                                                     const std::string& checker_id,
                                                                     const std::string& checker_version,
                                                                     double score) {
  const auto candidate = VIDU_TRY(store_->fetch_one(candidate_atom));
  if (!candidate) return Err{GraphError::candidate_not_found(candidate_atom)};
  sql::JsonValue payload = sql::JsonValue::object();
  payload.set("candidate", json_uint(candidate_atom));
  payload.set("checked_at_micros", json_int(now_micros()));
  payload.set("checker_id", sql::JsonValue::string(checker_id));
  payload.set("checker_version", sql::JsonValue::string(checker_version));
  payload.set("score", json_f64(score));
  NewGraphAtom atom;
  atom.kind = std::string(kind);
  atom.text = candidate->text;
  atom.payload = std::move(payload);
  atom.importance = importance_of(score);
  atom.immutable = true;
  return remember_linked(std::move(atom), candidate_atom, EdgeKind::DerivedFrom);
}

Result<std::vector<BeliefGraph::Scored>, GraphError> BeliefGraph::top_scored(
    const std::vector<std::string_view>& kinds, std::uint64_t k) {
  return store_->top_by_score(kinds, k, kArtifactListLimit);
}

}  // namespace viduvurar::agent
