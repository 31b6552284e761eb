// Acceptance (early, through an attested verifier only; at convergence,
// through a verifier or the language-model critic) and replanning.
#include "agent/agent/loop.hpp"

namespace viduvurar::agent {
namespace {

// Both acceptance paths build their request here, so a verifier sees the same shape early and at
// convergence.
VerifierRequest acceptance_request(const Goal& goal,
                                   const std::vector<std::pair<std::string, std::string>>& evidence) {
  return VerifierRequest{VerifierRequestKind::Acceptance, goal, {}, evidence};
}

// The acceptance side fails closed: a verifier error is not accepted.
bool verifier_accepts(Verifier& v, const VerifierRequest& request) {
  auto verdict = v.verify(request);
  return verdict.ok() && verdict->satisfied;
}

}  // namespace

// replan puts this text into the model's prompt; a failed task 7 reads "TaskFailed(7)".
std::string ReplanReason::debug_form() const {
  switch (kind) {
    case Kind::TaskFailed: return "TaskFailed(" + std::to_string(task) + ")";
    case Kind::CoInstViolation: return "CoInstViolation(" + std::to_string(task) + ")";
    case Kind::ExplicitReplan: return "ExplicitReplan";
    case Kind::BudgetPressure: return "BudgetPressure";
  }
  return {};
}

// False means "not accepted yet" and costs no model call. Without criteria, a verifier or an
// attestation it returns before the graph is read.
Result<bool, AgentError> early_acceptance(RunContext& ctx, const Goal& goal) {
  if (goal.acceptance_criteria.empty() || !ctx.config.verifier) return false;
  if (!ctx.config.verifier->attestation()) return false;
  // The evidence is looked up by goal id, so a run that has not stored its goal gets an error
  // instead of an empty evidence list.
  if (!ctx.goal_id) return Err{AgentError::message("acceptance before goal")};
  const auto evidence = VIDU_TRY(ctx.graph.evidence_for_goal(*ctx.goal_id));
  return verifier_accepts(*ctx.config.verifier, acceptance_request(goal, evidence));
}

// A configured verifier replaces the language-model critic entirely; the critic is asked only when
// there is no verifier and the goal has criteria.
Result<bool, AgentError> converge_acceptance(
    RunContext& ctx, const Goal& goal, const std::vector<std::pair<std::string, std::string>>& evidence) {
  if (ctx.config.verifier) {
    // An attested verifier is asked even when the goal has no criteria. One without attestation is
    // asked only if there are criteria; otherwise the goal is accepted as it stands.
    if (ctx.config.verifier->attestation() || !goal.acceptance_criteria.empty())
      return verifier_accepts(*ctx.config.verifier, acceptance_request(goal, evidence));
    return true;
  }
  if (!goal.acceptance_criteria.empty()) return acceptance_check(ctx, goal, evidence);
  return true;
}

// Joins criteria with "; " and evidence under "--- name ---" headings into one user message, then
// reads the answer from a tool call, not from the reply's text.
Result<bool, AgentError> acceptance_check(RunContext& ctx, const Goal& goal,
                                          const std::vector<std::pair<std::string, std::string>>& evidence) {
  std::string criteria;
  for (std::size_t i = 0; i < goal.acceptance_criteria.size(); ++i) {
    if (i) criteria += "; ";
    criteria += goal.acceptance_criteria[i];
  }
  std::string gathered;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (i) gathered += "\n";
    gathered += "--- " + evidence[i].first + " ---\n" + evidence[i].second;
  }
  if (evidence.empty()) gathered = "(no evidence gathered)";
  const ResolvedPrompt prompt = ctx.config.prompts.resolve(PromptId::AcceptanceCritic);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user("Goal: " + goal.prompt +
                                                    "\nAcceptance criteria: " + criteria +
                                                    "\nEvidence from the agent's actions:\n" + gathered));
  request.tools.push_back(verdict_tool_spec());
  request.tool_choice = llm::ToolChoice::tool("verdict");
  const llm::CompletionResponse response = VIDU_TRY(completion_call(ctx, std::move(request), prompt));
  const auto verdict = parse_verdict(response.tool_calls);
  // A reply from which no verdict can be parsed counts as not accepted.
  return verdict && verdict->satisfied;
}

// The model call comes first, so if it fails, neither the replan count nor any task status has
// changed.
Result<RunState, AgentError> replan(RunContext& ctx, const ReplanReason& reason) {
  const ResolvedPrompt prompt = ctx.config.prompts.resolve(PromptId::Reflect);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(
      llm::ChatMessage::user("Situation: " + reason.debug_form() + ". How should the plan adapt?"));
  const llm::CompletionResponse response = VIDU_TRY(completion_call(ctx, std::move(request), prompt));
  // Stored before the limit test, so the reflection of the replan that ends the run is kept too.
  if (ctx.goal_id) VIDU_TRY(ctx.graph.add_reflection(Reflection{response.content, 0.5f}, *ctx.goal_id));
  // With max_replans 3, the first three calls return to planning and the fourth ends the run as
  // incomplete.
  if (ctx.replans >= ctx.config.max_replans) return RunState{TerminatedState{{TerminatedBy::Incomplete, {}}}};
  ++ctx.replans;
  for (const auto& [id, task] : VIDU_TRY(ctx.graph.tasks())) {
    // Only started or failed tasks become pending again; tasks in other states keep their status.
    if (task.status == TaskStatus::InProgress || task.status == TaskStatus::Failed)
      VIDU_TRY(ctx.graph.set_task_status(id, TaskStatus::Pending));
  }
  return RunState{PlanState{}};
}

}  // namespace viduvurar::agent
