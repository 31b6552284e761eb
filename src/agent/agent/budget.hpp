// AgentBudget and RunUsage: the hard caps of an agent run or a discovery
// search, what the run has used so far, the rule by which each
// language-model call is charged, and the two budget tests.
//
// Invariants:
// - Known-ness only goes from true to false: once a call's token usage (or
//   cost) was not established, every later test fails with usage
//   unavailable (the cost form only while a cost cap is set).
// - A test that fails before a call makes no call; one that fails after a
//   call discards the call's result (the caller's side of the contract).
// - A budget is never refilled; a RunUsage belongs to one run.
//
// Test orders, first failure wins:
//   completion test (before and after every call):
//     wall refresh, cost limit valid, tokens known, tokens < max, [cost cap set:
//     cost known and finite >= 0, cost < max], wall < max
//   transition test (before every run transition but those out of Converge):
//     wall refresh, cost limit valid, steps, tokens known, tokens, wall,
//     [cost cap set: cost known, cost], proposals, checker calls
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

using Clock = std::chrono::steady_clock;

struct AgentBudget {
  std::uint32_t max_steps = 50;
  std::uint64_t max_tokens = 1000000;
  std::uint64_t max_wall_secs = 600;
  std::optional<double> max_cost_usd;  // not checked at construction
  std::uint32_t max_proposals = 100000;
  std::uint32_t max_checker_calls = 1000000;
};

enum class BudgetDimension : std::uint8_t { Steps = 0, Tokens, Wall, Cost, Proposals, CheckerCalls };

// "Steps", "Tokens", "Wall", "Cost", "Proposals", "CheckerCalls".
std::string_view dimension_error_name(BudgetDimension d) noexcept;
// "steps", "tokens", "wall", "cost", "proposals", "checker_calls".
std::string_view dimension_report_name(BudgetDimension d) noexcept;

struct RunUsage {
  bool tokens_known = true;
  std::uint64_t tokens = 0;
  bool cost_known = true;
  double cost_usd = 0.0;
  std::uint64_t wall_secs = 0;
  std::uint32_t steps = 0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  Clock::time_point start = Clock::now();

  // Whole seconds from the start to now (0 for a clock reading before it).
  void refresh_wall() noexcept;
};

class BudgetError {
 public:
  enum class Kind : std::uint8_t { Exceeded = 0, UsageUnavailable, InvalidCostLimit };

  static BudgetError exceeded(BudgetDimension d) { return {Kind::Exceeded, d, false}; }
  static BudgetError token_usage_unavailable() {
    return {Kind::UsageUnavailable, BudgetDimension::Tokens, false};
  }
  static BudgetError cost_usage_unavailable() {
    return {Kind::UsageUnavailable, BudgetDimension::Cost, true};
  }
  static BudgetError invalid_cost_limit() { return {Kind::InvalidCostLimit, BudgetDimension::Cost, false}; }

  Kind kind() const noexcept { return kind_; }
  BudgetDimension dimension() const noexcept { return dimension_; }
  bool is_cost_usage() const noexcept { return cost_; }

  // "budget exceeded: {}", "token usage is unavailable; the token budget
  // cannot be checked", "cost is unavailable; the cost budget cannot be
  // checked", "max_cost_usd must be finite and nonnegative".
  std::string display() const;

  bool operator==(const BudgetError&) const = default;

 private:
  BudgetError(Kind k, BudgetDimension d, bool cost) : kind_(k), dimension_(d), cost_(cost) {}
  Kind kind_;
  BudgetDimension dimension_;
  bool cost_;
};

// How a run ended: `terminated_by` of the report, with the dimension for
// BudgetExceeded.
enum class TerminatedBy : std::uint8_t {
  Success = 0,
  Incomplete,
  DriftExceeded,
  BudgetExceeded,
  TokenUsageUnavailable,
  CostUsageUnavailable,
  InvalidCostLimit,
};

// "success", "incomplete", "drift_exceeded", "budget_exceeded",
// "token_usage_unavailable", "cost_usage_unavailable", "invalid_cost_limit".
std::string_view terminated_by_text(TerminatedBy t) noexcept;

struct Termination {
  TerminatedBy by = TerminatedBy::Incomplete;
  std::optional<BudgetDimension> dimension;  // BudgetExceeded only
  bool operator==(const Termination&) const = default;
};

// The run outcome a budget error maps to.
Termination termination_of(const BudgetError& e) noexcept;

// Absent, or finite and not negative (-0.0 is valid).
bool cost_limit_valid(const AgentBudget& budget) noexcept;

// Applies one call's outcome to the usage.
void charge_call(RunUsage& usage, const Result<llm::CompletionResponse, llm::LlmError>& outcome) noexcept;

Result<void, BudgetError> completion_budget_check(const AgentBudget& budget, RunUsage& usage) noexcept;
std::optional<Termination> transition_budget_check(const AgentBudget& budget, RunUsage& usage) noexcept;

}  // namespace viduvurar::agent
