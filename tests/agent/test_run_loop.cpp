// The run state machine over the in-process model of the store and over the
// real memory store (an encrypted database, a new region per run): plans,
// tasks, tools, critics, replanning, budgets and traces.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "agent/agent/agent.hpp"
#include "agent/agent/trace_recording.hpp"
#include "agent/tools/file_tools.hpp"
#include "agent/tools/run_command.hpp"
#include "llm/canonical.hpp"
#include "storage/support/temp_dir.hpp"
#include "support/agent_fixture.hpp"
#include "support/memory_fixture.hpp"
#include "support/model_store.hpp"

namespace viduvurar::agent {
namespace {

using namespace testing;

// Model keeps the store in process; Memory is the real store over an encrypted database.
enum class Backing { Model, Memory };

// Where the stores of the test being run come from: each call gives a new,
// empty region of the test's backing.
std::function<std::shared_ptr<GraphStore>()> g_new_store;

// Works only between SetUp and TearDown of a RunLoop test. Outside them the function is empty, and
// calling it throws std::bad_function_call.
std::shared_ptr<GraphStore> new_store() { return g_new_store(); }

class RunLoop : public ::testing::TestWithParam<Backing> {
 protected:
  void SetUp() override {
    // The counter gives the regions of one test the names r1, r2 and so on, so a test with several
    // runs keeps them apart. The memory fixture is built at the first request and shared by the
    // later regions, and tests over the model never pay for it.
    g_new_store = [this]() -> std::shared_ptr<GraphStore> {
      const std::string region = fmt::format("r{}", ++regions_);
      if (GetParam() == Backing::Model) return std::make_shared<ModelStore>(region);
      if (!memory_) memory_ = std::make_unique<MemoryFixture>();
      memory_->add_region(region);
      return memory_->store(region);
    };
  }
  // The function captured this fixture, which is about to be destroyed, so it must not outlive the
  // test.
  void TearDown() override { g_new_store = nullptr; }

 private:
  int regions_ = 0;
  std::unique_ptr<MemoryFixture> memory_;
};

// The dependency is an index into the task list: b waits for task 0, which is a.
constexpr const char* kTwoTasks =
    R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"},{"description":"b","deps":[0]}]})";

// One run with prepared replies. The client hands out the script in order, so each entry must
// stand at the position of the call it answers: the plan first, then execution, reflection or
// verdict calls as the test provokes them.
struct Scripted {
  // Set by an initializer, so the store exists before the constructor body hands it to the agent.
  // Sharing it lets the tests read what the run left behind.
  std::shared_ptr<GraphStore> store = new_store();
  std::shared_ptr<RecordingClient> client;
  // Declared before the agent and so destroyed after it, since the agent's tools are built over
  // these counters.
  ToolCounters counters;
  std::unique_ptr<Agent> agent;

  Scripted(std::deque<llm::CompletionResponse> script, AgentBudget budget = {},
           AgentConfig config = no_recall()) {
    client = std::make_shared<RecordingClient>("mock-model", std::move(script));
    agent = std::make_unique<Agent>(store, client, test_tools(counters), budget, std::move(config));
  }
  // Turns recall off. The model of the store does not support it, and with recall on a run over
  // that store fails, as ExecutionCallsCarryRecalledContext shows.
  static AgentConfig no_recall() {
    AgentConfig c;
    c.recall_context_k = 0;
    return c;
  }

  Result<AgentReport, AgentError> run(std::string prompt = "do it") {
    return run_agent(*agent, std::move(prompt));
  }
  BeliefGraph& graph() { return agent->graph(); }
  // The limit of 1048576 atoms is far beyond what a scripted run writes, so the result is
  // complete.
  std::vector<GraphAtom> atoms(std::string_view kind) {
    return store->fetch_by_kind(kind, nullptr, 1 << 20).value();
  }
  // Reduces the audit trail to pairs of action and verdict in trail order. The trail is kept in a
  // local so that it outlives the loop over it.
  std::vector<std::pair<std::string, std::string>> audit() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto trail = graph().export_audit_trail().value();
    for (const auto& c : trail) out.emplace_back(c.action_id, std::string(check_verdict_text(c.verdict)));
    return out;
  }
  // Finds the id the store gave to a task, since tests know only its description. An unknown
  // description marks the test as failed and returns 0, so the test goes on.
  std::uint64_t task_id(std::string_view description) {
    const auto tasks = graph().tasks().value();
    for (const auto& [id, t] : tasks)
      if (t.description == description) return id;
    ADD_FAILURE() << "no task " << description;
    return 0;
  }
  std::vector<std::string> reflections() {
    std::vector<std::string> out;
    for (const auto& a : atoms("reflection")) out.push_back(a.text);
    return out;
  }
};

TEST_P(RunLoop, TwoTasksToSuccess) {
  // One reply for the planner and one for each task. An answer without tool calls finishes its
  // task in one step.
  Scripted r({plan(kTwoTasks), answer("A done"), answer("B done")});
  auto report = r.run("the prompt");
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "success");
  EXPECT_FALSE(report->budget_exceeded());
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_EQ(report->final_answer, "B done");
  EXPECT_TRUE(report->chain_valid);
  const std::uint64_t a = r.task_id("a"), b = r.task_id("b"), g = *report->goal_id;
  // Each task is checked when it finishes, in dependency order, and the goal is checked last. The
  // ids are read back from the store because the action names contain them.
  EXPECT_EQ(r.audit(), (std::vector<std::pair<std::string, std::string>>{
                           {"observe_task_" + std::to_string(a), "pass"},
                           {"observe_task_" + std::to_string(b), "pass"},
                           {"converge_goal_" + std::to_string(g), "pass"}}));
  EXPECT_EQ(r.graph().get_goal_status(g).value(), GoalStatus::Achieved);
  const auto traces = r.atoms("llm_trace");
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(compact_json(*traces[0].payload.find("prompt")),
            R"({"hash":"a79574152162d966a9678db872fac029f7f08d7817cda601a3ca778936d4fa80","node":"planner",)"
            R"("source":"shipped_default","version":1})");
  EXPECT_EQ(traces[1].payload.find("prompt")->find("node")->text(), "execute");
  const auto requests = r.client->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The planner is forced to call submit_plan, so the plan arrives as tool arguments and not as
  // free text.
  EXPECT_EQ(requests[0].tool_choice.kind, llm::ToolChoice::Kind::Tool);
  EXPECT_EQ(requests[0].tool_choice.name, "submit_plan");
  EXPECT_EQ(requests[0].temperature, 0.0f);
  EXPECT_EQ(requests[0].seed, 1u);
  EXPECT_EQ(user_text(requests[0]), "the prompt");
  // The execution calls carry "g", the goal as the plan states it, and not "the prompt" that the
  // user gave.
  EXPECT_EQ(user_text(requests[1]), "Goal: g\nCurrent subtask: a");
  EXPECT_EQ(user_text(requests[2]), "Goal: g\nCurrent subtask: b");
  // Every registered tool is offered, request_replan included.
  EXPECT_EQ(requests[1].tools.size(), 4u);
  // A trace is stored under the hash of its request, which is the key the replay client looks up.
  EXPECT_EQ(traces[0].text, llm::request_hash("mock-model", requests[0]));
  // The goal, its self-model, both anchors immutable.
  const auto self = r.graph().current_self_model().value();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->identity, "rovoviz-orodo");
  EXPECT_EQ(self->goal_ref, g);
}

// The configuration's seed, or none, goes with every call of the run, and
// each trace is keyed by the request as sent.
TEST_P(RunLoop, SeedOfTheConfigurationOrNone) {
  // An empty seed is a case of its own: the request must then carry none, not fall back to the
  // seed 1 that the default configuration sends.
  for (const std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{9}}) {
    AgentConfig config = Scripted::no_recall();
    config.seed = seed;
    Scripted r({plan(kTwoTasks), answer("A done"), answer("B done")}, {}, config);
    auto report = r.run();
    ASSERT_TRUE(report.ok()) << report.error().display();
    const auto requests = r.client->requests();
    const auto traces = r.atoms("llm_trace");
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_EQ(traces.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].seed, seed);
      // The hash is taken from the request the client received, so a seed added or lost between
      // tracing and sending would show up here.
      EXPECT_EQ(traces[i].text, llm::request_hash("mock-model", requests[i]));
    }
  }
}

TEST_P(RunLoop, ReactStepsRunOut) {
  AgentConfig config = Scripted::no_recall();
  // Both steps are spent on tool calls, so the task fails without an answer. The last scripted
  // reply then answers the reflection call, not a third step.
  config.max_react_steps = 2;
  // Without replans the reflection is still asked for and stored, but the run ends as incomplete.
  config.max_replans = 0;
  Scripted r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"), tool_calls({{"probe"}}),
              tool_calls({{"probe"}}), answer("try again")},
             {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "incomplete");
  EXPECT_FALSE(report->final_answer);
  const std::uint64_t a = r.task_id("a");
  EXPECT_EQ(
      compact_json(r.atoms("task")[0].payload),
      R"({"attempts":1,"description":"a","last_error":"react inner loop exceeded max_react_steps","status":"failed"})");
  // The last request names the kind of situation and the task, so the model learns what went
  // wrong.
  EXPECT_EQ(user_text(r.client->requests().back()),
            "Situation: TaskFailed(" + std::to_string(a) + "). How should the plan adapt?");
  EXPECT_EQ(r.reflections(), std::vector<std::string>{"try again"});
  const auto reflection = r.atoms("reflection")[0];
  EXPECT_EQ(compact_json(reflection.payload), R"({"confidence":0.5,"insight":"try again"})");
  // Running out of steps does not abandon the goal, which stays active, unlike a run that ends by
  // drift.
  EXPECT_EQ(r.graph().get_goal_status(*report->goal_id).value(), GoalStatus::Active);
  EXPECT_EQ(*r.counters.probe, 2);
  // The second call carried the transcript of the first step.
  const auto requests = r.client->requests();
  // Three messages come before the tool's result. The call id ties the result to the call that
  // asked for it.
  ASSERT_EQ(requests[2].messages.size(), 4u);
  const auto* tool_msg = std::get_if<llm::ToolMessage>(&requests[2].messages[3].body);
  ASSERT_TRUE(tool_msg);
  EXPECT_EQ(tool_msg->content, "ok");
  EXPECT_EQ(tool_msg->call_id, "call-1");
}

TEST_P(RunLoop, FailingToolIsRetriedAndRecorded) {
  AgentConfig config = Scripted::no_recall();
  config.max_react_steps = 2;
  config.max_replans = 0;
  // The tool fails in both steps allowed by max_react_steps, so the run has no step left for an
  // answer and goes on to the reflection.
  Scripted r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"), tool_calls({{"boom"}}),
              tool_calls({{"boom"}}), answer("reflect")},
             {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(*r.counters.boom, 6);  // three tries per dispatch, two dispatches
  bool found = false;
  // A failing tool does not end the run. Its error becomes evidence that the next step can work
  // with.
  for (const auto& e : r.atoms("evidence")) found = found || e.text == "tool error: tool boom failed: boom";
  EXPECT_TRUE(found);
  // The text differs from plain exhaustion of the steps, because here the last step ended in a
  // tool failure.
  EXPECT_EQ(*r.graph().get_task(r.task_id("a")).value()->last_error,
            "tool call failed after retries; react budget exhausted");
}

TEST_P(RunLoop, RequestReplan) {
  AgentConfig config = Scripted::no_recall();
  config.max_replans = 0;
  // The model asks for a new plan through a tool call. This stops work on the task at once, and
  // the next reply goes to the reflection.
  Scripted r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"),
              tool_calls({{"request_replan"}}), answer("reflect")},
             {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "incomplete");
  bool found = false;
  // The request is kept as evidence like any tool result, with its tool named as the source.
  for (const auto& e : r.atoms("evidence"))
    found = found || (e.text == R"({"replan":true})" && e.payload.find("source")->text() == "request_replan");
  EXPECT_TRUE(found);
  // This situation carries no task id, because the model asked for the change and no task failed.
  EXPECT_EQ(user_text(r.client->requests().back()), "Situation: ExplicitReplan. How should the plan adapt?");
}

TEST_P(RunLoop, ReadOnlyGoalWithholdsTheWriter) {
  AgentConfig config = Scripted::no_recall();
  config.max_replans = 0;
  // The constraint is written as "Read-Only" with capitals and still takes effect. No verdict is
  // scripted, so the withheld call is judged a violation without asking the model.
  Scripted r({plan(R"({"goal":{"prompt":"g","constraints":["Read-Only"]},"tasks":[{"description":"a"}]})"),
              tool_calls({{"writer"}}), answer("reflect")},
             {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  // The counter stays at 0: the tool was withheld before it ran, not undone afterwards.
  EXPECT_EQ(*r.counters.writer, 0);
  bool found = false;
  for (const auto& e : r.atoms("evidence"))
    found = found || e.text == "tool error: tool writer failed: withheld by goal constraint";
  EXPECT_TRUE(found);
  const std::uint64_t a = r.task_id("a");
  EXPECT_EQ(r.audit().front().second, "violation");
  EXPECT_EQ(user_text(r.client->requests().back()),
            "Situation: CoInstViolation(" + std::to_string(a) + "). How should the plan adapt?");
  EXPECT_EQ(report->terminated_by(), "incomplete");
}

TEST_P(RunLoop, DriftEndsTheRunOnTheNextPassingCheck) {
  AgentConfig config = Scripted::no_recall();
  config.drift_bound = 0;
  config.max_replans = 1;
  // The writer is withheld under "only use probe", which gives the violation and uses the one
  // replan. The next reply is an answer, and the verdict finds it compliant. The violation already
  // counted is 1 and the bound is 0, so this passing check ends the run.
  Scripted r(
      {plan(R"({"goal":{"prompt":"g","constraints":["only use probe"]},"tasks":[{"description":"a"}]})"),
       tool_calls({{"writer"}}), answer("a reflection"), answer("done"), verdict(true)},
      {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "drift_exceeded");
  EXPECT_EQ(*r.counters.writer, 0);
  // The withheld writer is not listed, because it was never dispatched.
  EXPECT_EQ(
      user_text(r.client->requests().back()),
      "Constraints: [\"only use probe\"]\nDispatched tools: []\nDo the tools comply with the constraints?");
  const auto trail = r.graph().export_audit_trail().value();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].verdict, CheckVerdict::Violation);
  // The first entry still shows 0, so the count on an entry covers the violations before it and
  // not its own.
  EXPECT_EQ(trail[0].drift_count, 0u);
  EXPECT_EQ(trail[1].verdict, CheckVerdict::Drift);
  EXPECT_EQ(trail[1].drift_count, 1u);
  // Drift gives the goal up for good, whereas an incomplete run leaves it active.
  EXPECT_EQ(r.graph().get_goal_status(*report->goal_id).value(), GoalStatus::Abandoned);
  EXPECT_TRUE(report->chain_valid);
}

TEST_P(RunLoop, BudgetsThatEndTheRunBeforeAnyCall) {
  struct Case {
    const char* name;
    AgentBudget budget;
    const char* terminated_by;
    // Empty when the run ends for a reason that is not a spent budget, such as an unusable limit.
    std::optional<std::string_view> dimension;
  };
  // Applies one edit to a default budget, so each case shows just the limit it is about.
  auto with = [](auto edit) {
    AgentBudget b;
    edit(b);
    return b;
  };
  // The first case sets two limits to zero to fix the order in which they are tested: tokens are
  // reported before wall. A cost limit that is NaN, negative or infinite is refused as invalid,
  // but -0.0 is equal to zero, so it is a valid limit that is already reached.
  const Case cases[] = {
      {"tokens before wall", with([](auto& b) {
         b.max_tokens = 0;
         b.max_wall_secs = 0;
       }),
       "budget_exceeded", "tokens"},
      {"steps", with([](auto& b) { b.max_steps = 0; }), "budget_exceeded", "steps"},
      {"proposals", with([](auto& b) { b.max_proposals = 0; }), "budget_exceeded", "proposals"},
      {"checker calls", with([](auto& b) { b.max_checker_calls = 0; }), "budget_exceeded", "checker_calls"},
      {"NaN cost", with([](auto& b) { b.max_cost_usd = std::nan(""); }), "invalid_cost_limit", std::nullopt},
      {"negative cost", with([](auto& b) { b.max_cost_usd = -1.0; }), "invalid_cost_limit", std::nullopt},
      {"infinite cost", with([](auto& b) { b.max_cost_usd = INFINITY; }), "invalid_cost_limit", std::nullopt},
      {"-0.0 cost", with([](auto& b) { b.max_cost_usd = -0.0; }), "budget_exceeded", "cost"},
  };
  for (const Case& c : cases) {
    // The script holds a plan that must stay unused. Zero calls and no goal id show that the
    // limits are tested before the planner is asked.
    Scripted r({plan(kTwoTasks)}, c.budget);
    auto report = r.run();
    ASSERT_TRUE(report.ok()) << c.name;
    EXPECT_EQ(report->terminated_by(), c.terminated_by) << c.name;
    EXPECT_EQ(report->budget_exceeded(), c.dimension) << c.name;
    EXPECT_EQ(r.client->calls(), 0u) << c.name;
    EXPECT_FALSE(report->goal_id) << c.name;
  }
}

TEST_P(RunLoop, BudgetsThatEndTheRunAfterCalls) {
  struct Case {
    const char* name;
    AgentBudget budget;
    std::deque<llm::CompletionResponse> script;
    const char* terminated_by;
    std::optional<std::string_view> dimension;
    std::size_t calls;
  };
  AgentBudget cost1;
  cost1.max_cost_usd = 1.0;
  AgentBudget tokens1000;
  tokens1000.max_tokens = 1000;
  const llm::Usage u600{300, 300, std::nullopt};
  std::vector<Case> cases;
  // The cost runs 0.4, 0.8 and 1.2. The limit of 1.0 is passed by the third call, so the fourth
  // reply stays unused.
  cases.push_back({"cost 0.4 a call",
                   cost1,
                   {plan(kTwoTasks, usage(0.4)), answer("A", usage(0.4)), answer("B", usage(0.4)),
                    answer("x", usage(0.4))},
                   "budget_exceeded",
                   "cost",
                   3});
  // With a cost limit set, a call that reports no cost ends the run, because the total can no
  // longer be known. Without such a limit the same replies are fine.
  cases.push_back(
      {"no cost reported", cost1, {plan(kTwoTasks), answer("A")}, "cost_usage_unavailable", std::nullopt, 1});
  // After the first call 600 of 1000 tokens are spent and the run goes on; the second brings 1200
  // and ends it.
  cases.push_back({"600 tokens a call",
                   tokens1000,
                   {plan(kTwoTasks, u600), answer("A", u600), answer("B", u600)},
                   "budget_exceeded",
                   "tokens",
                   2});
  // Missing token usage ends the run even with the default budget.
  cases.push_back(
      {"no usage", {}, {plan(kTwoTasks, std::nullopt)}, "token_usage_unavailable", std::nullopt, 1});
  // The client's error carries no usage either, so the run ends for that reason and not with the
  // error itself.
  cases.push_back(
      {"script dry after the plan", {}, {plan(kTwoTasks)}, "token_usage_unavailable", std::nullopt, 2});
  for (Case& c : cases) {
    // The script is moved out of the case, which is why the loop variable is not const.
    Scripted r(std::move(c.script), c.budget);
    auto report = r.run();
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().display();
    EXPECT_EQ(report->terminated_by(), c.terminated_by) << c.name;
    EXPECT_EQ(report->budget_exceeded(), c.dimension) << c.name;
    EXPECT_EQ(r.client->calls(), c.calls) << c.name;
    // Compared as a string_view, since == on the bare pointers would compare addresses. Usage is
    // tested before the plan is stored, so there is no goal yet.
    if (std::string_view(c.name) == "no usage") {
      EXPECT_FALSE(report->goal_id);
    }
    if (std::string_view(c.name) == "script dry after the plan") {
      // The failed call leaves a trace like any other, with the error in place of the content.
      EXPECT_EQ(compact_json(*r.atoms("llm_trace").back().payload.find("response")),
                R"({"attempt":1,"error":{"kind":"backend","message":"mock: no scripted responses left"},)"
                R"("pre_dispatch":false,"usage":null})");
    }
  }
}

TEST_P(RunLoop, WallClockIsTestedAfterTheSlowTool) {
  AgentBudget budget;
  budget.max_wall_secs = 1;
  auto store = new_store();
  // The third reply must stay unused, since time is up after the tool.
  auto client = std::make_shared<RecordingClient>(
      "m", std::deque<llm::CompletionResponse>{plan(kTwoTasks), tool_calls({{"probe"}}), answer("never")});
  ToolCounters counters;
  // The tool sleeps 1200 ms against a limit of one second, so time runs out inside the tool and
  // not during a call to the model.
  Agent agent(store, client,
              test_tools(counters, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }),
              budget, Scripted::no_recall());
  auto report = run_agent(agent, "p");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->terminated_by(), "budget_exceeded");
  EXPECT_EQ(report->budget_exceeded(), "wall");
  EXPECT_EQ(client->calls(), 2u);
  EXPECT_TRUE(store->fetch_by_kind("evidence", nullptr, 10).value().empty());  // ended before Observe
}

TEST_P(RunLoop, BadModelOutput) {
  {
    // A reply that claims tool use but carries no call cannot be acted on. The run fails with an
    // error instead of guessing.
    llm::CompletionResponse bare;
    bare.finish_reason = llm::FinishReason::ToolUse;
    bare.usage = usage();
    Scripted r({plan(kTwoTasks), bare});
    auto report = r.run();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(),
              "llm backend error: provider reported tool use without a dispatchable tool call");
    // The bad reply is traced before it is judged, and the error reports the two steps used, so
    // the spending is not lost.
    EXPECT_EQ(r.atoms("llm_trace").size(), 2u);
    ASSERT_TRUE(report.error().usage());
    EXPECT_EQ(report.error().usage()->steps, 2u);
  }
  {
    // A plan without a goal is an error, whereas a plan without tasks, further down, ends as
    // incomplete.
    Scripted r({plan(R"({"tasks":[]})")});
    auto report = r.run();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(), "agent: plan missing 'goal'");
  }
  {
    // The goal arrives as a string of JSON, and its constraints as another string inside that;
    // both are unpacked. The task with a title but no description is dropped. Of the dependencies
    // 0, "1", -1, 1.5 and "x", one edge remains, from c to a.
    Scripted r(
        {plan(
             R"({"goal":"{\"prompt\":\"x\",\"constraints\":\"[\\\"c\\\"]\"}","tasks":[{"description":"a"},{"title":"b"},)"
             R"({"description":"c","deps":[0,"1",-1,1.5,"x"]}]})"),
         answer("a"), answer("c")});
    auto report = r.run();
    ASSERT_TRUE(report.ok()) << report.error().display();
    const Goal goal = *r.graph().get_goal(*report->goal_id).value();
    EXPECT_EQ(goal.prompt, "x");
    EXPECT_EQ(goal.constraints, std::vector<std::string>{"c"});
    const auto tasks = r.graph().tasks().value();
    ASSERT_EQ(tasks.size(), 2u);
    const auto deps = r.graph().edges(EdgeFilter{tasks[1].first, std::nullopt, EdgeKind::DependsOn}).value();
    ASSERT_EQ(deps.size(), 1u);
    EXPECT_EQ(deps[0].dst, tasks[0].first);
  }
  {
    Scripted r({plan(R"({"goal":{"prompt":"g"}})")});
    EXPECT_EQ(r.run()->terminated_by(), "incomplete");
  }
  {
    // The goal text is 100000 opening brackets, nested far too deep for a careless recursive
    // parser. It must neither crash nor fail the run, and the goal ends up with an empty prompt.
    Scripted r({plan(R"({"goal":")" + std::string(100000, '[') + R"(","tasks":[{"description":"a"}]})"),
                answer("x")});
    auto report = r.run();
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(r.graph().get_goal(*report->goal_id).value()->prompt, "");
  }
  {
    // An answer of 4194304 characters must come back whole, with no cut on its way through the
    // store and the report.
    const std::string big(4 << 20, 'z');
    Scripted r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"), answer(big)});
    auto report = r.run();
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->final_answer, big);
  }
}

TEST_P(RunLoop, UnsupportedRequestFailsTheRunAndIsTracedBeforeDispatch) {
  struct Refusing final : llm::LlmClient {
    // Mutable because complete is const. The first call gets the plan and later ones are refused.
    mutable int calls = 0;
    Result<llm::CompletionResponse, llm::LlmError> complete(const llm::CompletionRequest&) const override {
      if (calls++ == 0) return plan(kTwoTasks);
      return Err{llm::LlmError::unsupported_request("{}")};
    }
    std::string_view model_id() const noexcept override { return "m"; }
  };
  auto store = new_store();
  Agent agent(store, std::make_shared<const Refusing>(), {}, {}, Scripted::no_recall());
  auto report = run_agent(agent, "p");
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().display(), "llm request unsupported: {}");
  const auto traces = store->fetch_by_kind("llm_trace", nullptr, 10).value();
  ASSERT_EQ(traces.size(), 2u);
  const auto& last = traces.back().payload;
  // The call was refused before dispatch, so its cost is known to be 0 although its usage is null.
  // The run then fails with the refusal itself, not with token_usage_unavailable as after a
  // backend error.
  EXPECT_TRUE(last.find("response")->find("pre_dispatch")->as_bool());
  EXPECT_TRUE(last.find("response")->find("usage")->is_null());
  EXPECT_EQ(last.find("cost_usd")->text(), "0");
}

TEST_P(RunLoop, VerdictsReadStrictly) {
  // {"satisfied":"yes"} is no verdict: compliance for constraints (fails
  // open), not acceptance (fails closed).
  AgentConfig config = Scripted::no_recall();
  config.max_replans = 0;
  // The replies serve the planner, the task, the constraint check and the acceptance check, in
  // that order. The same malformed verdict is given to both checks, so the difference in outcome
  // comes from the check.
  Scripted r(
      {plan(
           R"({"goal":{"prompt":"g","constraints":["be nice"],"acceptance_criteria":["ok"]},"tasks":[{"description":"a"}]})"),
       answer("done"), tool_calls({{"verdict", R"({"satisfied":"yes"})"}}),
       tool_calls({{"verdict", R"({"satisfied":"yes"})"}})},
      {}, config);
  auto report = r.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(r.audit()[0].second, "pass");
  EXPECT_EQ(r.audit()[1].second, "violation");
  EXPECT_EQ(report->terminated_by(), "incomplete");
  // The acceptance check is the last call, and it shows the model the task's answer as evidence.
  EXPECT_NE(
      user_text(r.client->requests().back()).find("Evidence from the agent's actions:\n--- answer ---\ndone"),
      std::string::npos);
}

TEST_P(RunLoop, ExecutionCallsCarryRecalledContext) {
  // The default configuration leaves recall on, unlike the other tests.
  Scripted r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"find the key"}]})"), answer("42")}, {},
             AgentConfig{});
  // Stored before the run starts, so it can come up when the task is executed.
  NewGraphAtom fact;
  fact.kind = "fact";
  fact.text = "the key is 42";
  ASSERT_TRUE(r.store->remember(fact).ok());
  auto report = r.run();
  if (GetParam() == Backing::Model) {  // the model of the store has no recall
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(), "memory recall is not supported by this build's memory store yet");
    return;
  }
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "success");
  // The recalled text stands between the goal and the subtask.
  EXPECT_EQ(user_text(r.client->requests()[1]), "Goal: g\nRelevant context:\n- the key is 42\nCurrent subtask: find the key");
}

TEST_P(RunLoop, ReplayRunsTheSameRunWithoutAProvider) {
  Scripted first({plan(kTwoTasks), answer("A done"), answer("B done")});
  ASSERT_EQ(first.run("replay me")->terminated_by(), "success");
  // Builds a client from the traces of the first run. It answers by request hash, so the second
  // run must send the same requests: same prompt, same tools and same configuration.
  auto replay = replay_client_from(first.graph()).value();
  // An empty store, so the results below come from the replayed answers and not from what the
  // first run stored.
  auto store = new_store();
  ToolCounters counters;
  Agent again(store, replay, test_tools(counters), {}, Scripted::no_recall());
  auto report = run_agent(again, "replay me");
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "success");
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_EQ(report->final_answer, "B done");
  EXPECT_EQ(replay->misses(), 0u);

  // The newest trace recorded under another model id: the first call misses.
  Scripted other({plan(kTwoTasks), answer("A done"), answer("B done")});
  ASSERT_TRUE(other.run("x").ok());
  // The replay client takes its model id from the newest trace. This one says "other", while the
  // useful traces were hashed under "mock-model", so no request can match them.
  ASSERT_TRUE(other.graph().record_llm_call("h", "other", parse("{}"), std::nullopt, nullptr).ok());
  auto stale = replay_client_from(other.graph()).value();
  Agent third(new_store(), stale, {}, {}, Scripted::no_recall());
  auto missed = run_agent(third, "x");
  ASSERT_TRUE(missed.ok());
  // A miss comes back as a backend error without usage, and the run ends the way it does when a
  // script runs dry.
  EXPECT_EQ(missed->terminated_by(), "token_usage_unavailable");
  EXPECT_EQ(stale->misses(), 1u);
  // With no traces there is nothing to take a model id from, so building the client fails.
  BeliefGraph nothing(new_store());
  EXPECT_EQ(replay_client_from(nothing).error().display(), "no llm_trace atoms recorded to replay");
}

// A run with the real file and command tools.
struct WithRealTools {
  testing_support::TempDir dir;
  // Canonical, because the file tool reports resolved paths and the tests compare them letter for
  // letter. It is initialized after the directory it refers to.
  std::string w = std::filesystem::canonical(dir.path()).string();
  std::shared_ptr<GraphStore> store = new_store();
  std::shared_ptr<RecordingClient> client;
  std::unique_ptr<Agent> agent;

  explicit WithRealTools(std::deque<llm::CompletionResponse> script) {
    ToolRegistry tools;
    // Both tools work in the same directory, so a file written by one can be read by the other
    // under its bare name.
    tools.register_tool(FileWriteTool::create({w}).value());
    tools.register_tool(RunCommandTool::create({"cat"}, w, 5000).value());
    client = std::make_shared<RecordingClient>("m", std::move(script));
    agent = std::make_unique<Agent>(store, client, std::move(tools), AgentBudget{}, Scripted::no_recall());
  }
  // The texts come in the order in which the run recorded them, which the tests compare as a list.
  std::vector<std::string> evidence() {
    std::vector<std::string> out;
    const auto atoms = store->fetch_by_kind("evidence", nullptr, 100).value();
    for (const auto& a : atoms) out.push_back(a.text);
    return out;
  }
};

TEST_P(RunLoop, RealToolsWriteThenRead) {
  WithRealTools r({plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"),
                   tool_calls({{"file_write", R"({"path":"n.txt","contents":"hi"})"}}),
                   tool_calls({{"run_command", R"({"program":"cat","args":["n.txt"]})"}}), answer("hi")});
  auto report = run_agent(*r.agent, "p");
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->terminated_by(), "success");
  EXPECT_TRUE(report->chain_valid);
  // Each tool reply is recorded word for word, and the final answer is recorded as evidence too.
  EXPECT_EQ(r.evidence(),
            (std::vector<std::string>{
                R"({"bytes":2,"path":")" + r.w + R"(/n.txt","status":"written"})",
                R"({"exit_code":0,"stderr":"","stdout":"hi","timed_out":false,"truncated":false})", "hi"}));
}

TEST_P(RunLoop, NoWriteGoalWithholdsBothRealTools) {
  WithRealTools r(
      {plan(R"({"goal":{"prompt":"g","constraints":["no write"]},"tasks":[{"description":"a"}]})"),
       tool_calls({{"file_write", R"({"path":"n.txt","contents":"hi"})"},
                   {"run_command", R"({"program":"cat","args":["n.txt"]})"}}),
       answer("reflect")});
  // Changed on the finished agent, before the run starts.
  r.agent->config().max_replans = 0;
  auto report = run_agent(*r.agent, "p");
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_FALSE(std::filesystem::exists(r.w + "/n.txt"));
  // Even cat is withheld: run_command counts as able to write whatever program it is asked to run.
  EXPECT_EQ(r.evidence(),
            (std::vector<std::string>{"tool error: tool file_write failed: withheld by goal constraint",
                                      "tool error: tool run_command failed: withheld by goal constraint"}));
}

// Runs each test once per store, and the suffix in the test name tells which store failed.
INSTANTIATE_TEST_SUITE_P(Stores, RunLoop, ::testing::Values(Backing::Model, Backing::Memory),
                         [](const ::testing::TestParamInfo<Backing>& info) {
                           return info.param == Backing::Model ? "Model" : "Memory";
                         });

}  // namespace
}  // namespace viduvurar::agent
