// The C++ side of the agent-run benchmarks (bench/agent/run.py times the
// Python peers in the same run):
//
//   bench_agent_run steps <tasks> <n>
//   bench_agent_run loop <tasks> <n> <calls.jsonl>
//
// Each op is one agent run over a fresh in-memory database (Argon2 profile
// "iot") with a region "r" on the mock embedder (dimension 8); only the run
// is timed. The scripted client answers the planner with a plan of <tasks>
// tasks; every execution call without a tool result in its messages gets one
// call of the tool "t", and one with a tool result the answer "done"; usage
// 10/5 on every response. The tool returns "ok".
//
// `steps` prints {"seconds_per_op", "ops", "model_calls", "tool_calls",
// "terminated_by"} (best of three rounds of n).
//
// `loop` first makes one untimed run through a store that writes every
// memory-store call the run makes (its arguments and what it answered) as
// one JSON line to <calls.jsonl>, for the Python peer to replay through the
// memory bindings; then times rounds as `steps` does, without the
// recording. Prints the `steps` fields and "store_calls", "store_seconds"
// (the recorded run's time inside the store's calls) and "recorded_seconds"
// (that run's whole time, the recording included).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent/agent.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "agent/graph/payload_read.hpp"
#include "llm/completion.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "sql/json/render.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;

// Ends the process with exit code 1 on an error, so callers can use the returned value without a
// check of their own. The result is taken by value so that its content can be moved out, which
// works for types that cannot be copied.
template <class R>
auto must(R r, const char* what) {
  if (!r.ok()) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
  return std::move(r).value();
}

// With tasks = 2 this gives {"goal":{"prompt":"add"},"tasks":[{"description":"task
// 0"},{"description":"task 1"}]}. The prompt is the same "add" that one_run passes to run_agent.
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

// Chooses each reply from the request alone and keeps no conversation state. Apart from the call
// counter nothing changes between calls, so equal requests get equal replies and repeated runs
// stay comparable.
class ScriptedClient final : public llm::LlmClient {
 public:
  explicit ScriptedClient(int tasks) : plan_(plan_arguments(tasks)) {}

  Result<llm::CompletionResponse, llm::LlmError> complete(const llm::CompletionRequest& request) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    llm::CompletionResponse r;
    r.usage = llm::Usage{10, 5, std::nullopt};
    // The planner's request is recognised by the "submit_plan" tool it offers, not by being the
    // first call. This test comes before the tool-result test, so a request that offers
    // "submit_plan" gets the plan whatever its messages hold.
    for (const auto& t : request.tools) {
      if (t.name == "submit_plan") {
        r.tool_calls.push_back({"plan", "submit_plan", plan_});
        r.finish_reason = llm::FinishReason::ToolUse;
        return r;
      }
    }
    // One tool result anywhere in the messages is enough for the final answer. Without this test
    // each execution call would be told to use the tool again, and no task would receive its
    // "done".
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

  // Mutable because complete is const. Relaxed increments are enough: the number orders no other
  // data and is read only after the run has returned.
  mutable std::atomic<std::uint64_t> calls{0};

 private:
  sql::JsonValue plan_;
};

// The registry takes ownership of the tool, so the count is kept in a counter outside it that
// one_run can still read after the run.
class OkTool final : public agent::Tool {
 public:
  explicit OkTool(std::atomic<std::uint64_t>& calls) : calls_(calls) {}
  agent::ToolSpec spec() const override { return {"t", "a test tool", sql::JsonValue::object()}; }
  Result<std::string, agent::ToolError> call(const sql::JsonValue&) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return std::string("ok");
  }

 private:
  // The counter must outlive the tool. In one_run it is declared before the registry and the
  // agent, and is therefore destroyed after them.
  std::atomic<std::uint64_t>& calls_;
};

// Forwards to the memory store and keeps one JSON line per call: "op", its
// arguments, and what came back (ids, counts) for the replay to compare.
class RecordingStore final : public agent::GraphStore {
 public:
  // The log is held by reference and must outlive the store; loop_bench owns it and reads it once
  // the run is over.
  RecordingStore(std::shared_ptr<agent::MemoryGraphStore> inner, std::vector<std::string>& log)
      : inner_(std::move(inner)), log_(log) {}

  const std::string& region() const noexcept override { return inner_->region(); }
  // Forwarded unchanged, so the recorder presents the same key as the store it wraps. Neither this
  // nor region() is timed or logged.
  std::pair<const void*, std::string> lock_key() const override { return inner_->lock_key(); }

  // Time spent inside the memory store's calls.
  double store_seconds() const noexcept { return store_seconds_; }

  // The pattern of most methods here: the inner call runs first under the timer, then the JSON
  // line is built outside it, so store_seconds leaves out the cost of recording. A failed call
  // still gets a line, but without the result field ("id" here), and its error goes back to the
  // caller unchanged.
  Result<std::uint64_t, agent::GraphError> remember(const agent::NewGraphAtom& atom) override {
    auto r = timed([&] { return inner_->remember(atom); });
    sql::JsonValue a = sql::JsonValue::object();
    a.set("kind", sql::JsonValue::string(atom.kind));
    a.set("text", sql::JsonValue::string(atom.text));
    a.set("payload", atom.payload);
    a.set("importance", agent::json_f32(atom.importance));
    a.set("confidence", agent::json_f32(atom.confidence));
    a.set("immutable", sql::JsonValue::boolean(atom.immutable));
    // Unset times are left out of the object, not written as null, so a reader has to test whether
    // the key is there.
    if (atom.created_at) a.set("created_at", agent::json_int(*atom.created_at));
    if (atom.expires_at) a.set("expires_at", agent::json_int(*atom.expires_at));
    sql::JsonValue c = call("remember");
    c.set("atom", std::move(a));
    if (r.ok()) c.set("id", agent::json_uint(*r));
    keep(c);
    return r;
  }
  Result<std::optional<agent::GraphAtom>, agent::GraphError> fetch_one(std::uint64_t id) override {
    auto r = timed([&] { return inner_->fetch_one(id); });
    sql::JsonValue c = call("fetch_one");
    c.set("atom_id", agent::json_uint(id));
    if (r.ok()) c.set("found", sql::JsonValue::boolean(r->has_value()));
    keep(c);
    return r;
  }
  Result<std::optional<agent::GraphAtom>, agent::GraphError> fetch_last(std::string_view kind) override {
    auto r = timed([&] { return inner_->fetch_last(kind); });
    sql::JsonValue c = call("fetch_last");
    c.set("kind", sql::JsonValue::string(std::string(kind)));
    // Here "found" is the id of the atom, or null when the kind has none; in a fetch_one line the
    // same key is a boolean.
    if (r.ok()) c.set("found", *r ? agent::json_uint((*r)->id) : sql::JsonValue::null());
    keep(c);
    return r;
  }
  Result<std::vector<agent::GraphAtom>, agent::GraphError> fetch_by_kind(std::string_view kind,
                                                                         const sql::JsonValue* filter,
                                                                         std::uint64_t limit) override {
    auto r = timed([&] { return inner_->fetch_by_kind(kind, filter, limit); });
    sql::JsonValue c = call("fetch_by_kind");
    c.set("kind", sql::JsonValue::string(std::string(kind)));
    // A null pointer means that no filter was given and is recorded as JSON null.
    c.set("filter", filter ? *filter : sql::JsonValue::null());
    c.set("limit", agent::json_uint(limit));
    if (r.ok()) c.set("count", agent::json_uint(r->size()));
    keep(c);
    return r;
  }
  Result<bool, agent::GraphError> update_atom_payload(std::uint64_t id, const sql::JsonValue& payload) override {
    auto r = timed([&] { return inner_->update_atom_payload(id, payload); });
    sql::JsonValue c = call("update_atom_payload");
    c.set("atom_id", agent::json_uint(id));
    c.set("payload", payload);
    if (r.ok()) c.set("changed", sql::JsonValue::boolean(*r));
    keep(c);
    return r;
  }
  // Only the operation's name is recorded, without the ids or the verdicts, and the line is added
  // before the inner call runs. fetch_edge_keys and purge_region do the same.
  Result<std::vector<agent::AtomVerdict>, agent::GraphError> verify(const std::vector<std::uint64_t>& ids) override {
    sql::JsonValue c = call("verify");
    keep(c);
    return timed([&] { return inner_->verify(ids); });
  }
  Result<void, agent::GraphError> link(std::uint64_t src, std::uint64_t dst, agent::EdgeKind kind,
                                       float weight) override {
    auto r = timed([&] { return inner_->link(src, dst, kind, weight); });
    sql::JsonValue c = call("link");
    c.set("src", agent::json_uint(src));
    c.set("dst", agent::json_uint(dst));
    c.set("kind", sql::JsonValue::string(std::string(agent::edge_kind_name(kind))));
    c.set("weight", agent::json_f32(weight));
    keep(c);
    return r;
  }
  Result<agent::EdgePage, agent::GraphError> fetch_edge_page(const agent::EdgeFilter& filter,
                                                             std::optional<agent::GraphEdge> cursor,
                                                             std::uint64_t limit) override {
    auto r = timed([&] { return inner_->fetch_edge_page(filter, cursor, limit); });
    sql::JsonValue c = call("fetch_edge_page");
    // Only the filter fields that are set are written, so a line without "src", "dst" and "kind"
    // stands for a page over unfiltered edges.
    if (filter.src) c.set("src", agent::json_uint(*filter.src));
    if (filter.dst) c.set("dst", agent::json_uint(*filter.dst));
    if (filter.kind) c.set("kind", sql::JsonValue::string(std::string(agent::edge_kind_name(*filter.kind))));
    c.set("limit", agent::json_uint(limit));
    // Only the presence of a cursor is recorded, not the edge it points at. The first page of a
    // scan has false here; a page that returns 3 edges and a cursor for the next one ends with
    // "count":3,"more":true.
    c.set("cursor", sql::JsonValue::boolean(cursor.has_value()));
    if (r.ok()) {
      c.set("count", agent::json_uint(r->edges.size()));
      c.set("more", sql::JsonValue::boolean(r->cursor.has_value()));
    }
    keep(c);
    return r;
  }
  Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, agent::GraphError> fetch_edge_keys(
      const std::vector<std::uint64_t>& ids) override {
    sql::JsonValue c = call("fetch_edge_keys");
    keep(c);
    return timed([&] { return inner_->fetch_edge_keys(ids); });
  }
  Result<std::uint64_t, agent::GraphError> purge_region() override {
    sql::JsonValue c = call("purge_region");
    keep(c);
    return timed([&] { return inner_->purge_region(); });
  }
  Result<std::vector<agent::GraphAtom>, agent::GraphError> recall(const agent::RecallRequest& request) override {
    auto r = timed([&] { return inner_->recall(request); });
    sql::JsonValue c = call("recall");
    c.set("text", request.text ? sql::JsonValue::string(*request.text) : sql::JsonValue::null());
    c.set("k", agent::json_uint(request.k));
    sql::JsonValue kinds = sql::JsonValue::array();
    for (const std::string& k : request.kinds) kinds.push(sql::JsonValue::string(k));
    c.set("kinds", std::move(kinds));
    // The weights are a bare array, so their meaning lies in the order: semantic, keyword,
    // recency, importance. Whatever reads the log must use the same order.
    sql::JsonValue w = sql::JsonValue::array();
    for (float x : {request.weights.semantic, request.weights.keyword, request.weights.recency,
                    request.weights.importance})
      w.push(agent::json_f32(x));
    c.set("weights", std::move(w));
    // The replay has no way to pass these; the runs here never set them.
    c.set("plain", sql::JsonValue::boolean(!request.embedding && !request.payload_filter && !request.as_of &&
                                           !request.graph_expand && !request.include_superseded));
    if (r.ok()) c.set("count", agent::json_uint(r->size()));
    keep(c);
    return r;
  }

 private:
  // Adds the time of failed calls as well as successful ones. The total and the log are updated
  // without a lock, so calls on one recorder must not overlap.
  template <class F>
  auto timed(F f) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    store_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  static sql::JsonValue call(const char* op) {
    sql::JsonValue c = sql::JsonValue::object();
    c.set("op", sql::JsonValue::string(op));
    return c;
  }
  // Lines are collected in memory and written to the file by loop_bench after the run, so no file
  // output falls inside the recorded time.
  void keep(const sql::JsonValue& c) {
    std::string line;
    sql::write_json_value(c, line);
    log_.push_back(std::move(line));
  }

  std::shared_ptr<agent::MemoryGraphStore> inner_;
  std::vector<std::string>& log_;
  double store_seconds_ = 0;
};

// one_run sets seconds to the time of its single run; best_of_rounds replaces it with the mean of
// a round.
struct RunOutcome {
  double seconds = 0;
  double store_seconds = 0;  // of a recorded run
  std::uint64_t model_calls = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tasks_done = 0;
  std::string terminated;
};

// One timed run over a fresh database; `log`, when given, receives the
// run's memory-store calls.
RunOutcome one_run(int tasks, std::vector<std::string>* log) {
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
  // A low step limit could end a run over many tasks before they are all done. The other limits
  // keep their defaults.
  budget.max_steps = 1000000;
  auto plain = std::make_shared<agent::MemoryGraphStore>(engine, "r");
  std::shared_ptr<agent::GraphStore> store = plain;
  std::shared_ptr<RecordingStore> recording;
  // Both pointers share one recorder: store is what the agent uses, while recording keeps the
  // concrete type so that store_seconds() can be read afterwards. Without a log, recording stays
  // null and the agent works on the memory store directly.
  if (log) store = recording = std::make_shared<RecordingStore>(plain, *log);
  agent::Agent agent(store, client, std::move(registry), budget);
  RunOutcome out;
  // The clock starts only after the database, region, tools and agent exist, so the key derivation
  // and the other setup are not part of the result.
  const auto start = std::chrono::steady_clock::now();
  const agent::AgentReport report = must(agent::run_agent(agent, "add"), "run");
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.model_calls = client->calls.load();
  out.tool_calls = tools.load();
  out.tasks_done = report.tasks_done;
  out.terminated = std::string(report.terminated_by());
  if (recording) out.store_seconds = recording->store_seconds();
  return out;
}

// Best of three rounds of n runs.
RunOutcome best_of_rounds(int tasks, int n) {
  RunOutcome best;
  // Larger than any real time, so the first round replaces it. This needs n to be at least 1: with
  // 0 the mean is 0.0 / 0, a NaN, which never compares as less.
  best.seconds = 1e300;
  for (int round = 0; round < 3; ++round) {
    double total = 0;
    RunOutcome last;
    for (int i = 0; i < n; ++i) {
      // Each run builds its own database, so none sees atoms left by an earlier one and the store
      // does not grow from run to run.
      last = one_run(tasks, nullptr);
      total += last.seconds;
    }
    // The outcome kept for a round has the counts of its last run but the mean time of all n. Two
    // runs of 0.010 and 0.014 seconds give 0.012.
    last.seconds = total / n;
    if (last.seconds < best.seconds) best = last;
  }
  return best;
}

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
// terminated is put between the quotes as it is, without JSON escaping.
void print_outcome(const RunOutcome& o, int n, std::string_view extra) {
  fmt::print(
      "{{\"seconds_per_op\": {}, \"ops\": {}, \"model_calls\": {}, \"tool_calls\": {}, \"tasks_done\": {}, "
      "\"terminated_by\": \"{}\"{}}}\n",
      o.seconds, n, o.model_calls, o.tool_calls, o.tasks_done, o.terminated, extra);
}

int steps_bench(int tasks, int n) {
  print_outcome(best_of_rounds(tasks, n), n, "");
  return 0;
}

// Recording has a run of its own, so its cost does not reach the timed rounds, which call one_run
// without a log.
int loop_bench(int tasks, int n, const std::string& log_path) {
  std::vector<std::string> log;
  const RunOutcome recorded = one_run(tasks, &log);
  std::ofstream out(log_path);
  for (const std::string& line : log) out << line << "\n";
  out.close();
  // Tested after close(), because buffered output may be written only then. The one test covers a
  // failed open, a failed write and a failed final flush.
  if (!out) {
    std::cerr << "cannot write " << log_path << "\n";
    return 1;
  }
  const RunOutcome best = best_of_rounds(tasks, n);
  // The peer replays the recorded calls and is compared with the timed runs, so both must have
  // done the same work. Only the reason for ending and the number of finished tasks are compared.
  if (best.terminated != recorded.terminated || best.tasks_done != recorded.tasks_done) {
    std::cerr << "the recorded run ended differently from the timed ones\n";
    return 1;
  }
  print_outcome(best, n,
                fmt::format(", \"store_calls\": {}, \"store_seconds\": {}, \"recorded_seconds\": {}", log.size(),
                            recorded.store_seconds, recorded.seconds));
  return 0;
}

}  // namespace

// argc counts the program name, so "steps" with its two numbers makes 4. std::stoi throws on text
// that is not a number, and nothing here catches it. Wrong usage exits with 2, a failed run with
// 1.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "steps") return steps_bench(std::stoi(argv[2]), std::stoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "loop")
    return loop_bench(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
  std::cerr << "usage: bench_agent_run steps <tasks> <n>\n       bench_agent_run loop <tasks> <n> <calls.jsonl>\n";
  return 2;
}
