#include "agent/graph/graph_store.hpp"

namespace viduvurar::agent {

std::string_view edge_kind_name(EdgeKind k) noexcept {
  switch (k) {
    case EdgeKind::Causes: return "causes";
    case EdgeKind::Contradicts: return "contradicts";
    case EdgeKind::Refines: return "refines";
    case EdgeKind::Precedes: return "precedes";
    case EdgeKind::Supersedes: return "supersedes";
    case EdgeKind::DerivedFrom: return "derived_from";
    case EdgeKind::DependsOn: return "depends_on";
    case EdgeKind::SimilarTo: return "similar_to";
  }
  return {};
}

std::optional<EdgeKind> parse_edge_kind(std::string_view name) noexcept {
  for (int i = 0; i <= static_cast<int>(EdgeKind::SimilarTo); ++i) {
    const auto k = static_cast<EdgeKind>(i);
    if (edge_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

RecallRequest RecallContext::apply(RecallRequest request) const {
  request.weights = weights;
  if (!kinds.empty()) request.kinds = kinds;
  if (graph_expand) request.graph_expand = graph_expand;
  if (as_of) request.as_of = as_of;
  if (payload_filter) request.payload_filter = payload_filter;
  return request;
}

}  // namespace viduvurar::agent
