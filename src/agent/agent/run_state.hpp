// The run state machine's states and the context its transitions share.
//
//   Plan -> SelectTask | Replan(ExplicitReplan) | Converge | Terminated
//   SelectTask -> Replan | Converge | DispatchTools(step 0) | Observe(direct)
//   React -> Replan(BudgetPressure) | DispatchTools | Observe(direct)
//   DispatchTools -> Observe(via dispatch)
//   Observe -> Terminated(drift) | Replan | Converge | SelectTask | React(step + 1)
//   Replan -> Plan | Terminated(incomplete)
//   Converge -> Terminated | Plan
//
// One RunState per run, owned by the driver and moved into each transition;
// one RunContext per run, borrowed by every transition. Nothing is shared
// between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent/budget.hpp"
#include "agent/agent/config.hpp"
#include "agent/graph/belief_graph.hpp"
#include "agent/tools/registry.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

struct ReplanReason {
  enum class Kind : std::uint8_t { TaskFailed = 0, CoInstViolation, ExplicitReplan, BudgetPressure };
  Kind kind = Kind::ExplicitReplan;
  std::uint64_t task = 0;  // TaskFailed and CoInstViolation

  // "TaskFailed(12)", "CoInstViolation(12)", "ExplicitReplan", "BudgetPressure".
  std::string debug_form() const;
};

// One dispatched call with the outcome of its last attempt.
struct ToolResult {
  llm::ToolCall call;
  Result<std::string, ToolError> outcome;
};

struct PlanState {};
struct SelectTaskState {};
struct ReactState {
  std::uint64_t task = 0;
  std::uint32_t step = 0;
  std::vector<llm::ChatMessage> transcript;
};
struct DispatchToolsState {
  std::uint64_t task = 0;
  std::uint32_t step = 0;
  llm::CompletionResponse response;
  std::vector<llm::ChatMessage> transcript;
};
struct ObserveState {
  std::uint64_t task = 0;
  std::uint32_t step = 0;
  std::vector<ToolResult> results;
  std::optional<std::string> answer;  // the response content when it had no tool calls
  bool via_dispatch = false;
  llm::CompletionResponse response;  // via dispatch: the response the results answer
  std::vector<llm::ChatMessage> transcript;
};
struct ReplanState {
  ReplanReason reason;
};
struct ConvergeState {};
struct TerminatedState {
  Termination termination;
};

using RunState = std::variant<PlanState, SelectTaskState, ReactState, DispatchToolsState, ObserveState,
                              ReplanState, ConvergeState, TerminatedState>;

struct RunContext {
  RunUsage usage;
  std::optional<std::uint64_t> goal_id;
  std::optional<std::uint64_t> self_model_id;
  std::string prompt;
  llm::LlmClientHandle client;
  BeliefGraph& graph;
  ToolRegistry& tools;
  const AgentBudget& budget;
  const AgentConfig& config;
  std::uint32_t replans = 0;
  std::uint32_t drift_count = 0;
  bool replan_requested = false;
};

}  // namespace viduvurar::agent
