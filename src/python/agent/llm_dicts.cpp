/*
 * Converts language-model records between Python dicts and engine structs, field by field in both
 * directions. The exported functions without a key argument build a `Keys` table, check it, and
 * pass it to the keyed overloads in the unnamed namespaces; whole requests build one table and
 * share it with all nested messages, tools and calls. Reading goes through `entry`, which
 * separates an absent key from a failed lookup, and records are assembled in locals before being
 * moved out. Writing goes through `DictBuilder` and `list_of`, with nullptr standing for a Python
 * exception already set.
 */
#include "python/agent/llm_dicts.hpp"

#include <array>
#include <string>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {

namespace {

// Only the bytes A to Z change, so the result does not depend on the locale and multi-byte UTF-8
// text passes through intact: "MED" becomes "med", while "É" stays as it is.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The keys of the dicts that come many to a request (messages, tool calls,
// tool specs), made once per conversion and shared by all its dicts. They
// are interned: a lookup in a dict written with literal keys finds its key
// by identity.
enum Key : std::size_t { kRole, kContent, kToolCalls, kCallId, kIsError, kId, kName, kArguments, kDescription,
                         // `kKeyCount` has to stay last, because its value sizes the name array.
                         kInputSchema, kKeyCount };

// Must follow the order of `Key`, since the enumerator is the index: `k[kCallId]` is entry 3,
// "call_id". Swapping two names still compiles, but then reads and writes the wrong keys.
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "role", "content", "tool_calls", "call_id", "is_error", "id", "name", "arguments", "description", "input_schema"};

// Building the table can fail, so whoever creates one tests `ok()` before indexing it; the keyed
// helpers take it as already checked.
class Keys : public InternedNames<kKeyCount> {
 public:
  Keys() : InternedNames(kKeyNames) {}
};

// The value under `key` (a key object or a C string), borrowed; nullptr
// when absent or None. A dict subclass's own item lookup is not consulted.
template <class K>
PyObject* entry(PyObject* dict, K key, bool& ok) {
  PyObject* value = nullptr;
  // A nullptr result alone is ambiguous. Callers must look at `ok` before they treat it as
  // "absent", or a lookup that raised would pass for a missing key with an exception still
  // pending.
  ok = py_dict_get(dict, key, value);
  return value;
}

// A str entry: absent or None leaves `out` as it is.
bool read_text(PyObject* dict, PyObject* key, std::string& out) {
  bool ok = true;
  PyObject* v = entry(dict, key, ok);
  if (!ok) return false;
  return v == nullptr || extract_text(v, out);
}

// A required str entry: absent or None raises ValueError `missing`.
template <class K>
bool read_required_text(PyObject* dict, K key, const char* missing, std::string& out) {
  bool ok = true;
  PyObject* v = entry(dict, key, ok);
  if (!ok) return false;
  if (v == nullptr) return raise_value_error(missing);
  return extract_text(v, out);
}

// A JSON entry: absent or None gives the empty object.
bool read_json_or_empty_object(PyObject* dict, PyObject* key, sql::JsonValue& out) {
  bool ok = true;
  PyObject* v = entry(dict, key, ok);
  if (!ok) return false;
  if (v == nullptr) {
    out = sql::JsonValue::object();
    return true;
  }
  return py_json_to_value(v, out);
}

// Fills a local call and moves it out at the end, so a refused dict leaves `out` untouched. Only
// the name is mandatory: {"name": "f"} is accepted, with the id left at its default and the
// arguments set to an empty object.
bool parse_tool_call_dict(const Keys& k, PyObject* item, llm::ToolCall& out) {
  if (!require_dict(item, "tool call")) return false;
  llm::ToolCall call;
  if (!read_text(item, k[kId], call.id)) return false;
  if (!read_required_text(item, k[kName], "tool call missing 'name'", call.name)) return false;
  if (!read_json_or_empty_object(item, k[kArguments], call.arguments)) return false;
  out = std::move(call);
  return true;
}

// The fresh local matters because `read_text` leaves its target alone when the key is absent.
// Reading straight into `out` would keep old text there; this way absent content gives an empty
// string, and a failure changes nothing.
bool read_content(const Keys& k, PyObject* dict, std::string& out) {
  std::string content;
  if (!read_text(dict, k[kContent], content)) return false;
  out = std::move(content);
  return true;
}

bool read_tool_calls(const Keys& k, PyObject* dict, std::vector<llm::ToolCall>& out) {
  bool ok = true;
  PyObject* v = entry(dict, k[kToolCalls], ok);
  if (!ok) return false;
  if (v == nullptr) {
    // Absent means no calls, so anything the caller's vector held before is dropped.
    out.clear();
    return true;
  }
  return extract_sequence<llm::ToolCall>(
      v, out, [&k](PyObject* item, llm::ToolCall& call) { return parse_tool_call_dict(k, item, call); });
}

// The role is read first and decides which other keys are looked up. A "tool_calls" entry in a
// user message, for instance, is neither read nor checked. `out` is assigned only once every key
// of the role has converted.
bool parse_message_dict(const Keys& k, PyObject* item, llm::ChatMessage& out) {
  if (!require_dict(item, "message")) return false;
  std::string role;
  if (!read_required_text(item, k[kRole], "message missing 'role'", role)) return false;
  if (role == "system" || role == "user") {
    std::string content;
    if (!read_content(k, item, content)) return false;
    out = role == "system" ? llm::ChatMessage::system(std::move(content)) : llm::ChatMessage::user(std::move(content));
    return true;
  }
  if (role == "assistant") {
    std::string content;
    std::vector<llm::ToolCall> calls;
    if (!read_content(k, item, content) || !read_tool_calls(k, item, calls)) return false;
    out = llm::ChatMessage::assistant(std::move(content), std::move(calls));
    return true;
  }
  if (role == "tool") {
    std::string call_id, content;
    if (!read_required_text(item, k[kCallId], "tool message requires 'call_id'", call_id)) return false;
    if (!read_content(k, item, content)) return false;
    bool ok = true;
    PyObject* flag = entry(item, k[kIsError], ok);
    // Tested before `flag` is used, since a failed lookup also gives nullptr and would otherwise
    // be taken for an absent flag, meaning false.
    if (!ok) return false;
    bool is_error = false;
    if (flag != nullptr && !extract_bool(flag, is_error)) return false;
    out = llm::ChatMessage::tool(std::move(call_id), std::move(content), is_error);
    return true;
  }
  return raise_value_error("unknown message role '" + role + "' (system|user|assistant|tool)");
}

bool parse_message_list(const Keys& k, PyObject* items, std::vector<llm::ChatMessage>& out) {
  return extract_sequence<llm::ChatMessage>(
      items, out, [&k](PyObject* item, llm::ChatMessage& m) { return parse_message_dict(k, item, m); });
}

bool parse_tool_spec_dict(const Keys& k, PyObject* item, llm::ToolSpec& out) {
  if (!require_dict(item, "tool spec")) return false;
  llm::ToolSpec spec;
  if (!read_required_text(item, k[kName], "tool spec missing 'name'", spec.name)) return false;
  if (!read_text(item, k[kDescription], spec.description)) return false;
  if (!read_json_or_empty_object(item, k[kInputSchema], spec.input_schema)) return false;
  out = std::move(spec);
  return true;
}

bool parse_tool_spec_list(const Keys& k, PyObject* items, std::vector<llm::ToolSpec>& out) {
  return extract_sequence<llm::ToolSpec>(
      items, out, [&k](PyObject* item, llm::ToolSpec& spec) { return parse_tool_spec_dict(k, item, spec); });
}

// No reference is released here after `py_json_from_value`: the code relies on the builder to take
// over the new object, and to let a nullptr surface as a failed `finish`. The same holds for the
// other `object` calls below.
PyObject* keyed_tool_call(const Keys& k, const llm::ToolCall& call) {
  return DictBuilder()
      .text(k[kId], call.id)
      .text(k[kName], call.name)
      .object(k[kArguments], py_json_from_value(call.arguments))
      .finish();
}

// Both branches yield a new reference, hence the `Py_NewRef` on None, so the caller can hand over
// the result without knowing which branch ran.
PyObject* json_or_none(const std::optional<sql::JsonValue>& value) {
  return value ? py_json_from_value(*value) : Py_NewRef(Py_None);
}

// Auto and Any return from inside the switch; only Tool breaks out to build the dict. Each of the
// three forms is one that `parse_tool_choice` accepts.
PyObject* tool_choice_to_py(const llm::ToolChoice& choice) {
  switch (choice.kind) {
    case llm::ToolChoice::Kind::Auto: return PyUnicode_FromString("auto");
    case llm::ToolChoice::Kind::Any: return PyUnicode_FromString("any");
    case llm::ToolChoice::Kind::Tool: break;
  }
  return DictBuilder().text("type", "tool").text("name", choice.name).finish();
}

// Converts each item to a new reference and gives the whole batch to `py_list_from_objects`. Until
// then this function owns the objects, so it has to release them itself if a conversion fails.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F convert) {
  std::vector<PyObject*> objects;
  // With the capacity set beforehand, `push_back` never reallocates, so it cannot throw while `o`
  // is owned by nothing but the local pointer.
  objects.reserve(items.size());
  for (const T& item : items) {
    PyObject* o = convert(item);
    if (o == nullptr) {
      // If the third item fails, the two objects already made are released here; the exception set
      // by `convert` stays in place for the caller.
      for (PyObject* done : objects) Py_DECREF(done);
      return nullptr;
    }
    objects.push_back(o);
  }
  return py_list_from_objects(std::move(objects));
}

}  // namespace

bool require_dict(PyObject* value, const char* what) {
  if (PyDict_Check(value)) return true;
  PyErr_Format(PyExc_ValueError, "%s must be a dict", what);
  return false;
}

bool read_content(PyObject* dict, std::string& out) {
  const Keys k;
  // The short circuit keeps a table that failed to build from being indexed; its exception is then
  // the one reported. The wrappers below follow the same pattern.
  return k.ok() && read_content(k, dict, out);
}

bool read_tool_calls(PyObject* dict, std::vector<llm::ToolCall>& out) {
  const Keys k;
  return k.ok() && read_tool_calls(k, dict, out);
}

bool parse_message_dict(PyObject* item, llm::ChatMessage& out) {
  const Keys k;
  return k.ok() && parse_message_dict(k, item, out);
}

// One table serves the whole list, so a hundred messages cost one set of key objects rather than a
// hundred.
bool parse_message_list(PyObject* items, std::vector<llm::ChatMessage>& out) {
  const Keys k;
  return k.ok() && parse_message_list(k, items, out);
}

bool parse_tool_spec_dict(PyObject* item, llm::ToolSpec& out) {
  const Keys k;
  return k.ok() && parse_tool_spec_dict(k, item, out);
}

bool parse_tool_spec_list(PyObject* items, std::vector<llm::ToolSpec>& out) {
  const Keys k;
  return k.ok() && parse_tool_spec_list(k, items, out);
}

// A str selects a mode and a dict forces one tool. The dict's "type" is never looked up, so
// {"name": "search"} is enough. The literal "name" is used as key because a single lookup does not
// justify a `Keys` table.
bool parse_tool_choice(PyObject* value, llm::ToolChoice& out) {
  if (PyUnicode_Check(value)) {
    std::string_view text;
    if (!extract_text_view(value, text)) return false;
    const std::string folded = fold_ascii(text);
    if (folded == "auto") {
      out = llm::ToolChoice::automatic();
    } else if (folded == "any") {
      out = llm::ToolChoice::any();
    } else {
      return raise_value_error("unknown tool_choice '" + folded + "' (auto|any|{type:tool,name})");
    }
    return true;
  }
  if (!require_dict(value, "tool_choice")) return false;
  std::string name;
  if (!read_required_text(value, "name", "tool_choice tool requires 'name'", name)) return false;
  out = llm::ToolChoice::tool(std::move(name));
  return true;
}

// Writes `out` only for a known name. "Med" folds to "med" and gives Medium; "Ultra" is refused
// with the folded spelling 'ultra' in the message.
bool parse_effort(std::string_view text, llm::Effort& out) {
  const std::string folded = fold_ascii(text);
  if (folded == "low") {
    out = llm::Effort::Low;
  } else if (folded == "medium" || folded == "med") {
    out = llm::Effort::Medium;
  } else if (folded == "high") {
    out = llm::Effort::High;
  } else if (folded == "max") {
    out = llm::Effort::Max;
  } else {
    return raise_value_error("unknown effort '" + folded + "' (low|medium|high|max)");
  }
  return true;
}

bool parse_llm_request(PyObject* request, llm::CompletionRequest& out) {
  if (!require_dict(request, "request")) return false;
  const Keys k;
  if (!k.ok()) return false;
  // Everything is collected in `r` and moved to `out` on the last step, so a request refused at
  // any field leaves the caller's record as it was.
  llm::CompletionRequest r;
  bool ok = true;
  PyObject* v = entry(request, "messages", ok);
  if (!ok) return false;
  if (v == nullptr) return raise_value_error("request missing 'messages'");
  if (!parse_message_list(k, v, r.messages)) return false;

  // This shape repeats for each optional field: nullptr skips the conversion, and the `ok` test on
  // the next statement then tells an absent key from a failed lookup. Dropping that test would
  // carry on with an exception pending. `entry` rewrites `ok` on every call, so each test concerns
  // the latest lookup only.
  if ((v = entry(request, "tools", ok)) != nullptr && !parse_tool_spec_list(k, v, r.tools)) return false;
  if (!ok) return false;
  if ((v = entry(request, "tool_choice", ok)) != nullptr && !parse_tool_choice(v, r.tool_choice)) return false;
  if (!ok) return false;
  if ((v = entry(request, "max_tokens", ok)) != nullptr) {
    // Converted into a plain integer first, so the field is set only on success. An explicit 0 is
    // therefore kept as a value and stays distinct from an absent limit.
    std::uint32_t n = 0;
    if (!extract_u32(v, n)) return false;
    r.max_tokens = n;
  }
  if (!ok) return false;
  if ((v = entry(request, "temperature", ok)) != nullptr) {
    double t = 0;
    if (!extract_f64(v, t)) return false;
    // Narrowing rounds to the nearest 32-bit value: 0.7 is stored as about 0.69999999, so later
    // comparisons should be made against the float, not the double.
    r.temperature = static_cast<float>(t);
  }
  if (!ok) return false;
  if ((v = entry(request, "effort", ok)) != nullptr) {
    std::string_view text;
    llm::Effort effort{};
    if (!extract_text_view(v, text) || !parse_effort(text, effort)) return false;
    r.effort = effort;
  }
  if (!ok) return false;
  if ((v = entry(request, "output_schema", ok)) != nullptr) {
    // A None never reaches this conversion because `entry` reports it as absent, so a bare JSON
    // null cannot be given as the schema.
    sql::JsonValue schema;
    if (!py_json_to_value(v, schema)) return false;
    r.output_schema = std::move(schema);
  }
  if (!ok) return false;
  if ((v = entry(request, "stop", ok)) != nullptr && !extract_string_vec(v, r.stop)) return false;
  if (!ok) return false;
  if ((v = entry(request, "seed", ok)) != nullptr) {
    std::uint64_t seed = 0;
    if (!extract_u64(v, seed)) return false;
    r.seed = seed;
  }
  if (!ok) return false;
  out = std::move(r);
  return true;
}

namespace {

PyObject* keyed_tool_calls(const Keys& k, const std::vector<llm::ToolCall>& calls) {
  return list_of(calls, [&k](const llm::ToolCall& call) { return keyed_tool_call(k, call); });
}

PyObject* keyed_tool_spec(const Keys& k, const llm::ToolSpec& spec) {
  return DictBuilder()
      .text(k[kName], spec.name)
      .text(k[kDescription], spec.description)
      .object(k[kInputSchema], py_json_from_value(spec.input_schema))
      .finish();
}

// The visitor picks its branch at compile time from the type held in `message.body`. Types other
// than tool and assistant messages take the last branch, so a new message type with a `content`
// member would compile there and lose its other fields until it gets a branch of its own.
// Assistant messages carry "tool_calls" even when the list is empty.
PyObject* keyed_message(const Keys& k, const llm::ChatMessage& message) {
  DictBuilder d;
  d.text(k[kRole], message.role());
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, llm::ToolMessage>) {
          d.text(k[kCallId], m.call_id).text(k[kContent], m.content).boolean(k[kIsError], m.is_error);
        } else if constexpr (std::is_same_v<M, llm::AssistantMessage>) {
          d.text(k[kContent], m.content).object(k[kToolCalls], keyed_tool_calls(k, m.tool_calls));
        } else {
          d.text(k[kContent], m.content);
        }
      },
      message.body);
  return d.finish();
}

}  // namespace

PyObject* tool_call_to_py(const llm::ToolCall& call) {
  const Keys k;
  return k.ok() ? keyed_tool_call(k, call) : nullptr;
}

PyObject* tool_calls_to_py(const std::vector<llm::ToolCall>& calls) {
  const Keys k;
  return k.ok() ? keyed_tool_calls(k, calls) : nullptr;
}

PyObject* tool_spec_to_py(const llm::ToolSpec& spec) {
  const Keys k;
  return k.ok() ? keyed_tool_spec(k, spec) : nullptr;
}

PyObject* message_to_py(const llm::ChatMessage& message) {
  const Keys k;
  return k.ok() ? keyed_message(k, message) : nullptr;
}

PyObject* llm_request_to_py(const llm::CompletionRequest& request, std::string_view model_id) {
  const Keys k;
  if (!k.ok()) return nullptr;
  // The top-level keys occur once per request and are plain literals; the shared table is for the
  // dicts inside the two lists. `max_tokens` is widened from 32 to 64 bits explicitly, with an
  // unset limit staying unset.
  return DictBuilder()
      .object("messages",
              list_of(request.messages, [&k](const llm::ChatMessage& m) { return keyed_message(k, m); }))
      .object("tools",
              list_of(request.tools, [&k](const llm::ToolSpec& spec) { return keyed_tool_spec(k, spec); }))
      .object("tool_choice", tool_choice_to_py(request.tool_choice))
      .u64("max_tokens", request.max_tokens ? std::optional<std::uint64_t>(*request.max_tokens) : std::nullopt)
      .f32("temperature", request.temperature)
      .object("effort", request.effort ? py_text(llm::effort_name(*request.effort)) : Py_NewRef(Py_None))
      .object("output_schema", json_or_none(request.output_schema))
      .object("stop", py_list_from_strings(request.stop))
      .u64("seed", request.seed)
      .text("model_id", model_id)
      .finish();
}

PyObject* llm_response_to_py(const llm::CompletionResponse& response) {
  // Holds a new reference on either path, a dict or None, which is handed to the builder below and
  // not released here.
  PyObject* usage = nullptr;
  if (response.usage) {
    usage = DictBuilder()
                .u64("input_tokens", std::uint64_t{response.usage->input_tokens})
                .u64("output_tokens", std::uint64_t{response.usage->output_tokens})
                .f64("cost_usd", response.usage->cost_usd)
                .finish();
  } else {
    usage = Py_NewRef(Py_None);
  }
  return DictBuilder()
      .text("content", response.content)
      .object("tool_calls", tool_calls_to_py(response.tool_calls))
      .object("usage", usage)
      .text("finish_reason", llm::finish_reason_name(response.finish_reason))
      .finish();
}

PyObject* llm_error_to_py_dict(const llm::LlmError& error) {
  DictBuilder d;
  // These two keys exist only for HTTP errors, so Python code must not index them for other kinds.
  // They are added before the common keys, which puts them first in the dict.
  if (error.kind() == llm::LlmError::Kind::Http) {
    d.u64("status", std::uint64_t{error.status()}).u64("retry_after", error.retry_after());
  }
  return d.text("kind", error.kind_name())
      .text("message", error.message())
      .boolean("pre_dispatch", error.kind() == llm::LlmError::Kind::UnsupportedRequest)
      .boolean("retryable", llm::is_retryable(error))
      .finish();
}

}  // namespace viduvurar::python
