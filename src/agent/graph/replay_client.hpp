// ReplayClient: an LlmClient that answers each request with the response
// recorded for the same request hash, and replays a recorded provider
// failure as the same failure, without contacting any provider.
//
// Invariants:
// - The map (request hash -> recorded outcome object) is built once from the
//   traces in the order given, oldest first: a later recording of a hash
//   replaces an earlier one, so the newest wins. It is never changed after.
// - The hash is `llm::request_hash` with the recorded model id as prefix, so
//   the same request recorded under another model id is a miss.
// - A miss is the backend error "replay: no recorded response for {hash}"
//   and adds 1 to the miss counter (atomic): 0 after a faithful replay.
// - Shareable between threads: everything but the counter is read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm/completion.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

class ReplayClient final : public llm::LlmClient {
 public:
  // `traces`: (request hash, recorded outcome object) pairs, oldest first.
  ReplayClient(std::string model_id, std::vector<std::pair<std::string, sql::JsonValue>> traces);

  Result<llm::CompletionResponse, llm::LlmError> complete(
      const llm::CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_id_; }
  llm::WireProfile wire_profile() const override;
  bool supports_strict_schema() const noexcept override { return false; }
  std::uint64_t count_tokens(const std::vector<llm::ChatMessage>&) const override { return 0; }

  // Requests that found no recorded response so far.
  std::uint32_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }
  std::size_t recorded() const noexcept { return map_.size(); }

 private:
  std::string model_id_;
  std::unordered_map<std::string, sql::JsonValue> map_;
  mutable std::atomic<std::uint32_t> misses_{0};
};

}  // namespace viduvurar::agent
