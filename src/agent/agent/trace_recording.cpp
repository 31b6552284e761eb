/*
 * Turns finished model calls into usage charges and stored traces, and stored traces back into a
 * client that replays them. Each trace is keyed by the hash of its model id and request. A batch
 * shares one prompt provenance, so its calls must come from the same resolved prompt.
 */
#include "agent/agent/trace_recording.hpp"

#include "agent/graph/payload_read.hpp"
#include "llm/canonical.hpp"

namespace viduvurar::agent {

sql::JsonValue prompt_provenance(const ResolvedPrompt& prompt) {
  sql::JsonValue p = sql::JsonValue::object();
  p.set("hash", sql::JsonValue::string(prompt.digest));
  p.set("node", sql::JsonValue::string(std::string(prompt_id_name(prompt.id))));
  p.set("source", sql::JsonValue::string(prompt.overridden ? "override" : "shipped_default"));
  p.set("version", json_uint(prompt.version));
  return p;
}

Result<void, AgentError> record_llm_calls(RunUsage& usage, BeliefGraph& graph,
                                          std::vector<LlmCallRecord> calls, const ResolvedPrompt& prompt) {
  // A pass of its own, so the usage snapshot of a failure also counts calls whose traces were not
  // reached.
  for (const LlmCallRecord& c : calls) charge_call(usage, c.outcome);
  const sql::JsonValue provenance = prompt_provenance(prompt);
  std::size_t confirmed = 0;
  for (const LlmCallRecord& c : calls) {
    const std::string hash = llm::request_hash(c.model_id, c.request);
    auto stored = graph.record_llm_call(hash, c.model_id, trace_outcome(c.outcome, c.attempt),
                                        trace_cost(c.outcome), &provenance);
    if (stored.ok()) {
      ++confirmed;
      continue;
    }
    usage.refresh_wall();
    // If the second of three stores fails, confirmed is 1 and retained holds all three, so the
    // first confirmed entries are those already stored.
    TracePersistenceFailure failure{usage, std::move(stored).error(), confirmed, {}};
    failure.retained.reserve(calls.size());
    for (LlmCallRecord& r : calls) {
      // Hashed before the record is moved into the retained trace.
      std::string h = llm::request_hash(r.model_id, r.request);
      failure.retained.push_back(RetainedTrace{std::move(r), std::move(h), prompt});
    }
    return Err{AgentError(std::move(failure))};
  }
  return {};
}

Result<std::shared_ptr<ReplayClient>, GraphError> replay_client_from(BeliefGraph& graph) {
  auto model = VIDU_TRY(graph.llm_model_id());
  if (!model) return Err{GraphError::no_traces()};
  auto traces = VIDU_TRY(graph.load_llm_traces());
  return std::make_shared<ReplayClient>(std::move(*model), std::move(traces));
}

}  // namespace viduvurar::agent
