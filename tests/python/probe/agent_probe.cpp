// A test-only extension module over the agent bindings' conversions: the
// language-model dicts both ways, the exception of a failed agent run built
// from hand-made errors, and a thread-pinned class. It is never installed.
#include <Python.h>

#include <string>

#include "agent/agent/error.hpp"
#include "python/agent/agent_error.hpp"
#include "python/agent/llm_dicts.hpp"
#include "python/agent/py_llm.hpp"
#include "python/binding/py_ref.hpp"
#include "python/binding/args.hpp"
#include "python/binding/members.hpp"
#include "python/binding/module.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {
namespace {

// llm_roundtrip(request, model_id): the request dict parsed and written back.
PyObject* llm_roundtrip(PyObject*, PyObject* args) {
  PyObject* request = nullptr;
  const char* model = nullptr;
  // The model pointer belongs to the str inside args, so it stays valid until this call returns. A
  // model_id with an embedded null raises ValueError here.
  if (!PyArg_ParseTuple(args, "Os", &request, &model)) return nullptr;
  llm::CompletionRequest parsed;
  if (!parse_llm_request(request, parsed)) return nullptr;
  return llm_request_to_py(parsed, model);
}

// llm_error(kind, status, retry_after, message): the error detail dict.
PyObject* llm_error(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  int status = 0;
  PyObject* retry = nullptr;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "siOs", &kind, &status, &retry, &message)) return nullptr;
  const std::string k = kind;
  std::optional<std::uint64_t> retry_after;
  // None means no retry_after. For any other object the conversion reports failure through the
  // pending exception, not its return value: -1 raises OverflowError and a str raises TypeError,
  // so the check below must come before the error is built.
  if (retry != Py_None) retry_after = PyLong_AsUnsignedLongLong(retry);
  if (PyErr_Occurred()) return nullptr;
  // Only the http error takes status and retry_after. A word other than http, backend or
  // transport, misspelt ones included, ends as unsupported_request.
  const llm::LlmError e = k == "http"      ? llm::LlmError::http(static_cast<std::uint16_t>(status), message, retry_after)
                          : k == "backend" ? llm::LlmError::backend(message)
                          : k == "transport" ? llm::LlmError::transport(message)
                                             : llm::LlmError::unsupported_request(message);
  return llm_error_to_py_dict(e);
}

// Supplies the request that both retained calls of the trace failure carry, with fixed values so
// that each run converts the same data.
llm::CompletionRequest planner_request() {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::system("plan"));
  r.messages.push_back(llm::ChatMessage::user("add"));
  r.tool_choice = llm::ToolChoice::tool("submit_plan");
  r.temperature = 0.0f;
  r.seed = 1;
  return r;
}

// agent_error(which): raises the exception of a hand-made run failure:
// "trace" (two retained calls, one answered and one failed), "budget",
// "llm", "graph", "message".
PyObject* agent_error(PyObject*, PyObject* which) {
  std::string w;
  if (!extract_text(which, w)) return nullptr;
  // Each word tested here returns at once. Anything else, "trace" among them, goes on to the
  // failure with retained calls below, so an unknown word gives a trace failure and not a
  // ValueError.
  if (w == "budget") return agent_error_to_py(agent::BudgetError::exceeded(agent::BudgetDimension::CheckerCalls));
  if (w == "llm") return agent_error_to_py(llm::LlmError::http(503, "busy", 3));
  if (w == "graph") return agent_error_to_py(agent::GraphError::goal_mutable(12));
  if (w == "message") return agent_error_to_py(agent::AgentError::message("goal vanished"));
  agent::TracePersistenceFailure f{
      .usage = {},
      .cause = agent::GraphError::memory("embedding backend error: RuntimeError: embedder down",
                                         ErrorKind::Operational, 3, false),
      .confirmed = 1,
      .retained = {},
  };
  // The 15 tokens equal the 10 and 5 in the usage of the one answered call below; the failed call
  // adds none.
  f.usage.tokens = 15;
  f.usage.cost_known = false;
  f.usage.wall_secs = 2;
  f.usage.steps = 0;
  llm::CompletionResponse answered;
  answered.content = "4";
  answered.usage = llm::Usage{10, 5, std::nullopt};
  agent::RetainedTrace first;
  first.record = agent::LlmCallRecord{planner_request(), answered, "m", llm::WireProfile{"in-process", "aa", "bb"}, 1};
  first.request_hash = "h1";
  first.prompt = agent::ResolvedPrompt{agent::PromptId::Planner, "plan it", 1, false, "dd"};
  // Copied before first is moved into the list, so both calls share the request, model name and
  // wire profile. The lines below change only the outcome, attempt, hash and two prompt fields.
  agent::RetainedTrace second = first;
  second.record.outcome = Err{llm::LlmError::http(429, "slow down", std::nullopt)};
  second.record.attempt = 2;
  second.request_hash = "h2";
  second.prompt.overridden = true;
  second.prompt.version = 4;
  f.retained.push_back(std::move(first));
  f.retained.push_back(std::move(second));
  return agent_error_to_py(agent::AgentError(std::move(f)));
}

// A thread-pinned class: touch() answers on the creating thread only.
struct PinnedValue {
  static constexpr const char* kInternalName = "probe::PinnedValue";
  int touches = 0;
};

// The borrow is exclusive because the lambda writes the counter. The increment comes before the
// conversion, so the first touch returns 1 and the second 2.
PyObject* pinned_touch(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("PinnedProbe.touch", nargs, kwnames)) return nullptr;
  return with_pinned<PinnedValue>(self, Borrow::Exclusive,
                                  [](PinnedValue& v) { return PyLong_FromLong(++v.touches); });
}

const MethodSpec kPinnedMethods[] = {{.name = "touch", .fn = pinned_touch}};
const ClassSpec kPinnedSpec = {.name = "PinnedProbe", .doc = "A thread-pinned probe.", .methods = kPinnedMethods};
PyClass<Pinned<PinnedValue>> g_pinned_class{kPinnedSpec};

PyObject* make_pinned(PyObject*, PyObject*) { return g_pinned_class.wrap(); }

// model_complete(obj, request): the response `obj` gives as the engine's
// language model (a response dict), or the display line of its failure (a str).
PyObject* model_complete(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  PyObject* request = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &obj, &request)) return nullptr;
  llm::CompletionRequest parsed;
  if (!parse_llm_request(request, parsed)) return nullptr;
  const PyLlm model("probe", PyRef::borrow(obj));
  auto out = model.complete(parsed);
  // A model failure is a normal return: the caller gets a str instead of a dict, while a malformed
  // request still raises. The temporary string lives until PyUnicode_FromString has copied it.
  if (!out.ok()) return PyUnicode_FromString(out.error().display().c_str());
  return llm_response_to_py(out.value());
}

// model_count(obj, messages): the adapter's token count of the messages.
PyObject* model_count(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  PyObject* messages = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &obj, &messages)) return nullptr;
  std::vector<llm::ChatMessage> parsed;
  if (!parse_message_list(messages, parsed)) return nullptr;
  const PyLlm model("probe", PyRef::borrow(obj));
  return PyLong_FromUnsignedLongLong(model.count_tokens(parsed));
}

// Python function objects keep a pointer to their PyMethodDef, so the table needs static lifetime.
// The entry with the null name ends the loop in exec_probe.
PyMethodDef g_functions[] = {
    {"llm_roundtrip", llm_roundtrip, METH_VARARGS, nullptr},
    {"llm_error", llm_error, METH_VARARGS, nullptr},
    {"agent_error", agent_error, METH_O, nullptr},
    {"make_pinned", make_pinned, METH_NOARGS, nullptr},
    {"model_complete", model_complete, METH_VARARGS, nullptr},
    {"model_count", model_count, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs after the import system has created the module object. A return of -1 must come with a
// pending exception, which then fails the import.
int exec_probe(PyObject* module) {
  for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) < 0) return -1;
  }
  if (g_pinned_class.add_to(module) < 0) return -1;
  if (module_add(module, "PanicException", panic_exception_type()) < 0) return -1;
  PyObject* agent_error = exception_type(ErrorKind::Agent);
  // None on the class acts as a default: an instance without its own recovery or storage_error
  // reads None through the class instead of raising AttributeError.
  if (PyObject_SetAttrString(agent_error, "recovery", Py_None) < 0) return -1;
  if (PyObject_SetAttrString(agent_error, "storage_error", Py_None) < 0) return -1;
  return module_add(module, "AgentError", agent_error);
}

// The second slot tells a free-threaded interpreter that importing this module need not switch its
// global lock back on.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_probe)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_agent_probe", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace viduvurar::python

// Returns the definition, not a finished module; the import system creates the module from it and
// then runs the exec slot.
PyMODINIT_FUNC PyInit__agent_probe(void) { return PyModuleDef_Init(&viduvurar::python::g_module); }
