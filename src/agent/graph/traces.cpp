// llm_trace atoms: storing one traced call and reading the traces back.
#include "agent/graph/belief_graph.hpp"
#include "agent/graph/payload_read.hpp"

namespace viduvurar::agent {

// Keeps each traced LLM call as one immutable atom and reads such atoms back. The request hash
// goes into the atom's text and the rest into a JSON payload, so the member names written here
// must match those the two readers look up. One reader takes the model name from the newest trace
// alone; the other pairs the hash with the stored response for the traces it lists.
Result<std::uint64_t, GraphError> BeliefGraph::record_llm_call(const std::string& request_hash,
                                                               const std::string& model_id,
                                                               const sql::JsonValue& response,
                                                               std::optional<double> cost_usd,
                                                               const sql::JsonValue* prompt) {
  sql::JsonValue payload = sql::JsonValue::object();
  payload.set("model_id", sql::JsonValue::string(model_id));
  payload.set("response", response);
  payload.set("recorded_at_micros", json_int(now_micros()));
  // An unknown cost is written as null, whereas a missing prompt leaves its member out altogether.
  payload.set("cost_usd", cost_usd ? json_f64(*cost_usd) : sql::JsonValue::null());
  if (prompt) payload.set("prompt", *prompt);
  NewGraphAtom atom;
  atom.kind = std::string(kKindLlmTrace);
  atom.text = request_hash;
  atom.payload = std::move(payload);
  atom.immutable = true;
  return store_->remember(atom);
}

Result<std::optional<std::string>, GraphError> BeliefGraph::llm_model_id() {
  const auto newest = VIDU_TRY(store_->fetch_last(kKindLlmTrace));
  // Having no trace yet is a success with an empty optional, not an error.
  if (!newest) return std::optional<std::string>();
  return optional_string(newest->payload, "model_id");
}

Result<std::vector<std::pair<std::string, sql::JsonValue>>, GraphError> BeliefGraph::load_llm_traces() {
  auto atoms = VIDU_TRY(list_kind(kKindLlmTrace, kTraceLimit));
  std::vector<std::pair<std::string, sql::JsonValue>> out;
  out.reserve(atoms.size());
  for (GraphAtom& a : atoms) {
    if (a.payload.kind() != sql::JsonKind::Object) continue;
    const sql::JsonValue* response = a.payload.find("response");
    if (!response) continue;
    // The hash can be moved because the atoms are local, while the response is copied through a
    // const pointer. Repeated hashes are not merged: two traces of one request give two pairs.
    out.emplace_back(std::move(a.text), *response);
  }
  return out;
}

}  // namespace viduvurar::agent
