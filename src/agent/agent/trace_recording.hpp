// Recording language-model calls: every call of a run or a discovery search
// is charged to the run's usage and stored as an immutable llm_trace atom
// (trace_format.hpp has the stored form).
#pragma once

#include <vector>

#include "agent/agent/budget.hpp"
#include "agent/agent/error.hpp"
#include "agent/agent/prompts.hpp"
#include "agent/graph/belief_graph.hpp"
#include "agent/graph/replay_client.hpp"
#include "agent/graph/trace_format.hpp"

namespace viduvurar::agent {

// {"hash":digest,"node":id,"source":"override"|"shipped_default","version":n}
sql::JsonValue prompt_provenance(const ResolvedPrompt& prompt);

// Charges every call to `usage` (before anything is stored), then stores one
// trace per call in order. A storage failure stops there and returns the
// trace-persistence error carrying a usage snapshot, the cause, how many
// traces of the batch were stored and every record of the batch; the traces
// stored before it stay. An empty list stores nothing.
Result<void, AgentError> record_llm_calls(RunUsage& usage, BeliefGraph& graph,
                                          std::vector<LlmCallRecord> calls, const ResolvedPrompt& prompt);

// A replay client over the graph's traces: the model id of the newest trace
// (NoTraces when there is none or it has no string model id) and every
// recorded outcome, the newest recording of a request winning.
Result<std::shared_ptr<ReplayClient>, GraphError> replay_client_from(BeliefGraph& graph);

}  // namespace viduvurar::agent
