// TraceEvictionPolicy (which llm_trace atoms `BeliefGraph.evict_traces`
// forgets) and the eviction itself.
//
// Victims are chosen over the region's traces in ascending id order:
//   keep_last_n(n)        all but the n newest
//   by_age(d)             recorded_at_micros < now - d (saturating); a payload
//                         without an integer stamp counts as 0
//   by_total_cost(c)      walking from the newest with a running sum of the
//                         finite costs (others 0): the first trace that takes
//                         the sum above c (or any trace when c is NaN) and
//                         every older one
// Only llm_trace atoms are ever considered; they are deleted without the
// immutability check and without an erasure receipt.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "agent/graph/error.hpp"
#include "agent/graph/graph_store.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "common/result.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

namespace trace_eviction {
struct KeepLastN {
  std::uint64_t n = 0;
};
struct ByAge {
  std::int64_t older_than_micros = 0;
};
struct ByTotalCost {
  double max_cost_usd = 0.0;
};
}  // namespace trace_eviction

struct TraceEvictionPolicyRecord {
  std::variant<trace_eviction::KeepLastN, trace_eviction::ByAge, trace_eviction::ByTotalCost> rule;
};

extern PyClass<TraceEvictionPolicyRecord> trace_eviction_policy_class;

// The ids of the victims among `traces` (ascending id), in id order.
std::vector<std::int64_t> trace_victims(const std::vector<agent::GraphAtom>& traces,
                                        const TraceEvictionPolicyRecord& policy, std::int64_t now_micros);

// Reads the region's traces (more than 1000000 refused), chooses the victims
// and deletes them; how many were deleted. Nothing is deleted when the
// database's cancellation token is tripped. Runs without the interpreter lock.
Result<std::uint64_t, agent::GraphError> evict_traces(agent::MemoryGraphStore& store,
                                                      const TraceEvictionPolicyRecord& policy);

}  // namespace viduvurar::python
