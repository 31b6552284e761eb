// The loop's completion call, execution calls and tool dispatch.
#include <algorithm>

#include "agent/agent/loop.hpp"
#include "agent/agent/trace_recording.hpp"

namespace viduvurar::agent {
namespace {

// The finish reasons that end a run although the call succeeded.
std::optional<std::string_view> disposition_failure(const llm::CompletionResponse& r) {
  switch (r.finish_reason) {
    case llm::FinishReason::ToolUse:
      // Tool use counts as a failure only when the call list is empty. The returned views point at
      // string literals, so they outlive the response.
      if (r.tool_calls.empty()) return "provider reported tool use without a dispatchable tool call";
      return std::nullopt;
    case llm::FinishReason::Refusal: return "provider refused the request";
    case llm::FinishReason::ContentFilter: return "provider filtered the response content";
    case llm::FinishReason::Error: return "provider reported an error disposition";
    default: return std::nullopt;
  }
}

}  // namespace

Result<llm::CompletionResponse, AgentError> completion_call(RunContext& ctx, llm::CompletionRequest request,
                                                            const ResolvedPrompt& prompt) {
  // Overwrites whatever temperature and seed the caller put into the request.
  request.temperature = ctx.config.temperature;
  request.seed = ctx.config.seed;
  // A failure here returns before the client is touched, so it leaves no trace record.
  if (auto before = completion_budget_check(ctx.budget, ctx.usage); !before.ok())
    return Err{AgentError(before.error())};
  std::string model(ctx.client->model_id());
  llm::WireProfile profile = ctx.client->wire_profile();
  auto outcome = ctx.client->complete(request);
  std::vector<LlmCallRecord> calls;
  // The request is moved because nothing below needs it; the outcome is copied because the checks
  // below and the return value do.
  calls.push_back(LlmCallRecord{std::move(request), outcome, std::move(model), std::move(profile), 1});
  // Recording comes before the second budget check and the client error, so a response that is
  // dropped for either reason has already been traced. If recording itself fails, that error is
  // the one returned.
  VIDU_TRY(record_llm_calls(ctx.usage, ctx.graph, std::move(calls), prompt));
  if (auto after = completion_budget_check(ctx.budget, ctx.usage); !after.ok())
    return Err{AgentError(after.error())};
  if (!outcome.ok()) return Err{AgentError(std::move(outcome).error())};
  // Runs last because it reads the response, which exists only once the outcome is known to be a
  // success.
  if (auto failure = disposition_failure(*outcome))
    return Err{AgentError(llm::LlmError::backend(std::string(*failure)))};
  return std::move(outcome).value();
}

Result<std::vector<llm::ChatMessage>, AgentError> execute_prompt(
    RunContext& ctx, const Task& task, const ResolvedPrompt& prompt,
    const std::vector<llm::ChatMessage>& transcript) {
  // The user message is built in a fixed order: goal line, recalled context, then the subtask.
  // With a goal and one hit it reads "Goal: G", "Relevant context:", "- H", "Current subtask: T",
  // each on its own line.
  std::string text;
  if (ctx.goal_id) {
    // An unreadable goal only leaves its line out.
    if (auto goal = ctx.graph.get_goal(*ctx.goal_id); goal.ok() && *goal)
      text += "Goal: " + (*goal)->prompt + "\n";
  }
  // A recall size of 0 turns recall off without a store query. Unlike the goal lookup above, a
  // failed recall ends the call with its error.
  if (ctx.config.recall_context_k != 0) {
    const auto hits = VIDU_TRY(
        ctx.graph.recall_relevant(task.description, ctx.config.recall_context_k, ctx.config.recall_context));
    // Without hits the heading is left out too, so the model never sees an empty context section.
    if (!hits.empty()) {
      text += "Relevant context:\n";
      for (const GraphAtom& hit : hits) text += "- " + hit.text + "\n";
    }
  }
  text += "Current subtask: " + task.description;
  std::vector<llm::ChatMessage> messages;
  // The 2 stands for the system and user messages that go ahead of the transcript.
  messages.reserve(2 + transcript.size());
  messages.push_back(llm::ChatMessage::system(prompt.text));
  messages.push_back(llm::ChatMessage::user(std::move(text)));
  messages.insert(messages.end(), transcript.begin(), transcript.end());
  return messages;
}

Result<llm::CompletionResponse, AgentError> execution_call(RunContext& ctx, const Task& task,
                                                           const std::vector<llm::ChatMessage>& transcript) {
  // Resolved once and used for both the system message and the trace, so the recorded prompt is
  // the one that was sent.
  const ResolvedPrompt prompt = ctx.config.prompts.resolve(PromptId::Execute);
  llm::CompletionRequest request;
  request.messages = VIDU_TRY(execute_prompt(ctx, task, prompt, transcript));
  request.tools = ctx.tools.specs();
  return completion_call(ctx, std::move(request), prompt);
}

// Constraints act before a tool runs: under the stored goal's constraints a
// call the deterministic filter refuses (a writing tool under a no-write
// constraint, a tool an "only use" constraint does not name) is withheld:
// neither run nor retried, its result a failure saying so. Unregistered
// names still go to the registry, which reports them.
Result<std::vector<ToolResult>, AgentError> dispatch_tools(RunContext& ctx,
                                                           const std::vector<llm::ToolCall>& calls) {
  // Stays empty when the run has no goal id or the store holds no such goal; then no call is
  // withheld. A failed goal read, in contrast, returns an error before any tool runs.
  std::optional<ConstraintModes> modes;
  if (ctx.goal_id) {
    if (auto goal = VIDU_TRY(ctx.graph.get_goal(*ctx.goal_id))) modes = constraint_modes(*goal, ctx.tools);
  }
  std::vector<ToolResult> results;
  // Each call yields exactly one result, withheld or run, so results line up with calls by
  // position.
  results.reserve(calls.size());
  for (const llm::ToolCall& call : calls) {
    if (modes && ctx.tools.contains(call.name) && !call_passes_filter(*modes, ctx.tools, call.name)) {
      results.push_back(ToolResult{call, Err{ToolError::failed(call.name, "withheld by goal constraint")}});
      continue;
    }
    // A configured 0 still gives one attempt.
    std::uint32_t attempts = std::max<std::uint32_t>(ctx.config.max_tool_attempts, 1);
    // Tools that can write run once whatever the configuration says, since a failed call may
    // already have changed something and a repeat could apply it twice. mem_remember is matched by
    // name, so this holds for it without looking at its permissions.
    if (call.name == "mem_remember")
      attempts = 1;
    else if (auto p = ctx.tools.permissions(call.name); p && p->can_write())
      attempts = 1;
    auto outcome = ctx.tools.call(call);
    // The call above counts as the first try: with 3 attempts a tool that keeps failing runs twice
    // more here, and one that succeeds on the second try stops there. Only the last outcome is
    // kept.
    for (std::uint32_t tried = 1; !outcome.ok() && tried < attempts; ++tried) outcome = ctx.tools.call(call);
    results.push_back(ToolResult{call, std::move(outcome)});
  }
  return results;
}

std::string tool_result_text(const ToolResult& result) {
  return result.outcome.ok() ? result.outcome.value() : "tool error: " + result.outcome.error().display();
}

std::vector<llm::ChatMessage> extend_transcript(std::vector<llm::ChatMessage> transcript,
                                                const llm::CompletionResponse& response,
                                                const std::vector<ToolResult>& results) {
  // The assistant message with its tool calls must come before the tool messages that answer them;
  // each answer is tied to its call by id and carries a flag telling whether it failed.
  transcript.push_back(llm::ChatMessage::assistant(response.content, response.tool_calls));
  for (const ToolResult& r : results)
    transcript.push_back(llm::ChatMessage::tool(r.call.id, tool_result_text(r), !r.outcome.ok()));
  return transcript;
}

}  // namespace viduvurar::agent
