// The run state machine's transitions and the driver.
#include "agent/agent/agent.hpp"
#include "agent/agent/loop.hpp"

namespace viduvurar::agent {
namespace {

// Leaves the dimension empty: the ends built here are success, drift and incomplete, while budget
// ends are built in run_agent.
RunState terminated(TerminatedBy by) { return TerminatedState{{by, {}}}; }
// Task 0 stands for a reason that concerns no single task.
RunState replan_for(ReplanReason::Kind kind, std::uint64_t task = 0) { return ReplanState{{kind, task}}; }

// Fewer steps left than pending tasks: replan before starting another.
Result<bool, AgentError> budget_pressure(RunContext& ctx) {
  // Steps are transitions, one added by run_agent for each, so even a directly answered task takes
  // two (select, observe). With max_steps 10 and 7 used, 3 are left: 4 pending tasks give true, 3
  // give false.
  std::uint64_t pending = 0;
  for (const auto& [id, task] : VIDU_TRY(ctx.graph.tasks()))
    if (task.status == TaskStatus::Pending) ++pending;
  // The comparison guards the unsigned subtraction, which would wrap to a huge remainder once
  // usage passes the limit.
  const std::uint64_t left =
      ctx.budget.max_steps > ctx.usage.steps ? ctx.budget.max_steps - ctx.usage.steps : 0;
  return pending > 0 && left < pending;
}

// After a model call of a task: dispatch its tool calls, or observe its answer.
RunState after_response(std::uint64_t task, std::uint32_t step, llm::CompletionResponse response,
                        std::vector<llm::ChatMessage> transcript) {
  if (!response.tool_calls.empty())
    return DispatchToolsState{task, step, std::move(response), std::move(transcript)};
  // via_dispatch stays false, which tells observe to store the answer as evidence and finish the
  // task. The transcript is dropped, since no further model call continues it.
  ObserveState observe;
  observe.task = task;
  observe.step = step;
  observe.answer = std::move(response.content);
  return observe;
}

// The order of the checks decides which reason wins: budget pressure comes first and leaves
// replan_requested set, then an explicit request, and only then is a task picked.
Result<RunState, AgentError> select_task(RunContext& ctx) {
  if (VIDU_TRY(budget_pressure(ctx))) return replan_for(ReplanReason::Kind::BudgetPressure);
  if (ctx.replan_requested) {
    // Cleared before returning, or the SelectTask after the new plan would replan again.
    ctx.replan_requested = false;
    return replan_for(ReplanReason::Kind::ExplicitReplan);
  }
  auto unblocked = VIDU_TRY(ctx.graph.next_unblocked_tasks());
  // Nothing can start. A failed task leads to a replan naming the first one listed; without one
  // the run converges, also when the plan holds no tasks.
  if (unblocked.empty()) {
    for (const auto& [id, task] : VIDU_TRY(ctx.graph.tasks()))
      if (task.status == TaskStatus::Failed) return replan_for(ReplanReason::Kind::TaskFailed, id);
    return RunState{ConvergeState{}};
  }
  const auto& [id, task] = unblocked.front();
  // The model is called before the status changes, so a call that fails leaves the task as it was.
  llm::CompletionResponse response = VIDU_TRY(execution_call(ctx, task, {}));
  VIDU_TRY(ctx.graph.set_task_status(id, TaskStatus::InProgress));
  return after_response(id, 0, std::move(response), {});
}

// Continues a task after a round of tools. The budget test runs again because each round uses up
// steps the other pending tasks need; this task is already InProgress and not counted.
Result<RunState, AgentError> react(RunContext& ctx, ReactState state) {
  if (VIDU_TRY(budget_pressure(ctx))) return replan_for(ReplanReason::Kind::BudgetPressure);
  const auto task = VIDU_TRY(ctx.graph.get_task(state.task));
  if (!task) return Err{AgentError::message("reason: task vanished")};
  llm::CompletionResponse response = VIDU_TRY(execution_call(ctx, *task, state.transcript));
  // Only here must the transcript travel on, so that the next round can extend it. The step stays
  // the same, as observe alone raises it.
  if (!response.tool_calls.empty())
    return RunState{
        DispatchToolsState{state.task, state.step, std::move(response), std::move(state.transcript)}};
  return after_response(state.task, state.step, std::move(response), {});
}

Result<RunState, AgentError> dispatch(RunContext& ctx, DispatchToolsState state) {
  ObserveState observe;
  observe.task = state.task;
  observe.step = state.step;
  // Must run before the response is moved below, because it reads the tool calls from it. A failed
  // tool is no error here: its outcome travels in the results for observe to judge.
  observe.results = VIDU_TRY(dispatch_tools(ctx, state.response.tool_calls));
  observe.via_dispatch = true;
  observe.response = std::move(state.response);
  observe.transcript = std::move(state.transcript);
  return RunState{std::move(observe)};
}

// Stores the evidence, audits the step, then picks the next state. The first match wins: drift,
// violation, early acceptance, requested replan, another react round, failure, and last a finished
// task.
Result<RunState, AgentError> observe(RunContext& ctx, ObserveState state) {
  if (!ctx.goal_id) return Err{AgentError::message("observe before goal")};
  if (!ctx.self_model_id) return Err{AgentError::message("observe before self-model")};
  bool replan_called = false;
  bool tool_failed = false;
  std::vector<llm::ToolCall> dispatched;
  dispatched.reserve(state.results.size());
  for (const ToolResult& r : state.results) {
    // One request_replan call anywhere in the batch is enough, but it is acted on only after the
    // constraint check and early acceptance.
    replan_called = replan_called || r.call.name == "request_replan";
    tool_failed = tool_failed || !r.outcome.ok();
    VIDU_TRY(ctx.graph.add_evidence(Evidence{r.call.name, tool_result_text(r)}, state.task));
    dispatched.push_back(r.call);
  }
  // run_agent looks for the label "answer" to find the final answer. A response without content is
  // stored as empty text.
  if (!state.via_dispatch)
    VIDU_TRY(ctx.graph.add_evidence(Evidence{"answer", state.answer.value_or("")}, state.task));
  const auto goal = VIDU_TRY(ctx.graph.get_goal(*ctx.goal_id));
  if (!goal) return Err{AgentError::message("goal vanished")};
  const bool provenance = VIDU_TRY(ctx.graph.has_provenance(state.task, *ctx.goal_id));
  const bool satisfied = VIDU_TRY(plan_and_check_constraints(ctx, *goal, dispatched));
  // Takes the drift count from before this check; a violation found now is added below and weighs
  // on the next one.
  CoInstantiationCheck check = CoInstantiationCheck::make("observe_task_" + std::to_string(state.task),
                                                          *ctx.goal_id, *ctx.self_model_id, provenance,
                                                          satisfied, ctx.drift_count, ctx.config.drift_bound);
  // Copied because the check is moved into the audit chain on the next line. The record is
  // appended before the verdict is acted on, so drift and violations are audited too.
  const CheckVerdict verdict = check.verdict;
  VIDU_TRY(ctx.graph.append_audit_check(std::move(check), state.task));
  if (verdict == CheckVerdict::Drift) return terminated(TerminatedBy::DriftExceeded);
  if (verdict == CheckVerdict::Violation) {
    ++ctx.drift_count;
    return replan_for(ReplanReason::Kind::CoInstViolation, state.task);
  }
  // Comes before the replan and react branches, so a goal already met is not planned or worked on
  // further. Converge still makes the final decision.
  if (VIDU_TRY(early_acceptance(ctx, *goal))) {
    VIDU_TRY(ctx.graph.set_task_status(state.task, TaskStatus::Done));
    return RunState{ConvergeState{}};
  }
  if (replan_called) {
    // Goes through SelectTask instead of replanning directly, so budget pressure is still tested
    // first.
    ctx.replan_requested = true;
    return RunState{SelectTaskState{}};
  }
  if (state.via_dispatch) {
    // With max_react_steps 3 the tools run at steps 0, 1 and 2; after step 2, 2 + 1 < 3 is false
    // and the task fails. A limit of 0 or 1 allows a single round.
    if (state.step + 1 < ctx.config.max_react_steps) {
      ReactState next;
      next.task = state.task;
      next.step = state.step + 1;
      next.transcript = extend_transcript(std::move(state.transcript), state.response, state.results);
      return RunState{std::move(next)};
    }
    // The text depends on the last round only: a tool that failed earlier but not in this round
    // gives the second message.
    VIDU_TRY(ctx.graph.record_task_failure(
        state.task, tool_failed ? "tool call failed after retries; react budget exhausted"
                                : "react inner loop exceeded max_react_steps"));
    return replan_for(ReplanReason::Kind::TaskFailed, state.task);
  }
  // Reached only by a direct answer, as the dispatch branch above returns on both paths.
  VIDU_TRY(ctx.graph.set_task_status(state.task, TaskStatus::Done));
  return RunState{SelectTaskState{}};
}

Result<RunState, AgentError> converge(RunContext& ctx) {
  // Without a goal there is nothing to judge, so the run ends incomplete instead of failing; a
  // goal without a self-model is an error.
  if (!ctx.goal_id) return terminated(TerminatedBy::Incomplete);
  if (!ctx.self_model_id) return Err{AgentError::message("converge before self-model")};
  const auto goal = VIDU_TRY(ctx.graph.get_goal(*ctx.goal_id));
  if (!goal) return Err{AgentError::message("goal vanished")};
  const auto evidence = VIDU_TRY(ctx.graph.evidence_for_goal(*ctx.goal_id));
  const bool accepted = VIDU_TRY(converge_acceptance(ctx, *goal, evidence));
  CoInstantiationCheck check =
      CoInstantiationCheck::make("converge_goal_" + std::to_string(*ctx.goal_id), *ctx.goal_id,
                                 *ctx.self_model_id, true, accepted, 0, ctx.config.drift_bound);
  // Overrides the verdict worked out by make, so acceptance alone decides. It must be set before
  // the append, which derives the atom's confidence and the record's hash from the check.
  check.verdict = accepted ? CheckVerdict::Pass : CheckVerdict::Violation;
  VIDU_TRY(ctx.graph.append_audit_check(std::move(check), *ctx.goal_id));
  if (accepted) {
    VIDU_TRY(ctx.graph.set_goal_status(*ctx.goal_id, GoalStatus::Achieved));
    return terminated(TerminatedBy::Success);
  }
  // With max_replans 2 and one replan used, a rejection raises the count to 2 and plans again; the
  // next rejection ends the run as incomplete.
  if (ctx.replans < ctx.config.max_replans) {
    ++ctx.replans;
    return RunState{PlanState{}};
  }
  return terminated(TerminatedBy::Incomplete);
}

}  // namespace

std::optional<std::string_view> AgentReport::budget_exceeded() const noexcept {
  if (terminated.by != TerminatedBy::BudgetExceeded || !terminated.dimension) return std::nullopt;
  return dimension_report_name(*terminated.dimension);
}

ToolSpec RequestReplanTool::spec() const {
  sql::JsonValue schema = sql::JsonValue::object();
  schema.set("type", sql::JsonValue::string("object"));
  return ToolSpec{"request_replan", "Ask the planner to revise the current plan.", std::move(schema)};
}

// Does nothing by itself: observe recognises the call by its name and sets the replan request.
Result<std::string, ToolError> RequestReplanTool::call(const sql::JsonValue&) {
  return std::string(R"({"replan":true})");
}

// Members are initialised in declaration order, so store_ must be declared before graph_, which
// reads the member and not the moved-from parameter.
Agent::Agent(std::shared_ptr<GraphStore> store, llm::LlmClientHandle client, ToolRegistry tools,
             AgentBudget budget, AgentConfig config)
    : store_(std::move(store)),
      graph_(std::make_unique<BeliefGraph>(store_)),
      client_(std::move(client)),
      tools_(std::move(tools)),
      budget_(std::move(budget)),
      config_(std::move(config)) {
  // A tool the host has registered under this name is kept.
  if (!tools_.contains("request_replan")) tools_.register_tool(std::make_unique<RequestReplanTool>());
}

// A new state needs an overload here, or std::visit does not compile. States with contents are
// taken by reference and moved on, so the caller must not reuse them.
Result<RunState, AgentError> run_transition(RunContext& ctx, RunState state) {
  struct Visitor {
    RunContext& ctx;
    Result<RunState, AgentError> operator()(PlanState) { return handle_plan(ctx); }
    Result<RunState, AgentError> operator()(SelectTaskState) { return select_task(ctx); }
    Result<RunState, AgentError> operator()(ReactState& s) { return react(ctx, std::move(s)); }
    Result<RunState, AgentError> operator()(DispatchToolsState& s) { return dispatch(ctx, std::move(s)); }
    Result<RunState, AgentError> operator()(ObserveState& s) { return observe(ctx, std::move(s)); }
    Result<RunState, AgentError> operator()(ReplanState& s) { return replan(ctx, s.reason); }
    Result<RunState, AgentError> operator()(ConvergeState) { return converge(ctx); }
    Result<RunState, AgentError> operator()(TerminatedState& s) { return RunState{s}; }
  };
  return std::visit(Visitor{ctx}, state);
}

// The context borrows the agent's graph, tools, budget and config, so the agent must outlive the
// call.
Result<AgentReport, AgentError> run_agent(Agent& agent, std::string prompt) {
  RunContext ctx{RunUsage{},    std::nullopt,  std::nullopt,   std::move(prompt), agent.client(),
                 agent.graph(), agent.tools(), agent.budget(), agent.config()};
  // Brings the wall time up to date first, so the error reports what the run had used when it
  // failed.
  const auto fail = [&](AgentError e) {
    ctx.usage.refresh_wall();
    e.set_usage(ctx.usage);
    return Err{std::move(e)};
  };
  RunState state = PlanState{};
  while (!std::holds_alternative<TerminatedState>(state)) {
    // Converge skips the check, so work finished on the last allowed step is still judged. A
    // budget error raised inside it is handled below.
    if (!std::holds_alternative<ConvergeState>(state)) {
      if (auto stop = transition_budget_check(ctx.budget, ctx.usage)) {
        state = TerminatedState{*stop};
        break;
      }
    }
    auto next = run_transition(ctx, std::move(state));
    // Counts failed transitions too. The old state is moved-from by now, so each path below
    // assigns a new one or returns.
    ++ctx.usage.steps;
    if (next.ok()) {
      state = std::move(next).value();
      continue;
    }
    // Running out of budget within a transition is a normal end with a report; other errors leave
    // through fail.
    if (const BudgetError* b = next.error().budget()) {
      state = TerminatedState{termination_of(*b)};
      break;
    }
    return fail(std::move(next).error());
  }
  AgentReport report;
  report.terminated = std::get<TerminatedState>(state).termination;
  report.goal_id = ctx.goal_id;
  BeliefGraph& graph = agent.graph();
  // A lambda, so that each graph error of the closing work reaches a single place that adds the
  // usage.
  const auto finish = [&]() -> Result<void, GraphError> {
    if (ctx.goal_id) {
      // Success needs no write, because converge has already set the goal to Achieved.
      if (report.terminated.by == TerminatedBy::DriftExceeded)
        VIDU_TRY(graph.set_goal_status(*ctx.goal_id, GoalStatus::Abandoned));
      else if (report.terminated.by != TerminatedBy::Success)
        VIDU_TRY(graph.set_goal_status(*ctx.goal_id, GoalStatus::Active));
    }
    for (const auto& [id, task] : VIDU_TRY(graph.tasks()))
      if (task.status == TaskStatus::Done) ++report.tasks_done;
    if (ctx.goal_id) {
      const auto evidence = VIDU_TRY(graph.evidence_for_goal(*ctx.goal_id));
      // Walks backwards so the last answer in the list wins: from answer A, a tool result, answer
      // B it reports B.
      for (auto it = evidence.rbegin(); it != evidence.rend(); ++it) {
        if (it->first == "answer") {
          report.final_answer = it->second;
          break;
        }
      }
    }
    // A broken chain is only reported and does not fail the run; a record that cannot be decoded
    // does.
    report.chain_valid = VIDU_TRY(graph.verify_chain()).valid;
    return {};
  };
  if (auto done = finish(); !done.ok()) return fail(AgentError(std::move(done).error()));
  return report;
}

}  // namespace viduvurar::agent
