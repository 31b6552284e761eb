// GuardedCompleter: the budget-guarded Completer a discovery search hands to
// its proposal operator for one `propose` or `repair` call.
//
// One call: (1) the completion-time budget test on the completer's usage
// snapshot; a failure returns the budget error's text as an operator failure
// and makes no call; (2) the client's model id and wire profile, then one
// `complete`; (3) the call's LlmCallRecord (attempt 1) appended to the call
// sink shared with the search, which records the calls after the operator
// returns; (4) the outcome charged to the snapshot; (5) the test again: a
// failure drops the response (or the client's error) and returns the budget
// text; otherwise the response, or the client's LlmError unchanged.
//
// Invariants: the snapshot starts from the search's usage (tokens and cost
// with their known flags, and the start instant) and only this completer
// changes it; the sink is borrowed exclusively for each append (a nested
// borrow is an internal failure). Single-threaded, like the search.
#pragma once

#include <memory>
#include <vector>

#include "agent/agent/budget.hpp"
#include "agent/agent/completer.hpp"
#include "agent/graph/trace_format.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

// The calls made through guarded completers, shared with the search.
class CallSink {
 public:
  void append(LlmCallRecord record);
  // Everything appended so far; the sink is empty afterwards.
  std::vector<LlmCallRecord> take();
  std::size_t size() const noexcept { return records_.size(); }

 private:
  std::vector<LlmCallRecord> records_;
  bool borrowed_ = false;
};

class GuardedCompleter final : public Completer {
 public:
  GuardedCompleter(const AgentBudget& budget, const RunUsage& usage, llm::LlmClientHandle client,
                   std::shared_ptr<CallSink> sink);

  Result<llm::CompletionResponse, ProposalError> complete(const llm::CompletionRequest& request) override;

  const RunUsage& usage() const noexcept { return usage_; }

 private:
  AgentBudget budget_;  // only max_cost_usd, max_tokens and max_wall_secs are read
  RunUsage usage_;
  llm::LlmClientHandle client_;
  std::shared_ptr<CallSink> sink_;
};

}  // namespace viduvurar::agent
