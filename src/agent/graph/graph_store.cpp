#include "agent/graph/graph_store.hpp"

namespace viduvurar::agent {

RecallRequest RecallContext::apply(RecallRequest request) const {
  request.weights = weights;
  if (!kinds.empty()) request.kinds = kinds;
  if (graph_expand) request.graph_expand = graph_expand;
  if (as_of) request.as_of = as_of;
  if (payload_filter) request.payload_filter = payload_filter;
  return request;
}

}  // namespace viduvurar::agent
