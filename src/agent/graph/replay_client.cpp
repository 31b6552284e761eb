/*
 * Indexes recorded outcomes by request hash at construction, then answers each request by hashing
 * it, looking it up and letting replay_outcome rebuild the response or failure.
 */
#include "agent/graph/replay_client.hpp"

#include <fmt/format.h>

#include "agent/graph/trace_format.hpp"
#include "llm/canonical.hpp"

namespace viduvurar::agent {

ReplayClient::ReplayClient(std::string model_id, std::vector<std::pair<std::string, sql::JsonValue>> traces)
    : model_id_(std::move(model_id)) {
  map_.reserve(traces.size());
  // insert_or_assign lets the later of two equal hashes win; emplace would keep the oldest
  // recording.
  for (auto& [hash, outcome] : traces) map_.insert_or_assign(std::move(hash), std::move(outcome));
}

Result<llm::CompletionResponse, llm::LlmError> ReplayClient::complete(
    const llm::CompletionRequest& request) const {
  const std::string hash = llm::request_hash(model_id_, request);
  const auto it = map_.find(hash);
  if (it == map_.end()) {
    // Relaxed order is enough because no other data is published through the counter.
    misses_.fetch_add(1, std::memory_order_relaxed);
    return Err{llm::LlmError::backend(fmt::format("replay: no recorded response for {}", hash))};
  }
  return replay_outcome(it->second);
}

llm::WireProfile ReplayClient::wire_profile() const { return llm::in_process_profile(); }

}  // namespace viduvurar::agent
