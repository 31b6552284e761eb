// Planning (one forced submit_plan call per run) and the constraint critic.
#include "agent/agent/loop.hpp"
#include "llm/reply_json.hpp"
#include "sql/types/debug_text.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

// Adjacent raw literals join into one JSON text, so an edit must keep the commas at the seams.
// Only goal and tasks are required, which leaves each task's deps and description optional in the
// schema.
constexpr std::string_view kSubmitPlanSchema =
    R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
    R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
    R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},)"
    R"("description":{"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],"type":"object"})";

constexpr std::string_view kVerdictSchema =
    R"({"properties":{"reason":{"type":"string"},"satisfied":{"type":"boolean"}},"required":["satisfied"],"type":"object"})";

// Takes the parsed value without checking for an error, so it is meant only for the constant
// schemas above, which must stay valid JSON.
sql::JsonValue fixed_json(std::string_view text) { return llm::read_reply_json(text).value(); }

// Matched as substrings of a lower-cased constraint, so each entry must itself be lower case.
constexpr std::string_view kNoWriteWords[] = {"read-only", "read only", "readonly",
                                              "no write",  "no_write",  "no mem_remember"};

// ["a", "b"]: each item quoted with quote, backslash and control characters escaped.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    sql::append_debug_string(out, items[i]);
  }
  out += "]";
  return out;
}

// After a plan that adds no task: converge when some task is done.
Result<RunState, AgentError> state_after_empty_plan(RunContext& ctx) {
  // One done task is enough to go on to convergence; with none the run ends as Incomplete.
  for (const auto& [id, task] : VIDU_TRY(ctx.graph.tasks()))
    if (task.status == TaskStatus::Done) return RunState{ConvergeState{}};
  return RunState{TerminatedState{{TerminatedBy::Incomplete, {}}}};
}

}  // namespace

llm::ToolSpec submit_plan_tool_spec() {
  return {"submit_plan", "Submit the goal and the ordered subtasks.", fixed_json(kSubmitPlanSchema)};
}

llm::ToolSpec verdict_tool_spec() {
  return {"verdict", "Return a structured verdict.", fixed_json(kVerdictSchema)};
}

std::optional<Verdict> parse_verdict(const std::vector<llm::ToolCall>& calls) {
  for (const llm::ToolCall& c : calls) {
    if (c.name != "verdict") continue;
    // The first call named verdict decides alone. If its arguments are malformed the result is
    // empty, even when a later verdict call is well formed.
    if (c.arguments.kind() != sql::JsonKind::Object) return std::nullopt;
    const sql::JsonValue* satisfied = c.arguments.find("satisfied");
    if (!satisfied || satisfied->kind() != sql::JsonKind::Boolean) return std::nullopt;
    Verdict v{satisfied->as_bool(), {}};
    // The reason is optional: when absent or not a string it stays empty and the verdict still
    // counts.
    if (const sql::JsonValue* r = c.arguments.find("reason"); r && r->kind() == sql::JsonKind::String)
      v.reason = r->text();
    return v;
  }
  return std::nullopt;
}

ConstraintModes constraint_modes(const Goal& goal, const ToolRegistry& tools) {
  // Modes add up over all constraints, so one can forbid writing while another narrows the tools.
  // With a registered read_file, "Read-only; only use READ_FILE" sets no_write and allowed_mode
  // and puts read_file into allowed.
  ConstraintModes m;
  for (const std::string& c : goal.constraints) {
    const std::string lower = sql::ascii_lower(c);
    for (std::string_view w : kNoWriteWords)
      if (lower.find(w) != std::string::npos) m.no_write = true;
    if (lower.find("only use") != std::string::npos || lower.find("only the") != std::string::npos) {
      // Set before any name is looked up, so a matching constraint that names no registered tool
      // leaves allowed empty, and call_passes_filter then refuses every tool.
      m.allowed_mode = true;
      for (std::string_view name : tools.names()) {
        if (lower.find(sql::ascii_lower(name)) == std::string::npos) continue;
        bool seen = false;
        // Several constraints may name the same tool; it is listed once.
        for (const std::string& a : m.allowed) seen = seen || a == name;
        if (!seen) m.allowed.emplace_back(name);
      }
    }
  }
  return m;
}

bool call_passes_filter(const ConstraintModes& modes, const ToolRegistry& tools, std::string_view name) {
  // Unregistered names fail here. dispatch_tools therefore tests registration itself first, so
  // that such calls reach the registry instead of being withheld.
  if (!tools.contains(name)) return false;
  if (modes.allowed_mode) {
    bool allowed = false;
    for (const std::string& a : modes.allowed) allowed = allowed || a == name;
    if (!allowed) return false;
  }
  if (modes.no_write) {
    if (name == "mem_remember") return false;
    // Refuses only a tool whose permissions are found and include writing; one without a
    // permissions entry passes.
    if (auto p = tools.permissions(name); p && p->can_write()) return false;
  }
  return true;
}

Result<RunState, AgentError> handle_plan(RunContext& ctx) {
  // Existing tasks mean planning was already done, so entering this state again costs no model
  // call.
  if (!VIDU_TRY(ctx.graph.tasks()).empty()) return RunState{SelectTaskState{}};
  const ResolvedPrompt prompt = ctx.config.prompts.resolve(PromptId::Planner);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user(ctx.prompt));
  request.tools.push_back(submit_plan_tool_spec());
  request.tool_choice = llm::ToolChoice::tool("submit_plan");
  const llm::CompletionResponse response = VIDU_TRY(completion_call(ctx, std::move(request), prompt));
  const llm::ToolCall* plan = nullptr;
  for (const llm::ToolCall& c : response.tool_calls) {
    if (c.name == "submit_plan") {
      plan = &c;
      break;
    }
  }
  // A reply without the forced call is treated like a plan with no tasks, not as an error.
  if (!plan) return state_after_empty_plan(ctx);
  // When the run already has a goal, the goal part of the plan is ignored and only its tasks are
  // used.
  if (!ctx.goal_id) {
    auto goal = decode_plan_goal(plan->arguments);
    if (!goal.ok()) return Err{AgentError::message(std::move(goal).error())};
    const std::uint64_t goal_id = VIDU_TRY(ctx.graph.add_goal(*goal));
    // Must be set before the tasks are added, because add_task below dereferences it.
    ctx.goal_id = goal_id;
    SelfModel self_model;
    self_model.goal_ref = goal_id;
    ctx.self_model_id = VIDU_TRY(ctx.graph.set_self_model(self_model));
  }
  const std::vector<PlanTask> planned = plan_tasks(plan->arguments);
  // created[j] is the stored id of planned task j, which turns the plan's indices into graph ids.
  // With ids 10 and 11 created, task 2 with deps 0, 2 and 5 gets only 10: the test d < j drops the
  // other two and also keeps the index inside created.
  std::vector<std::uint64_t> created;
  created.reserve(planned.size());
  for (std::size_t j = 0; j < planned.size(); ++j) {
    std::vector<std::uint64_t> deps;
    // Only earlier tasks: a plan cannot make a task depend on itself or a later one.
    for (std::uint64_t d : planned[j].deps)
      if (d < j) deps.push_back(created[d]);
    Task task;
    task.description = planned[j].description;
    auto id = ctx.graph.add_task(task, deps, *ctx.goal_id);
    if (!id.ok()) {
      // A cycle sends the run to replanning, while other store errors end it. Tasks added earlier
      // in this loop stay in the graph.
      if (id.error().is_link_cycle()) return RunState{ReplanState{{ReplanReason::Kind::ExplicitReplan, 0}}};
      return Err{AgentError(std::move(id).error())};
    }
    created.push_back(*id);
  }
  if (created.empty()) return state_after_empty_plan(ctx);
  return RunState{SelectTaskState{}};
}

Result<bool, AgentError> plan_and_check_constraints(RunContext& ctx, const Goal& goal,
                                                    const std::vector<llm::ToolCall>& dispatched) {
  const ConstraintModes modes = constraint_modes(goal, ctx.tools);
  // The filter needs no model call and runs first. Without constraints both modes are off, so only
  // an unregistered name fails here.
  for (const llm::ToolCall& c : dispatched)
    if (!call_passes_filter(modes, ctx.tools, c.name)) return false;
  if (goal.constraints.empty()) return true;
  // A configured verifier takes the place of the critic, so this path makes no completion call. It
  // receives the full calls, whereas the critic below sees only tool names.
  if (ctx.config.verifier) {
    VerifierRequest request{VerifierRequestKind::Constraint, goal, dispatched, {}};
    auto verdict = ctx.config.verifier->verify(request);
    return !verdict.ok() || verdict->satisfied;  // the constraint side fails open
  }
  const ResolvedPrompt prompt = ctx.config.prompts.resolve(PromptId::ConstraintCritic);
  std::vector<std::string> names;
  names.reserve(dispatched.size());
  for (const llm::ToolCall& c : dispatched) names.push_back(c.name);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user("Constraints: " + debug_list(goal.constraints) +
                                                    "\nDispatched tools: " + debug_list(names) +
                                                    "\nDo the tools comply with the constraints?"));
  request.tools.push_back(verdict_tool_spec());
  request.tool_choice = llm::ToolChoice::tool("verdict");
  // A failed completion call is returned as an error and does not count as compliance.
  const llm::CompletionResponse response = VIDU_TRY(completion_call(ctx, std::move(request), prompt));
  const auto verdict = parse_verdict(response.tool_calls);
  // A reply with no usable verdict passes; only an explicit satisfied of false rejects the calls.
  return !verdict || verdict->satisfied;
}

}  // namespace viduvurar::agent
