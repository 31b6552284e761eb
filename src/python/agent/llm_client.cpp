/*
 * Gives Python a client object for LLM calls, made by one of four static methods: from a provider
 * and model, from environment variables, as a mock, or as a replay of a graph's recorded traces.
 * The first three end in from_factory and leave the `replay` pointer null, while the last stores
 * one ReplayClient under both pointers of the instance. `client` serves the calls, and `replay`
 * exists to read the miss count. A completion takes its own copy of the client handle, so the
 * request itself can run with the interpreter lock released.
 */
#include "python/agent/llm_client.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "llm/factory.hpp"
#include "python/agent/belief_graph_call.hpp"
#include "python/agent/llm_dicts.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {

namespace {

// Returns a PyObject pointer so that a caller can raise and leave in a single return statement.
PyObject* raise_llm(std::string message) { return raise(raise_kind(ErrorKind::Llm, std::move(message))); }

// A new LLMClient over the factory's client, or LlmError with its refusal.
PyObject* from_factory(std::string_view provider, std::string_view model) {
  auto made = llm::provider_factory(provider, model);
  if (!made.ok()) return raise_llm(std::move(made).error());
  // The null second member marks a client that is not a replay, which is what makes replay_misses
  // read None.
  return llm_client_class.wrap(PyLlmClient{std::move(made).value(), nullptr});
}

// The variable's value when it is set and valid UTF-8 (even when empty).
std::optional<std::string> env_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // The decoding is only a check that the bytes are valid UTF-8. The decoded object is dropped and
  // the raw bytes are returned. Being a Python call, it needs the interpreter lock.
  PyObject* decoded = PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(std::strlen(v)), "strict");
  if (decoded == nullptr) {
    // Invalid text counts as unset, so the decoding error must be cleared; otherwise the caller
    // would go on to return a result with an exception still pending.
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(decoded);
  return std::string(v);
}

constexpr Param kProviderParams[] = {{"provider", true}, {"model", true}};
const Signature kProviderSig{"provider", kProviderParams};

// The first parameter is unnamed because the method is static and has no instance to read.
PyObject* client_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kProviderSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string provider, model;
    if (!convert_arg("provider", a[0], provider, extract_text) || !convert_arg("model", a[1], model, extract_text)) {
      return nullptr;
    }
    return from_factory(provider, model);
  });
}

constexpr Param kFromEnvParams[] = {{"prefix", true}, {"default_provider", true}, {"default_model", true}};
const Signature kFromEnvSig{"from_env", kFromEnvParams};

PyObject* client_from_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kFromEnvSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string prefix, default_provider, default_model;
    if (!convert_arg("prefix", a[0], prefix, extract_text) ||
        !convert_arg("default_provider", a[1], default_provider, extract_text) ||
        !convert_arg("default_model", a[2], default_model, extract_text)) {
      return nullptr;
    }
    // With the prefix "APP" this reads APP_PROVIDER and APP_MODEL. Each falls back by itself, so a
    // provider from the environment can be paired with the default model. A variable that is set
    // but empty still wins over the default.
    const std::string provider = env_text(prefix + "_PROVIDER").value_or(default_provider);
    const std::string model = env_text(prefix + "_MODEL").value_or(default_model);
    return from_factory(provider, model);
  });
}

PyObject* client_mock(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("mock", nargs, kwnames)) return nullptr;
  // Goes through the same factory as the real providers, with "mock" as both provider and model.
  return guarded([&] { return from_factory("mock", "mock"); });
}

constexpr Param kReplayParams[] = {{"graph", true}};
const Signature kReplaySig{"replay", kReplayParams};

// The replay client over the graph's recorded traces: the model id of the
// newest trace, the responses of all of them (a later recording of a hash
// wins). Read with the interpreter lock released.
PyObject* client_replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kReplaySig, args, nargs, kwnames, a)) return nullptr;
  if (!belief_graph_class.check(a[0])) {
    // The check can fail with an exception already set, which must not be replaced. The wrong-type
    // error is raised only when none is pending, and the note then names the argument in both
    // cases.
    if (!PyErr_Occurred()) raise_wrong_type(a[0], "BeliefGraph");
    add_arg_note("graph");
    return nullptr;
  }
  return graph_call(
      a[0],
      [](agent::BeliefGraph& g, agent::MemoryGraphStore&) -> Result<std::shared_ptr<agent::ReplayClient>, agent::GraphError> {
        // The model id is asked for first, so a graph without one gives the no_traces error before
        // any trace is loaded. An error from either read leaves the lambda at once. As it runs
        // without the interpreter lock, this part must not touch Python objects.
        const std::optional<std::string> model_id = VIDU_TRY(g.llm_model_id());
        if (!model_id) return Err{agent::GraphError::no_traces()};
        auto traces = VIDU_TRY(g.load_llm_traces());
        return std::make_shared<agent::ReplayClient>(*model_id, std::move(traces));
      },
      [](std::shared_ptr<agent::ReplayClient>&& replay) {
        // The handle is copied before `replay` is moved below; both then refer to one object, so
        // misses counted during calls show up in replay_misses.
        llm::LlmClientHandle client = replay;
        return llm_client_class.wrap(PyLlmClient{std::move(client), std::move(replay)});
      });
}

PyObject* client_model_id(PyObject* self, void*) {
  return with_shared<PyLlmClient>(self, [](PyLlmClient& c) { return py_text(c.client->model_id()); });
}

PyObject* client_replay_misses(PyObject* self, void*) {
  return with_shared<PyLlmClient>(self, [](PyLlmClient& c) -> PyObject* {
    // Only clients made by `replay` have this pointer. For them a count of 0 is a real result,
    // distinct from None.
    if (!c.replay) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(c.replay->misses());
  });
}

constexpr Param kMessagesParams[] = {{"messages", true}};
const Signature kCountSig{"LLMClient.count_tokens", kMessagesParams};

PyObject* client_count_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kCountSig, args, nargs, kwnames, a)) return nullptr;
  return with_shared<PyLlmClient>(self, [&](PyLlmClient& c) -> PyObject* {
    std::vector<llm::ChatMessage> messages;
    // A failed parse returns before the client is asked, leaving the parser's exception for the
    // caller.
    if (!parse_message_list(a[0], messages)) return nullptr;
    return PyLong_FromUnsignedLongLong(c.client->count_tokens(messages));
  });
}

constexpr Param kRequestParams[] = {{"request", true}};
const Signature kClientCompleteSig{"LLMClient.complete", kRequestParams};

// Carries what one completion needs between the stages of engine_call, so that the middle stage
// uses neither the Python request nor the instance.
struct CompleteCall {
  llm::LlmClientHandle client;
  llm::CompletionRequest request;
};

PyObject* client_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kClientCompleteSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    CompleteCall call;
    // Parsing reads Python objects, so it has to happen here, before the interpreter lock is
    // released.
    if (!parse_llm_request(a[0], call.request)) return nullptr;
    // Works in three stages: the first copies the client handle out of the instance, the second
    // runs the request without the interpreter lock, and the third builds the Python result. They
    // share `call` by pointer, which stays valid because it lives on this stack frame until
    // engine_call returns.
    return engine_call<PyLlmClient>(
        self, Borrow::Shared, Gil::Release,
        [&](PyLlmClient& c) -> Result<CompleteCall*, PendingError> {
          call.client = c.client;
          return &call;
        },
        [](CompleteCall* call) -> Result<llm::CompletionResponse, PendingError> {
          auto r = call->client->complete(call->request);
          // The request and the handle are dropped while the lock is still released, so freeing a
          // long message list does not hold up other Python threads. The response in `r` is
          // separate and is still needed below.
          call->request = {};
          call->client.reset();
          // No Python exception can be set without the lock, so the failure is returned as a
          // pending error to be raised later.
          if (!r.ok()) return Err{raise_kind(ErrorKind::Llm, r.error().display())};
          return std::move(r).value();
        },
        [](CompleteCall*, llm::CompletionResponse response) { return llm_response_to_py(response); });
  });
}

// The four entries marked is_static create clients and get no instance; count_tokens and complete
// work on an existing one.
const MethodSpec kLlmClientMethods[] = {
    {.name = "provider",
     .fn = client_provider,
     .params = kProviderParams,
     .doc = "Build a provider client. API keys come from the environment\n(`ANTHROPIC_API_KEY` / `OPENAI_API_KEY` / "
            "`GEMINI_API_KEY`; ollama needs none).",
     .is_static = true},
    {.name = "from_env",
     .fn = client_from_env,
     .params = kFromEnvParams,
     .doc = "Select a client from the environment: `{prefix}_PROVIDER` / `{prefix}_MODEL`,\neach falling back to the "
            "given default.",
     .is_static = true},
    {.name = "mock",
     .fn = client_mock,
     .doc = "A canned-response client (no key, no network); for quickstarts and tests.",
     .is_static = true},
    {.name = "replay",
     .fn = client_replay,
     .params = kReplayParams,
     .doc = "A deterministic-replay client seeded from a graph's recorded `llm_trace`\nchain: replays recorded "
            "responses by request hash with zero live calls.\nPass it to `Agent` to reproduce/audit a recorded run; "
            "`replay_misses` is 0\non a faithful replay. Errors if the graph has no traces.",
     .is_static = true},
    {.name = "count_tokens",
     .fn = client_count_tokens,
     .params = kMessagesParams,
     .doc = "Best-effort token count for a list of message dicts."},
    {.name = "complete",
     .fn = client_complete,
     .params = kRequestParams,
     .doc = "Run one completion. `request` is a dict (messages/tools/...); returns a dict\n"
            "(content/tool_calls/usage/finish_reason). Releases the GIL during the call."},
};

const GetterSpec kLlmClientGetters[] = {
    {.name = "model_id", .get = client_model_id},
    {.name = "replay_misses",
     .get = client_replay_misses,
     .doc = "Cache misses during replay (0 on a faithful replay); `None` otherwise."},
};

const ClassSpec kLlmClientSpec = {
    .name = "LLMClient",
    .doc = "A ready LLM client: a built-in provider (claude/openai/gemini/ollama) or the\ncanned `mock`. Pass it - or "
           "any object with `model_id` + `complete` - to `Agent`.",
    .methods = kLlmClientMethods,
    .getters = kLlmClientGetters,
};

}  // namespace

// Defined after its spec so that the spec is initialised first. The functions above can already
// name it through the header's declaration.
PyClass<PyLlmClient> llm_client_class{kLlmClientSpec};

}  // namespace viduvurar::python
