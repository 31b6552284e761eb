/*
 * Makes one model call between two budget checks, against private copies of the budget limits and
 * the usage. The call's record goes into a sink shared with the search, which empties it through
 * take. The usage snapshot carries over from one complete to the next, so later calls are tested
 * against what earlier ones spent.
 */
#include "agent/agent/guarded_completer.hpp"

#include "common/panic.hpp"

namespace viduvurar::agent {

void CallSink::append(LlmCallRecord record) {
  VIDU_ASSERT(!borrowed_, "call sink borrowed twice");
  borrowed_ = true;
  records_.push_back(std::move(record));
  borrowed_ = false;
}

std::vector<LlmCallRecord> CallSink::take() {
  VIDU_ASSERT(!borrowed_, "call sink borrowed twice");
  // Leaves a fresh vector behind, so a second take returns only what was appended in between.
  return std::exchange(records_, {});
}

GuardedCompleter::GuardedCompleter(const AgentBudget& budget, const RunUsage& usage,
                                   llm::LlmClientHandle client, std::shared_ptr<CallSink> sink)
    : client_(std::move(client)), sink_(std::move(sink)) {
  budget_.max_cost_usd = budget.max_cost_usd;
  budget_.max_tokens = budget.max_tokens;
  budget_.max_wall_secs = budget.max_wall_secs;
  usage_.tokens_known = usage.tokens_known;
  usage_.tokens = usage.tokens;
  usage_.cost_known = usage.cost_known;
  usage_.cost_usd = usage.cost_usd;
  usage_.start = usage.start;
}

Result<llm::CompletionResponse, ProposalError> GuardedCompleter::complete(
    const llm::CompletionRequest& request) {
  if (auto before = completion_budget_check(budget_, usage_); !before.ok())
    return Err{ProposalError::operator_failure(before.error().display())};
  // The backend error is a placeholder until the call returns; model id and wire profile are read
  // before the call.
  LlmCallRecord record{request, Err{llm::LlmError::backend({})}, std::string(client_->model_id()),
                       client_->wire_profile(), 1};
  record.outcome = client_->complete(request);
  // Copied because the record is about to move into the sink, while the charge and the return
  // value still need the outcome.
  auto outcome = record.outcome;
  sink_->append(std::move(record));
  charge_call(usage_, outcome);
  if (auto after = completion_budget_check(budget_, usage_); !after.ok())
    return Err{ProposalError::operator_failure(after.error().display())};
  if (!outcome.ok()) return Err{ProposalError(std::move(outcome).error())};
  return std::move(outcome).value();
}

}  // namespace viduvurar::agent
