/*
 * Builds the Python Agent from its constructor arguments and runs its calls. Construction converts
 * and checks the arguments first and empties the caller's tool registry only after that, then
 * joins a graph store, model client, tools, budget and config into one engine agent. Each method
 * takes a shared borrow of the instance; the two that run the engine also set up a capture for
 * exceptions of a Python model, and such an exception takes precedence over the engine's own
 * result. Engine failures of a prompt run become Python exceptions through agent_error_to_py.
 */
#include "python/agent/agent_class.hpp"

#include <limits>
#include <optional>

#include "agent/graph/memory_graph_store.hpp"
#include "python/agent/agent_error.hpp"
#include "python/agent/belief_graph_class.hpp"
#include "python/agent/discovery_calls.hpp"
#include "python/agent/llm_client.hpp"
#include "python/agent/memory_arg.hpp"
#include "python/agent/py_llm.hpp"
#include "python/agent/tool_registry_class.hpp"
#include "python/agent/values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {
namespace {

// The order is the index order of the parsed array in agent_new: memory is a[0], region a[1], llm
// a[2], tools a[3], budget a[4], config a[5]. Adding or moving an entry means changing that
// array's size and its indexes too.
constexpr Param kAgentParams[] = {
    {.name = "memory", .required = true},        {.name = "region", .required = true},
    {.name = "llm", .required = true},           {.name = "tools", .keyword_only = true},
    {.name = "budget", .keyword_only = true},    {.name = "config", .keyword_only = true},
};
const Signature kAgentSig{"Agent", kAgentParams};

// Treats an explicit None like an omitted argument. Used for the optional arguments only; a None
// for a required one goes on to its conversion.
bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// A value-class argument under a shared borrow held by `scope`; nullptr
// with the error (noting `name`) set.
template <class T>
T* borrowed_arg(PyClass<T>& cls, const char* name, PyObject* obj, std::optional<BorrowScope>& scope) {
  // The scope belongs to the caller, so the borrow outlives this call and the returned pointer may
  // be read for as long as the scope stands. The pointer is into the Python object, not a copy.
  T* value = cls.unwrap(obj);
  if (value == nullptr) {
    add_arg_note(name);
    return nullptr;
  }
  scope.emplace(instance_borrow<T>(obj), Borrow::Shared);
  if (!scope->ok()) {
    scope->raise_conflict();
    add_arg_note(name);
    return nullptr;
  }
  return value;
}

// The engine client of `llm`: an LLMClient's own, or a PyLlm around any
// other object (its `model_id` read once; the lookup's or the conversion's
// error unchanged, without a note).
bool llm_client_of(PyObject* llm, llm::LlmClientHandle& client) {
  if (llm_client_class.check(llm)) {
    // The borrow is needed only while the handle is copied. The agent then shares the client
    // through that handle, so the LLMClient object is not kept borrowed for the agent's life.
    BorrowScope borrow(instance_borrow<PyLlmClient>(llm), Borrow::Shared);
    if (!borrow.ok()) {
      borrow.raise_conflict();
      return false;
    }
    client = instance_value<PyLlmClient>(llm).client;
    return true;
  }
  // A false check can also mean that the check itself raised. That error must be returned here,
  // since the attribute lookup below must not start with an exception pending.
  if (PyErr_Occurred()) return false;
  PyObject* value = PyObject_GetAttrString(llm, "model_id");
  if (value == nullptr) return false;
  std::string model_id;
  const bool ok = extract_text(value, model_id);
  // Released before the result is looked at, so that the failing and the succeeding path both drop
  // the reference; model_id already holds its own copy of the text.
  Py_DECREF(value);
  if (!ok) return false;
  client = std::make_shared<const PyLlm>(std::move(model_id), PyRef::borrow(llm));
  return true;
}

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!parse_tuple_args(kAgentSig, args, kwargs, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::shared_ptr<memory::MemoryEngine> engine;
    std::string region;
    if (!memory_engine_arg("memory", a[0], engine) || !convert_arg("region", a[1], region, extract_text)) {
      return nullptr;
    }
    PyObject* tools = given(a[3]) ? a[3] : nullptr;
    if (tools != nullptr && !tool_registry_class.check(tools)) {
      // An error already set by the check is kept and only gets the argument note; a wrong type
      // error is raised just when none is pending.
      if (!PyErr_Occurred()) raise_wrong_type(tools, tool_registry_class.spec().name);
      add_arg_note("tools");
      return nullptr;
    }
    // Declared out here so that both borrows last until the engine agent has copied the values.
    // Reading `model_id` in between may run Python code, and a shared borrow keeps out an
    // exclusive one on the budget or config meanwhile.
    std::optional<BorrowScope> budget_borrow, config_borrow;
    PyAgentBudget* budget = nullptr;
    PyAgentConfig* config = nullptr;
    // A null pointer has two meanings: not given, which falls through to the default budget below,
    // and given but not borrowable, which ends the call with the error set. Config works the same
    // way.
    if (given(a[4]) && (budget = borrowed_arg(agent_budget_class, "budget", a[4], budget_borrow)) == nullptr) {
      return nullptr;
    }
    if (given(a[5]) && (config = borrowed_arg(agent_config_class, "config", a[5], config_borrow)) == nullptr) {
      return nullptr;
    }
    llm::LlmClientHandle client;
    if (!llm_client_of(a[2], client)) return nullptr;
    // Every check that ordinary input can fail is behind us: take the tools.
    agent::ToolRegistry taken;
    // The tools are moved, not copied, so the registry passed in is empty afterwards and a second
    // Agent built from it gets no tools. A borrow conflict returns before the move and leaves the
    // registry as it was.
    if (tools != nullptr) {
      BorrowScope borrow(instance_borrow<PyToolRegistry>(tools), Borrow::Exclusive);
      if (!borrow.ok()) return raise_panic("Already borrowed");
      PyToolRegistry& registry = instance_value<PyToolRegistry>(tools);
      taken = std::move(registry.registry);
      // A moved-from object has no dependable content, so a fresh registry is put in its place and
      // the Python object stays usable.
      registry.registry = agent::ToolRegistry{};
    }
    // The store gets copies of engine and region because both are moved into the PyAgent at the
    // end; moving them here would leave `graph()` without them.
    auto store = std::make_shared<agent::MemoryGraphStore>(engine, region);
    auto engine_agent = std::make_shared<agent::Agent>(std::move(store), std::move(client), std::move(taken),
                                                       budget ? budget->budget : agent::AgentBudget{},
                                                       config ? config->config : agent::AgentConfig{});
    return new_instance<PyAgent>(type, PyAgent{std::move(engine_agent), std::move(engine), std::move(region)});
  });
}

PyAgentReport report_of(const agent::AgentReport& r) {
  PyAgentReport out;
  if (r.goal_id) out.goal_id = static_cast<std::int64_t>(*r.goal_id);
  out.final_answer = r.final_answer;
  // Clamped before narrowing, so that a count too large for 32 bits does not wrap: 4294967296 is
  // reported as 4294967295, where a plain cast would give 0.
  out.tasks_done = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.tasks_done, UINT32_MAX));
  out.termination = r.terminated;
  out.chain_valid = r.chain_valid;
  return out;
}

constexpr Param kRunParams[] = {{"prompt", true}};
const Signature kRunSig{"Agent.run", kRunParams};

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kRunSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Held until the call returns, also while the GIL is released, so p stays borrowed for the
    // whole run. Other shared borrows, and so parallel runs, are still possible.
    BorrowScope borrow(instance_borrow<PyAgent>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    std::string prompt;
    // Converted to a C++ string while the GIL is held, because the run below must not touch Python
    // objects without it.
    if (!convert_arg("prompt", a[0], prompt, extract_text)) return nullptr;
    PyAgent& p = instance_value<PyAgent>(self);
    // Must exist before the run starts and on the same thread, or exceptions of a Python model
    // would not reach it.
    ModelFailureCapture capture;
    auto out = run_without_gil([&] { return agent::run_agent(*p.agent, std::move(prompt)); });
    // The caller's own model failed: its exception, once the run has ended
    // and recorded the call, not the report (or later failure) it led to.
    if (capture.has_failure()) return capture.raise_kept();
    if (!out.ok()) return agent_error_to_py(std::move(out).error());
    return agent_report_class.wrap(report_of(out.value()));
  });
}

constexpr Param kDiscoveryParams[] = {{"goal", true}};
const Signature kDiscoverySig{"Agent.run_discovery", kDiscoveryParams};

PyObject* agent_run_discovery(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kDiscoverySig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    BorrowScope borrow(instance_borrow<PyAgent>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    PyAgent& p = instance_value<PyAgent>(self);
    ModelFailureCapture capture;
    // The second callable reports whether the model failed: false leaves the outcome alone, true
    // means the model's exception has been set as the current Python error.
    return run_discovery_call(
        a[0], [&](const agent::DiscoveryGoal& goal) { return agent::run_discovery(*p.agent, goal); },
        [&] {
          if (!capture.has_failure()) return false;
          capture.raise_kept();
          return true;
        });
  });
}

PyObject* agent_graph(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("Agent.graph", nargs, kwnames)) return nullptr;
  return with_shared<PyAgent>(self, [](PyAgent& p) { return new_belief_graph(p.engine, p.region); });
}

const MethodSpec kAgentMethods[] = {
    {.name = "run",
     .fn = agent_run,
     .params = kRunParams,
     .doc = "Run the cognition loop on `prompt` to a terminal state. Releases the GIL\nduring the run (a Python LLM "
            "callback re-acquires it when invoked)."},
    {.name = "run_discovery",
     .fn = agent_run_discovery,
     .params = kDiscoveryParams,
     .doc = "Run a discovery search. Requires `config.proposal_operator` and an attested\n`config.verifier` (the sole "
            "authority that gates minting)."},
    {.name = "graph",
     .fn = agent_graph,
     .doc = "A read/write view of the agent's belief graph (inspect goals/tasks/audit\nchain after a run)."},
};

const ClassSpec kAgentSpec = {
    .name = "Agent",
    .doc = "A single-agent cognition runtime over one memory region.",
    .constructor = agent_new,
    .constructor_params = kAgentParams,
    .methods = kAgentMethods,
};

}  // namespace

// Defined after kAgentSpec because objects in one source file are initialized in the order of
// their definition. It stands outside the unnamed namespace to match the extern declaration in the
// header.
PyClass<PyAgent> agent_class{kAgentSpec};

}  // namespace viduvurar::python
