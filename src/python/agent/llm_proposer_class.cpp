/*
 * Defines the Python constructor that turns keyword arguments into `LlmProposerOptions` and stores
 * them in a new instance. Arguments are first sorted into slots by the signature, then converted
 * one at a time; the first failure returns with its exception set and no object made.
 */
#include "python/agent/llm_proposer_class.hpp"

#include "python/binding/args.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {
namespace {

constexpr Param kLlmProposerParams[] = {
    {.name = "temperature", .keyword_only = true, .default_text = "0.9"},
    {.name = "max_tokens", .keyword_only = true},
    {.name = "artifact_schema", .keyword_only = true},
    {.name = "plain_json", .keyword_only = true, .default_text = "False"},
};
const Signature kLlmProposerSig{"LlmProposer", kLlmProposerParams};

PyObject* proposer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Slots follow `kLlmProposerParams`: 0 temperature, 1 max_tokens, 2 artifact_schema, 3
  // plain_json. Reordering that table means renumbering every index here.
  PyObject* a[4];
  if (!parse_tuple_args(kLlmProposerSig, args, kwargs, a)) return nullptr;
  agent::LlmProposerOptions options;
  // An omitted argument is nullptr and leaves the option's own default in force; the
  // `default_text` in the table is not read here.
  if (a[0] != nullptr) {
    double temperature = 0;
    if (!convert_arg("temperature", a[0], temperature, extract_f64)) return nullptr;
    options.temperature = static_cast<float>(temperature);
  }
  if (!convert_optional_arg("max_tokens", a[1], options.max_tokens, extract_u32)) return nullptr;
  if (a[3] != nullptr && !convert_arg("plain_json", a[3], options.plain_json, extract_bool)) return nullptr;
  if (a[2] != nullptr && a[2] != Py_None) {
    sql::JsonValue schema;
    if (!py_json_to_value(a[2], schema)) return nullptr;  // the json module's own error, no note
    options.artifact_schema = std::move(schema);
  }
  return guarded([&] { return new_instance<PyLlmProposer>(type, PyLlmProposer{std::move(options)}); });
}

const ClassSpec kLlmProposerSpec = {
    .name = "LlmProposer",
    .doc = "The built-in LLM proposal operator for discovery: it asks the agent's LLM for\ncandidate artifacts. "
           "Configure sampling and the artifact JSON schema.",
    .constructor = proposer_new,
    .constructor_params = kLlmProposerParams,
};

}  // namespace

PyClass<PyLlmProposer> llm_proposer_class{kLlmProposerSpec};

}  // namespace viduvurar::python
