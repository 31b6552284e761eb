// The C++ side of the agent-run benchmark (bench/agent/run.py times the same
// script through the Python Agent in the same run):
//
//   bench_agent_run steps <tasks> <n>
//
// Each op is one agent run over a fresh in-memory database (Argon2 profile
// "iot") with a region "r" on the mock embedder (dimension 8); only the run
// is timed. The scripted client answers the planner with a plan of <tasks>
// tasks; every execution call without a tool result in its messages gets one
// call of the tool "t", and one with a tool result the answer "done"; usage
// 10/5 on every response. The tool returns "ok". Prints {"seconds_per_op",
// "ops", "model_calls", "tool_calls", "terminated_by"} (best of three rounds
// of n).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

#include "agent/agent/agent.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "llm/completion.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "sql/json/render.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;

template <class R>
auto must(R r, const char* what) {
  if (!r.ok()) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
  return std::move(r).value();
}

sql::JsonValue plan_arguments(int tasks) {
  sql::JsonValue goal = sql::JsonValue::object();
  goal.set("prompt", sql::JsonValue::string("add"));
  sql::JsonValue list = sql::JsonValue::array();
  for (int i = 0; i < tasks; ++i) {
    sql::JsonValue t = sql::JsonValue::object();
    t.set("description", sql::JsonValue::string(fmt::format("task {}", i)));
    list.push(std::move(t));
  }
  sql::JsonValue plan = sql::JsonValue::object();
  plan.set("goal", std::move(goal));
  plan.set("tasks", std::move(list));
  return plan;
}

class ScriptedClient final : public llm::LlmClient {
 public:
  explicit ScriptedClient(int tasks) : plan_(plan_arguments(tasks)) {}

  Result<llm::CompletionResponse, llm::LlmError> complete(const llm::CompletionRequest& request) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    llm::CompletionResponse r;
    r.usage = llm::Usage{10, 5, std::nullopt};
    for (const auto& t : request.tools) {
      if (t.name == "submit_plan") {
        r.tool_calls.push_back({"plan", "submit_plan", plan_});
        r.finish_reason = llm::FinishReason::ToolUse;
        return r;
      }
    }
    bool answered_tool = false;
    for (const auto& m : request.messages) answered_tool = answered_tool || m.role() == "tool";
    if (answered_tool) {
      r.content = "done";
      return r;
    }
    r.tool_calls.push_back({"c1", "t", sql::JsonValue::object()});
    r.finish_reason = llm::FinishReason::ToolUse;
    return r;
  }
  std::string_view model_id() const noexcept override { return "m"; }

  mutable std::atomic<std::uint64_t> calls{0};

 private:
  sql::JsonValue plan_;
};

class OkTool final : public agent::Tool {
 public:
  explicit OkTool(std::atomic<std::uint64_t>& calls) : calls_(calls) {}
  agent::ToolSpec spec() const override { return {"t", "a test tool", sql::JsonValue::object()}; }
  Result<std::string, agent::ToolError> call(const sql::JsonValue&) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return std::string("ok");
  }

 private:
  std::atomic<std::uint64_t>& calls_;
};

int steps_bench(int tasks, int n) {
  double best = 1e300;
  std::uint64_t model_calls = 0, tool_calls = 0;
  std::string terminated;
  for (int round = 0; round < 3; ++round) {
    double total = 0;
    for (int i = 0; i < n; ++i) {
      storage::DatabaseBuilder builder("");
      builder.passphrase("k");
      builder.argon2_profile(storage::Argon2ProfileId::Iot);
      auto db = must(storage::create_in_memory(std::move(builder)), "create database");
      auto engine = must(memory::MemoryEngine::open(db), "open memory store");
      must(engine->create_region("r", std::make_shared<memory::MockEmbedder>(8, memory::Metric::Cosine)),
           "create region");
      auto client = std::make_shared<ScriptedClient>(tasks);
      std::atomic<std::uint64_t> tools{0};
      agent::ToolRegistry registry;
      registry.register_tool(std::make_unique<OkTool>(tools));
      agent::AgentBudget budget;
      budget.max_steps = 1000000;
      agent::Agent agent(std::make_shared<agent::MemoryGraphStore>(engine, "r"), client, std::move(registry),
                         budget);
      const auto start = std::chrono::steady_clock::now();
      const agent::AgentReport report = must(agent::run_agent(agent, "add"), "run");
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      model_calls = client->calls.load();
      tool_calls = tools.load();
      terminated = std::string(report.terminated_by());
    }
    best = std::min(best, total / n);
  }
  fmt::print("{{\"seconds_per_op\": {}, \"ops\": {}, \"model_calls\": {}, \"tool_calls\": {}, \"terminated_by\": \"{}\"}}\n",
             best, n, model_calls, tool_calls, terminated);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "steps") return steps_bench(std::stoi(argv[2]), std::stoi(argv[3]));
  std::cerr << "usage: bench_agent_run steps <tasks> <n>\n";
  return 2;
}
