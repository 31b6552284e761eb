/*
 * Defines three Python value classes around an agent run: the budget given to it, the
 * configuration that tunes it, and the report of how it ended. Budget and report expose getters
 * without setters, while the configuration can be changed through attributes and methods. Getters
 * read under the shared borrow and build a new Python object. The configuration's recall setters
 * convert their arguments first and then go through one helper that applies the change under the
 * exclusive borrow, so a bad argument leaves the old settings in place.
 */
#include "python/agent/values.hpp"

#include <fmt/format.h>

#include "agent/graph/graph_store.hpp"
#include "python/agent/prompt_library_class.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/agent/py_proposer.hpp"
#include "python/agent/py_verifier.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {

namespace {

// ---- AgentBudget ------------------------------------------------------------

constexpr Param kBudgetParams[] = {
    {.name = "max_steps", .keyword_only = true},     {.name = "max_tokens", .keyword_only = true},
    {.name = "max_wall_secs", .keyword_only = true}, {.name = "max_cost_usd", .keyword_only = true},
    {.name = "max_proposals", .keyword_only = true}, {.name = "max_checker_calls", .keyword_only = true},
};
const Signature kBudgetSig{"AgentBudget", kBudgetParams};

PyObject* budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The slots follow the order of kBudgetParams, so `a[3]` is the cost. Adding or moving a
  // parameter means changing the size here and the indices below as well.
  PyObject* a[6];
  if (!parse_tuple_args(kBudgetSig, args, kwargs, a)) return nullptr;
  // Starts from the engine's defaults; convert_present writes straight into these fields, so an
  // argument that wasn't given leaves its default standing.
  agent::AgentBudget b;
  std::optional<double> cost;
  if (!convert_present("max_steps", a[0], b.max_steps, extract_u32) ||
      !convert_present("max_tokens", a[1], b.max_tokens, extract_u64) ||
      !convert_present("max_wall_secs", a[2], b.max_wall_secs, extract_u64) ||
      !convert_optional_arg("max_cost_usd", a[3], cost, extract_f64) ||
      !convert_present("max_proposals", a[4], b.max_proposals, extract_u32) ||
      !convert_present("max_checker_calls", a[5], b.max_checker_calls, extract_u32)) {
    return nullptr;
  }
  // Assigned whether or not a cost was given, so an omitted cost or None ends as an empty
  // optional, meaning no cap.
  b.max_cost_usd = cost;
  return guarded([&] { return new_instance<PyAgentBudget>(type, PyAgentBudget{b}); });
}

// The member pointer is a template argument, so each field gets a function of its own that fits
// the plain getter signature. The 32-bit fields are widened, so one body serves both widths.
template <auto Field>
PyObject* budget_u64(PyObject* self, void*) {
  return with_shared<PyAgentBudget>(
      self, [](PyAgentBudget& b) { return PyLong_FromUnsignedLongLong(b.budget.*Field); });
}

PyObject* budget_cost(PyObject* self, void*) {
  return with_shared<PyAgentBudget>(self, [](PyAgentBudget& b) -> PyObject* {
    // Tests whether a cap is present, not its value: a cap of 0.0 is returned as 0.0, and only a
    // missing cap becomes None.
    if (!b.budget.max_cost_usd) Py_RETURN_NONE;
    return PyFloat_FromDouble(*b.budget.max_cost_usd);
  });
}

// No row has a setter, so Python code changes a budget by constructing another one.
const GetterSpec kBudgetGetters[] = {
    {.name = "max_steps", .get = budget_u64<&agent::AgentBudget::max_steps>},
    {.name = "max_tokens", .get = budget_u64<&agent::AgentBudget::max_tokens>},
    {.name = "max_wall_secs", .get = budget_u64<&agent::AgentBudget::max_wall_secs>},
    {.name = "max_cost_usd", .get = budget_cost},
    {.name = "max_proposals", .get = budget_u64<&agent::AgentBudget::max_proposals>},
    {.name = "max_checker_calls", .get = budget_u64<&agent::AgentBudget::max_checker_calls>},
};

const ClassSpec kBudgetSpec = {
    .name = "AgentBudget",
    .doc = "Hard caps that abort a run (checked at every transition). Unset fields keep\ntheir defaults (50 steps / 1M "
           "tokens / 600s; cost uncapped).",
    .constructor = budget_new,
    .constructor_params = kBudgetParams,
    .getters = kBudgetGetters,
};

// ---- AgentReport ------------------------------------------------------------

PyObject* agent_report_goal_id(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self, [](PyAgentReport& r) -> PyObject* {
    // An id of 0 is still returned as a number; None is kept for a run that recorded no goal.
    if (!r.goal_id) Py_RETURN_NONE;
    return PyLong_FromLongLong(*r.goal_id);
  });
}

PyObject* agent_report_final_answer(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self, [](PyAgentReport& r) -> PyObject* {
    // An empty answer comes back as an empty string, distinct from None for no answer.
    if (!r.final_answer) Py_RETURN_NONE;
    return py_text(*r.final_answer);
  });
}

PyObject* agent_report_tasks_done(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self, [](PyAgentReport& r) { return PyLong_FromUnsignedLong(r.tasks_done); });
}

// This getter and the next read the same Termination, one for its cause and the other for the cap
// that fired, so the two attributes can't disagree.
PyObject* agent_report_terminated_by(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self,
                                    [](PyAgentReport& r) { return terminated_by_object(r.termination); });
}

PyObject* agent_report_budget_exceeded(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self,
                                    [](PyAgentReport& r) { return budget_exceeded_object(r.termination); });
}

PyObject* agent_report_chain_valid(PyObject* self, void*) {
  return with_shared<PyAgentReport>(self, [](PyAgentReport& r) { return bool_object(r.chain_valid); });
}

PyObject* agent_report_object_repr(PyObject* self) {
  return with_shared<PyAgentReport>(self, [](PyAgentReport& r) { return py_text(agent_report_repr(r)); });
}

// The values are read-only from Python. Optional fields show as None when unset, and the text
// forms come from the helpers at the end, outside the anonymous namespace.
const GetterSpec kAgentReportGetters[] = {
    {.name = "goal_id", .get = agent_report_goal_id},
    {.name = "final_answer", .get = agent_report_final_answer},
    {.name = "tasks_done", .get = agent_report_tasks_done},
    {.name = "terminated_by",
     .get = agent_report_terminated_by,
     .doc = "Completion, drift, cap, unavailable-usage, or invalid-cost-limit status."},
    {.name = "budget_exceeded",
     .get = agent_report_budget_exceeded,
     .doc = "The cap that fired if `terminated_by == budget_exceeded`, else `None`."},
    {.name = "chain_valid", .get = agent_report_chain_valid},
};

const ClassSpec kAgentReportSpec = {
    .name = "AgentReport",
    .doc = "The outcome of `Agent.run`.",
    .repr = agent_report_object_repr,
    .getters = kAgentReportGetters,
};

// ---- AgentConfig ------------------------------------------------------------

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!parse_tuple_args(Signature{"AgentConfig", {}}, args, kwargs, nullptr)) return nullptr;
  // Builds the record with its own default values; `type` is passed through so that a Python
  // subclass gets an instance of its own type.
  return guarded([&] { return new_instance<PyAgentConfig>(type); });
}

// An unsigned integer attribute of the engine record.
template <class T, T agent::AgentConfig::* Field>
PyObject* config_get_uint(PyObject* self, void*) {
  return with_shared<PyAgentConfig>(
      self, [](PyAgentConfig& c) { return PyLong_FromUnsignedLongLong(c.config.*Field); });
}

// Setter twin of config_get_uint. The table must give both the same field, or an attribute would
// read one setting and write another.
template <class T, T agent::AgentConfig::* Field>
int config_set_uint(PyObject* self, PyObject* value) {
  bool (*convert)(PyObject*, T&) = nullptr;
  // The choice has to be made at compile time: the two converters take references to different
  // integer types, so the branch that isn't chosen wouldn't compile for this T. Going through the
  // converter for the field's own width avoids converting to 64 bits and then narrowing silently.
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    convert = extract_u32;
  } else {
    convert = extract_u64;
  }
  return write_attribute<PyAgentConfig, T>(self, value, convert,
                                           [](PyAgentConfig& c, T v) { c.config.*Field = v; });
}

PyObject* config_get_temperature(PyObject* self, void*) {
  return with_shared<PyAgentConfig>(
      self, [](PyAgentConfig& c) { return PyFloat_FromDouble(static_cast<double>(c.config.temperature)); });
}

int config_set_temperature(PyObject* self, PyObject* value) {
  return write_attribute<PyAgentConfig, double>(self, value, extract_f64, [](PyAgentConfig& c, double v) {
    // Stored in single precision, so a value may read back slightly changed: 0.7 returns as about
    // 0.69999999, while 0.5 returns exactly.
    c.config.temperature = static_cast<float>(v);
  });
}

PyObject* config_get_seed(PyObject* self, void*) {
  return with_shared<PyAgentConfig>(self, [](PyAgentConfig& c) -> PyObject* {
    // None means no seed is set. A seed of 0 is a real seed and is returned as 0.
    if (!c.config.seed) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*c.config.seed);
  });
}

int config_set_seed(PyObject* self, PyObject* value) {
  return write_attribute<PyAgentConfig, std::optional<std::uint64_t>>(
      self, value,
      [](PyObject* obj, std::optional<std::uint64_t>& out) {
        // None has to be caught before the integer conversion, as it clears the seed and isn't a
        // number. On a failed conversion `out` is left alone and false is returned.
        if (obj == Py_None) {
          out.reset();
          return true;
        }
        std::uint64_t v = 0;
        if (!extract_u64(obj, v)) return false;
        out = v;
        return true;
      },
      [](PyAgentConfig& c, std::optional<std::uint64_t> v) { c.config.seed = v; });
}

// Converts the arguments with the lock held, then applies them under the
// exclusive borrow; returns None.
template <class Apply>
PyObject* configure(PyObject* self, Apply&& apply) {
  // `apply` returns nothing and so has no way to report a failure. Whatever can fail, such as
  // converting or checking arguments, belongs in the caller before this point; the callbacks here
  // just store finished values.
  return with_exclusive<PyAgentConfig>(self, [&](PyAgentConfig& c) -> PyObject* {
    apply(c.config.recall_context);
    Py_RETURN_NONE;
  });
}

constexpr Param kWeightsParams[] = {{"semantic", true}, {"keyword", true}, {"recency", true}, {"importance", true}};
const Signature kWeightsSig{"AgentConfig.set_recall_context_weights", kWeightsParams};

PyObject* config_set_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!parse_args(kWeightsSig, args, nargs, kwnames, a)) return nullptr;
  // Filled completely before it is stored, so a bad third weight can't leave the first two
  // applied. The numbers are taken as given; no range or sum is checked here.
  agent::FusionWeights w;
  if (!convert_arg("semantic", a[0], w.semantic, extract_f32) ||
      !convert_arg("keyword", a[1], w.keyword, extract_f32) ||
      !convert_arg("recency", a[2], w.recency, extract_f32) ||
      !convert_arg("importance", a[3], w.importance, extract_f32)) {
    return nullptr;
  }
  return configure(self, [&](agent::RecallContext& r) { r.weights = w; });
}

constexpr Param kExpandParams[] = {{"depth", true}, {"edge_kinds", true}};
const Signature kExpandSig{"AgentConfig.set_recall_context_graph_expand", kExpandParams};

PyObject* config_set_graph_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kExpandSig, args, nargs, kwnames, a)) return nullptr;
  // Built locally, so an unknown name late in the list discards the names already parsed and
  // leaves the current expansion unchanged.
  agent::GraphExpansion expand;
  std::vector<std::string> names;
  if (!convert_arg("depth", a[0], expand.depth, extract_u64) ||
      !convert_arg("edge_kinds", a[1], names, extract_string_vec)) {
    return nullptr;
  }
  for (std::string& name : names) {
    for (char& ch : name) {
      // Folds ASCII letters only and doesn't depend on the locale, so "Causes" and "CAUSES" both
      // become "causes". Other bytes pass unchanged. The error message below shows the folded
      // name, not the caller's spelling.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    const std::optional<agent::EdgeKind> kind = agent::parse_edge_kind(name);
    if (!kind) {
      // The list in this text is written by hand and must be kept in step with the names
      // parse_edge_kind accepts.
      PyErr_Format(PyExc_ValueError,
                   "unknown edge kind '%s' "
                   "(causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)",
                   name.c_str());
      return nullptr;
    }
    // Kinds are added in the caller's order, and a name given twice is added twice.
    expand.edge_kinds.push_back(*kind);
  }
  // Set here for every expansion because the Python method offers only depth and edge kinds.
  expand.limit = 10000;
  return configure(self, [&](agent::RecallContext& r) { r.graph_expand = std::move(expand); });
}

PyObject* config_clear_graph_expand(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("AgentConfig.clear_recall_context_graph_expand", nargs, kwnames)) return nullptr;
  // Empties the optional instead of storing an expansion of depth 0, so the setting goes back to
  // having no expansion at all.
  return configure(self, [](agent::RecallContext& r) { r.graph_expand.reset(); });
}

constexpr Param kKindsParams[] = {{"kinds", true}};
const Signature kKindsSig{"AgentConfig.set_recall_context_kinds", kKindsParams};

PyObject* config_set_kinds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kKindsSig, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> kinds;
  if (!convert_arg("kinds", a[0], kinds, extract_string_vec)) return nullptr;
  // Replaces the earlier list and doesn't add to it, so passing an empty list removes the filter.
  return configure(self, [&](agent::RecallContext& r) { r.kinds = std::move(kinds); });
}

// Not marked as required, so calling the method without an argument does the same as passing None:
// the stored timestamp is cleared.
constexpr Param kAsOfParams[] = {{"micros"}};
const Signature kAsOfSig{"AgentConfig.set_recall_context_as_of", kAsOfParams};

PyObject* config_set_as_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kAsOfSig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::int64_t> micros;
  if (!convert_optional_arg("micros", a[0], micros, extract_i64)) return nullptr;
  return configure(self, [&](agent::RecallContext& r) { r.as_of = micros; });
}

constexpr Param kFilterParams[] = {{"payload_filter"}};
const Signature kFilterSig{"AgentConfig.set_recall_context_payload_filter", kFilterParams};

PyObject* config_set_payload_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kFilterSig, args, nargs, kwnames, a)) return nullptr;
  std::optional<sql::JsonValue> filter;
  // A missing argument and None both leave `filter` empty, which removes the current one. A
  // top-level JSON null therefore can't be set as a filter through this method.
  if (a[0] != nullptr && a[0] != Py_None) {
    sql::JsonValue v;
    // Converted before the exclusive borrow is taken, because the json module may run Python code
    // and the configuration shouldn't be held meanwhile.
    if (!py_json_to_value(a[0], v)) return nullptr;  // the json module's own error, no note
    filter = std::move(v);
  }
  return configure(self, [&](agent::RecallContext& r) { r.payload_filter = std::move(filter); });
}

constexpr Param kVerifierParams[] = {{"verifier", true}};
const Signature kVerifierSig{"AgentConfig.set_verifier", kVerifierParams};
PyObject* config_set_verifier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kVerifierSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::shared_ptr<agent::Verifier> verifier;
    // The Python object is turned into an engine verifier before the configuration is borrowed. If
    // that fails, the verifier set earlier stays in force.
    if (!verifier_from_py(a[0], verifier)) return nullptr;
    return with_exclusive<PyAgentConfig>(self, [&](PyAgentConfig& c) -> PyObject* {
      c.config.verifier = std::move(verifier);
      Py_RETURN_NONE;
    });
  });
}

constexpr Param kProposerParams[] = {{"proposer", true}};
const Signature kProposerSig{"AgentConfig.set_proposal_operator", kProposerParams};
PyObject* config_set_proposal_operator(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kProposerSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::shared_ptr<agent::ProposalOperator> proposer;
    // Same order as in set_verifier: convert first, borrow afterwards, so a rejected object
    // doesn't displace the current operator.
    if (!proposal_operator_from_py(a[0], proposer)) return nullptr;
    return with_exclusive<PyAgentConfig>(self, [&](PyAgentConfig& c) -> PyObject* {
      c.config.proposal_operator = std::move(proposer);
      Py_RETURN_NONE;
    });
  });
}

constexpr Param kLibraryParams[] = {{"library", true}};
const Signature kLibrarySig{"AgentConfig.set_prompt_library", kLibraryParams};
PyObject* config_set_prompt_library(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kLibrarySig, args, nargs, kwnames, a)) return nullptr;
  return with_exclusive<PyAgentConfig>(self, [&](PyAgentConfig& c) -> PyObject* {
    PyPromptLibrary* library = prompt_library_class.unwrap(a[0]);
    // The comma runs the note first and then returns nullptr. The note names the argument on the
    // error that is already pending, which is why in the borrow check below raise_conflict has to
    // come before it.
    if (library == nullptr) return add_arg_note("library"), nullptr;
    // The library is a separate Python object with its own borrow state. The shared borrow lasts
    // until the end of the lambda and so covers the assignment, and it fails if someone holds the
    // library exclusively.
    BorrowScope borrow(instance_borrow<PyPromptLibrary>(a[0]), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict(), add_arg_note("library"), nullptr;
    // Assigned and not moved, so the caller's library object keeps its contents and can be given
    // to other configurations.
    c.config.prompts = library->library;
    Py_RETURN_NONE;
  });
}

using U32 = std::uint32_t;
using U64 = std::uint64_t;
using agent::AgentConfig;

// The integer type in each row must match the field's declared type, or the row doesn't compile.
// The recall context, verifier, proposal operator and prompts have no attribute here and are set
// through methods only.
const GetterSpec kConfigGetters[] = {
    {.name = "drift_bound",
     .get = config_get_uint<U32, &AgentConfig::drift_bound>,
     .set = config_set_uint<U32, &AgentConfig::drift_bound>},
    {.name = "max_replans",
     .get = config_get_uint<U32, &AgentConfig::max_replans>,
     .set = config_set_uint<U32, &AgentConfig::max_replans>},
    {.name = "max_tool_attempts",
     .get = config_get_uint<U32, &AgentConfig::max_tool_attempts>,
     .set = config_set_uint<U32, &AgentConfig::max_tool_attempts>},
    {.name = "max_react_steps",
     .get = config_get_uint<U32, &AgentConfig::max_react_steps>,
     .set = config_set_uint<U32, &AgentConfig::max_react_steps>},
    {.name = "max_repairs",
     .get = config_get_uint<U32, &AgentConfig::max_repairs>,
     .set = config_set_uint<U32, &AgentConfig::max_repairs>},
    {.name = "recall_context_k",
     .get = config_get_uint<U64, &AgentConfig::recall_context_k>,
     .set = config_set_uint<U64, &AgentConfig::recall_context_k>},
    {.name = "temperature", .get = config_get_temperature, .set = config_set_temperature},
    {.name = "seed", .get = config_get_seed, .set = config_set_seed},
};

const MethodSpec kConfigMethods[] = {
    {.name = "set_recall_context_weights",
     .fn = config_set_weights,
     .params = kWeightsParams,
     .doc = "Configure the always-on recall fusion weights used to inject context per subtask."},
    {.name = "set_recall_context_graph_expand",
     .fn = config_set_graph_expand,
     .params = kExpandParams,
     .doc = "Configure graph expansion for always-on context recall."},
    {.name = "clear_recall_context_graph_expand",
     .fn = config_clear_graph_expand,
     .doc = "Disable graph expansion for always-on context recall."},
    {.name = "set_recall_context_kinds",
     .fn = config_set_kinds,
     .params = kKindsParams,
     .doc = "Restrict always-on context recall to these atom kinds (empty = no filter)."},
    {.name = "set_recall_context_as_of",
     .fn = config_set_as_of,
     .params = kAsOfParams,
     .doc = "Grade always-on context recall as of this microsecond timestamp (None = now)."},
    {.name = "set_recall_context_payload_filter",
     .fn = config_set_payload_filter,
     .params = kFilterParams,
     .doc = "Restrict always-on context recall to atoms matching a JSONB filter (None = no filter)."},
    {.name = "set_verifier",
     .fn = config_set_verifier,
     .params = kVerifierParams,
     .doc = "Set the deterministic verifier (a Python object implementing the verifier\nprotocol). A verifier with "
            "`checker_id`/`checker_version` may mint."},
    {.name = "set_proposal_operator",
     .fn = config_set_proposal_operator,
     .params = kProposerParams,
     .doc = "Set the discovery proposal operator: a built-in `LlmProposer`, or a Python\nobject with `propose(ctx, "
            "llm) -> list` (required by `run_discovery`)."},
    {.name = "set_prompt_library",
     .fn = config_set_prompt_library,
     .params = kLibraryParams,
     .doc = "Override the loop's prompts."},
};

const ClassSpec kConfigSpec = {
    .name = "AgentConfig",
    .doc = "Agent tuning plus the optional verifier, discovery proposal operator, and\nprompt overrides. Defaults "
           "mirror the engine's `AgentConfig::default`.",
    .constructor = config_new,
    .methods = kConfigMethods,
    .getters = kConfigGetters,
};

}  // namespace

// These stand after the specs they are built from, as namespace-scope objects in one source file
// are initialised in order of definition.
PyClass<PyAgentBudget> agent_budget_class{kBudgetSpec};
PyClass<PyAgentReport> agent_report_class{kAgentReportSpec};
PyClass<PyAgentConfig> agent_config_class{kConfigSpec};

PyObject* terminated_by_object(const agent::Termination& termination) {
  return py_text(agent::terminated_by_text(termination.by));
}

PyObject* budget_exceeded_object(const agent::Termination& termination) {
  // Both tests are needed: another cause of termination has no cap to report, and the dimension is
  // optional, so it must be present before it is dereferenced below.
  if (termination.by != agent::TerminatedBy::BudgetExceeded || !termination.dimension) Py_RETURN_NONE;
  return py_text(agent::dimension_report_name(*termination.dimension));
}

// Returns a C++ string and makes no Python object; the class's repr function wraps it. Goal and
// answer are left out, and the flag prints in lower case, as in `tasks_done=3, chain_valid=true`.
std::string agent_report_repr(const PyAgentReport& report) {
  return fmt::format("AgentReport(terminated_by={}, tasks_done={}, chain_valid={})",
                     agent::terminated_by_text(report.termination.by), report.tasks_done,
                     report.chain_valid ? "true" : "false");
}

}  // namespace viduvurar::python
