// The pieces of one run transition: the loop's completion call, execution
// calls and tool dispatch, the planner and the constraint critic, the
// acceptance critic and replanning. run_transition (agent.hpp) strings them
// together.
//
// Every language-model call of a run goes through `completion_call`: the
// configuration's temperature and seed are set, the budget is tested before
// the call, the call is charged and traced, the budget is tested again (a
// failure discards the response), a client error is returned as it is, and
// the finish reasons tool_use-without-a-call, refusal, content_filter and
// error become backend errors. Since a failed call (other than a request
// refused before sending) makes the run's usage unknown, it ends the run as
// "token_usage_unavailable" with the failure only in its trace.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/agent/error.hpp"
#include "agent/agent/run_state.hpp"

namespace viduvurar::agent {

Result<llm::CompletionResponse, AgentError> completion_call(RunContext& ctx, llm::CompletionRequest request,
                                                            const ResolvedPrompt& prompt);

// The messages of an execution call of the task (system, user, transcript).
Result<std::vector<llm::ChatMessage>, AgentError> execute_prompt(
    RunContext& ctx, const Task& task, const ResolvedPrompt& prompt,
    const std::vector<llm::ChatMessage>& transcript);
// One execution call: the messages above and every registered tool's spec.
Result<llm::CompletionResponse, AgentError> execution_call(RunContext& ctx, const Task& task,
                                                           const std::vector<llm::ChatMessage>& transcript);

// Runs the calls in order, each with its retry allowance; calls the stored
// goal's constraints withhold are not run (see the .cpp).
Result<std::vector<ToolResult>, AgentError> dispatch_tools(RunContext& ctx,
                                                           const std::vector<llm::ToolCall>& calls);

std::vector<llm::ChatMessage> extend_transcript(std::vector<llm::ChatMessage> transcript,
                                                const llm::CompletionResponse& response,
                                                const std::vector<ToolResult>& results);

// "tool error: {}" with the error's text, or the result text.
std::string tool_result_text(const ToolResult& result);

// ---- planning and constraints -------------------------------------------------

llm::ToolSpec submit_plan_tool_spec();
llm::ToolSpec verdict_tool_spec();

struct Verdict {
  bool satisfied = false;
  std::string reason;
};
// The first call named exactly "verdict", when its arguments are an object
// with a boolean "satisfied".
std::optional<Verdict> parse_verdict(const std::vector<llm::ToolCall>& calls);

// What the goal's constraints say, from their wording (ASCII case ignored).
struct ConstraintModes {
  bool no_write = false;
  bool allowed_mode = false;
  std::vector<std::string> allowed;  // registered names, as registered
};
ConstraintModes constraint_modes(const Goal& goal, const ToolRegistry& tools);
// The deterministic filter for one call: registered, allowed, not writing
// under no-write.
bool call_passes_filter(const ConstraintModes& modes, const ToolRegistry& tools, std::string_view name);

Result<RunState, AgentError> handle_plan(RunContext& ctx);
Result<bool, AgentError> plan_and_check_constraints(RunContext& ctx, const Goal& goal,
                                                    const std::vector<llm::ToolCall>& dispatched);

// ---- acceptance and replanning -----------------------------------------------

Result<bool, AgentError> early_acceptance(RunContext& ctx, const Goal& goal);
Result<bool, AgentError> converge_acceptance(
    RunContext& ctx, const Goal& goal, const std::vector<std::pair<std::string, std::string>>& evidence);
Result<bool, AgentError> acceptance_check(RunContext& ctx, const Goal& goal,
                                          const std::vector<std::pair<std::string, std::string>>& evidence);
Result<RunState, AgentError> replan(RunContext& ctx, const ReplanReason& reason);

}  // namespace viduvurar::agent
