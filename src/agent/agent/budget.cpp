/*
 * Keeps the account of what an agent run has spent and decides whether it may go on. charge_call
 * folds the outcome of each model call into a RunUsage, and the two check functions refresh its
 * wall time and compare it with an AgentBudget. completion_budget_check answers with a
 * BudgetError, which termination_of turns into a Termination, while transition_budget_check yields
 * the Termination directly. Usage that becomes unknown stays unknown, since nothing here sets the
 * known flags back to true. A limit counts as used up once usage equals it.
 */
#include "agent/agent/budget.hpp"

#include <cmath>

namespace viduvurar::agent {
namespace {

// NaN and the infinities fail the isfinite test, so a sum spoiled by either is rejected as well as
// a negative one.
bool finite_nonnegative(double v) noexcept { return std::isfinite(v) && v >= 0; }

}  // namespace

std::string_view dimension_error_name(BudgetDimension d) noexcept {
  switch (d) {
    case BudgetDimension::Steps: return "Steps";
    case BudgetDimension::Tokens: return "Tokens";
    case BudgetDimension::Wall: return "Wall";
    case BudgetDimension::Cost: return "Cost";
    case BudgetDimension::Proposals: return "Proposals";
    case BudgetDimension::CheckerCalls: return "CheckerCalls";
  }
  // Reached only when the value matches no enumerator; the result is then an empty view.
  return {};
}

// Unlike dimension_error_name, which feeds BudgetError::display, these names are lower case with
// underscores: CheckerCalls becomes checker_calls.
std::string_view dimension_report_name(BudgetDimension d) noexcept {
  switch (d) {
    case BudgetDimension::Steps: return "steps";
    case BudgetDimension::Tokens: return "tokens";
    case BudgetDimension::Wall: return "wall";
    case BudgetDimension::Cost: return "cost";
    case BudgetDimension::Proposals: return "proposals";
    case BudgetDimension::CheckerCalls: return "checker_calls";
  }
  return {};
}

void RunUsage::refresh_wall() noexcept {
  const auto now = Clock::now();
  // A start at or after now gives 0, as a negative duration cast to unsigned would become huge and
  // trip the wall limit. Seconds are truncated: 59.9 s counts as 59.
  wall_secs =
      now <= start
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

std::string BudgetError::display() const {
  switch (kind_) {
    case Kind::Exceeded: return "budget exceeded: " + std::string(dimension_error_name(dimension_));
    case Kind::UsageUnavailable:
      return cost_ ? "cost is unavailable; the cost budget cannot be checked"
                   : "token usage is unavailable; the token budget cannot be checked";
    case Kind::InvalidCostLimit: return "max_cost_usd must be finite and nonnegative";
  }
  return {};
}

std::string_view terminated_by_text(TerminatedBy t) noexcept {
  switch (t) {
    case TerminatedBy::Success: return "success";
    case TerminatedBy::Incomplete: return "incomplete";
    case TerminatedBy::DriftExceeded: return "drift_exceeded";
    case TerminatedBy::BudgetExceeded: return "budget_exceeded";
    case TerminatedBy::TokenUsageUnavailable: return "token_usage_unavailable";
    case TerminatedBy::CostUsageUnavailable: return "cost_usage_unavailable";
    case TerminatedBy::InvalidCostLimit: return "invalid_cost_limit";
  }
  return {};
}

// Only an exceeded budget carries a dimension; the other outcomes leave it empty.
Termination termination_of(const BudgetError& e) noexcept {
  switch (e.kind()) {
    case BudgetError::Kind::Exceeded: return {TerminatedBy::BudgetExceeded, e.dimension()};
    case BudgetError::Kind::UsageUnavailable:
      return {e.is_cost_usage() ? TerminatedBy::CostUsageUnavailable : TerminatedBy::TokenUsageUnavailable,
              {}};
    case BudgetError::Kind::InvalidCostLimit: return {TerminatedBy::InvalidCostLimit, {}};
  }
  return {};
}

// A missing limit is valid, and so is 0, which the checks then treat as already reached.
bool cost_limit_valid(const AgentBudget& budget) noexcept {
  return !budget.max_cost_usd || finite_nonnegative(*budget.max_cost_usd);
}

void charge_call(RunUsage& usage, const Result<llm::CompletionResponse, llm::LlmError>& outcome) noexcept {
  if (!outcome.ok()) {
    if (outcome.error().kind() == llm::LlmError::Kind::UnsupportedRequest) return;  // nothing was sent
    // The provider may have charged for a request whose usage never came back.
    usage.tokens_known = false;
    usage.cost_known = false;
    // NaN survives later additions, so no following call can make the total look usable again.
    usage.cost_usd = std::nan("");
    return;
  }
  const auto& u = outcome.value().usage;
  // A response without usage keeps the sums so far but marks both as unknown, since they no longer
  // cover every call.
  if (!u) {
    usage.tokens_known = false;
    usage.cost_known = false;
    return;
  }
  if (usage.tokens_known) {
    const std::uint64_t add = std::uint64_t{u->input_tokens} + u->output_tokens;
    // Tested by subtraction so that the test itself cannot wrap. With tokens at UINT64_MAX - 10,
    // adding 10 still fits, while adding 11 marks the count unknown instead of wrapping to a small
    // number that would pass the limit.
    if (usage.tokens > UINT64_MAX - add)
      usage.tokens_known = false;
    else
      usage.tokens += add;
  }
  if (u->cost_usd) usage.cost_usd += *u->cost_usd;
  // The total stays known only if it was known before, this call reported a cost, and both that
  // cost and the new sum are finite and nonnegative.
  usage.cost_known = usage.cost_known && u->cost_usd && finite_nonnegative(*u->cost_usd) &&
                     finite_nonnegative(usage.cost_usd);
}

// Steps, proposals and checker calls are not tested here. The order of tests picks the error when
// several apply.
Result<void, BudgetError> completion_budget_check(const AgentBudget& b, RunUsage& u) noexcept {
  u.refresh_wall();
  if (!cost_limit_valid(b)) return Err{BudgetError::invalid_cost_limit()};
  if (!u.tokens_known) return Err{BudgetError::token_usage_unavailable()};
  // With a limit of 1000, usage of 999 still passes, so the call that follows may overshoot; at
  // 1000 it is refused.
  if (u.tokens >= b.max_tokens) return Err{BudgetError::exceeded(BudgetDimension::Tokens)};
  // Unknown cost matters only when a cost limit is set, whereas unknown tokens stop the run
  // regardless.
  if (b.max_cost_usd) {
    if (!u.cost_known || !finite_nonnegative(u.cost_usd)) return Err{BudgetError::cost_usage_unavailable()};
    if (u.cost_usd >= *b.max_cost_usd) return Err{BudgetError::exceeded(BudgetDimension::Cost)};
  }
  if (u.wall_secs >= b.max_wall_secs) return Err{BudgetError::exceeded(BudgetDimension::Wall)};
  return {};
}

// Returns nullopt when the run may continue. Wall time is tested before cost here, the reverse of
// completion_budget_check, so a run past both limits reports Wall here and Cost there.
std::optional<Termination> transition_budget_check(const AgentBudget& b, RunUsage& u) noexcept {
  u.refresh_wall();
  if (!cost_limit_valid(b)) return Termination{TerminatedBy::InvalidCostLimit, {}};
  const auto exceeded = [](BudgetDimension d) { return Termination{TerminatedBy::BudgetExceeded, d}; };
  if (u.steps >= b.max_steps) return exceeded(BudgetDimension::Steps);
  if (!u.tokens_known) return Termination{TerminatedBy::TokenUsageUnavailable, {}};
  if (u.tokens >= b.max_tokens) return exceeded(BudgetDimension::Tokens);
  if (u.wall_secs >= b.max_wall_secs) return exceeded(BudgetDimension::Wall);
  if (b.max_cost_usd) {
    if (!u.cost_known || !finite_nonnegative(u.cost_usd))
      return Termination{TerminatedBy::CostUsageUnavailable, {}};
    if (u.cost_usd >= *b.max_cost_usd) return exceeded(BudgetDimension::Cost);
  }
  if (u.proposals >= b.max_proposals) return exceeded(BudgetDimension::Proposals);
  if (u.checker_calls >= b.max_checker_calls) return exceeded(BudgetDimension::CheckerCalls);
  return std::nullopt;
}

}  // namespace viduvurar::agent
