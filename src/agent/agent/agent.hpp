// Agent and its run: the record a host builds (memory region, language
// model, tools, budget, configuration) and `run_agent`, the driver that
// takes one goal prompt through the run state machine to an AgentReport.
//
// The driver: a fresh RunUsage; state Plan; before every transition except
// one out of Converge the transition budget test (a failure terminates
// without counting a step); each transition adds a step, a budget error from
// a call inside it terminates with its outcome (and counts); any other error
// fails the run, carrying the usage. Afterwards: the goal's status (success
// leaves it achieved, drift_exceeded abandoned, anything else active), the
// done tasks counted, the final answer (the last "answer" evidence of the
// goal) and the audit chain's verdict. Atoms stored before a failure stay.
//
// Runs on the caller's thread; one run owns its context. A cancellation is
// the database's token, which every memory-store call polls: its error
// passes through, what was stored stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent/budget.hpp"
#include "agent/agent/config.hpp"
#include "agent/agent/error.hpp"
#include "agent/agent/run_state.hpp"
#include "agent/graph/belief_graph.hpp"
#include "agent/tools/registry.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

struct AgentReport {
  std::optional<std::uint64_t> goal_id;
  std::optional<std::string> final_answer;
  std::uint64_t tasks_done = 0;
  Termination terminated;
  bool chain_valid = false;

  std::string_view terminated_by() const noexcept { return terminated_by_text(terminated.by); }
  // The report name of the cap that fired, when terminated_by is budget_exceeded.
  std::optional<std::string_view> budget_exceeded() const noexcept;
};

// "request_replan": ask the planner to revise the plan. No permissions; the
// call ignores its arguments and returns {"replan":true}.
class RequestReplanTool final : public Tool {
 public:
  ToolSpec spec() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;
};

class Agent {
 public:
  // Takes the registry over and registers "request_replan" unless a tool of
  // that name is registered already.
  Agent(std::shared_ptr<GraphStore> store, llm::LlmClientHandle client, ToolRegistry tools = {},
        AgentBudget budget = {}, AgentConfig config = {});

  BeliefGraph& graph() noexcept { return *graph_; }
  // A new handle over the agent's region, with caches of its own.
  std::unique_ptr<BeliefGraph> new_graph_handle() const { return std::make_unique<BeliefGraph>(store_); }
  ToolRegistry& tools() noexcept { return tools_; }
  const AgentBudget& budget() const noexcept { return budget_; }
  const AgentConfig& config() const noexcept { return config_; }
  AgentConfig& config() noexcept { return config_; }
  const llm::LlmClientHandle& client() const noexcept { return client_; }

 private:
  std::shared_ptr<GraphStore> store_;
  std::unique_ptr<BeliefGraph> graph_;
  llm::LlmClientHandle client_;
  ToolRegistry tools_;
  AgentBudget budget_;
  AgentConfig config_;
};

// One transition; never loops over states itself.
Result<RunState, AgentError> run_transition(RunContext& ctx, RunState state);

Result<AgentReport, AgentError> run_agent(Agent& agent, std::string prompt);

}  // namespace viduvurar::agent
