/*
 * Lets Python code fill and query an engine tool registry held inside a Python object. Each adding
 * method parses its arguments, takes the exclusive borrow, converts the values, builds one tool
 * and moves it into the registry. The readers take the shared borrow and turn engine values into
 * new Python objects. Registration is the last step of each adding method, so a failed conversion
 * or a refused tool returns an error before the registry is touched. The method table and class
 * spec at the end tie these functions to their Python names.
 */
#include "python/agent/tool_registry_class.hpp"

#include "agent/graph/memory_graph_store.hpp"
#include "agent/tools/file_tools.hpp"
#include "agent/tools/memory_tools.hpp"
#include "agent/tools/run_command.hpp"
#include "python/agent/llm_dicts.hpp"
#include "python/agent/memory_arg.hpp"
#include "python/agent/py_tool.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {
namespace {

// Turns an engine refusal, which arrives as a value and not as a Python error, into an operational
// error carrying its display text. Callers return the result at once, before anything has been
// registered.
PyObject* raise_tool_error(const agent::ToolError& e) {
  return raise(raise_kind(ErrorKind::Operational, e.display()));
}

// A path given as str or os.PathLike, as the file system's bytes.
bool extract_path(PyObject* obj, std::string& out) {
  // PyOS_FSPath gives a new reference to either a str or a bytes object, so bytes paths are
  // accepted too; other types fail here with the Python error already set.
  PyObject* fs = PyOS_FSPath(obj);
  if (fs == nullptr) return false;
  // The extra reference taken on the bytes branch means `bytes` is owned on both branches, so `fs`
  // and `bytes` are each released exactly once whichever branch ran.
  PyObject* bytes = PyUnicode_Check(fs) ? PyUnicode_EncodeFSDefault(fs) : Py_NewRef(fs);
  Py_DECREF(fs);
  if (bytes == nullptr) return false;
  // Copied by length, not up to a terminator, and before the release below, because the buffer
  // belongs to `bytes`.
  out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

// Gives convert_arg a single converter for a whole sequence of paths. Each element goes through
// extract_path, so str and os.PathLike entries can be mixed in one list.
bool extract_path_vec(PyObject* obj, std::vector<std::string>& out) {
  return extract_sequence<std::string>(obj, out, extract_path);
}

// A text attribute the tool object must have.
bool tool_text_attr(PyObject* obj, const char* name, std::string& out) {
  PyObject* value = py_getattr(obj, name);
  if (value == nullptr) return false;
  // The lookup returned a new reference, so it is released whether or not the conversion worked;
  // the conversion's result is kept aside until then.
  const bool ok = extract_text(value, out);
  Py_DECREF(value);
  return ok;
}

// `input_schema`: missing or None is an empty object; anything else through
// the JSON bridge.
bool tool_schema_attr(PyObject* obj, sql::JsonValue& out) {
  PyObject* value = PyObject_GetAttrString(obj, "input_schema");
  if (value == nullptr) {
    // The failed lookup left a Python exception pending. It must be cleared before returning true,
    // or the method would later hand back a result with an error still set.
    PyErr_Clear();
    out = sql::JsonValue::object();
    return true;
  }
  if (value == Py_None) {
    Py_DECREF(value);
    out = sql::JsonValue::object();
    return true;
  }
  const bool ok = py_json_to_value(value, out);
  Py_DECREF(value);
  return ok;
}

constexpr Param kToolParams[] = {{"tool", true}};
const Signature kRegisterSig{"ToolRegistry.register", kToolParams};

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kRegisterSig, args, nargs, kwnames, a)) return nullptr;
  // The attributes are read inside the exclusive borrow, so a property on the tool that runs
  // Python code does so while this registry is still borrowed.
  return with_exclusive<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    std::string name, description;
    sql::JsonValue schema;
    // Short-circuits in the order name, description, schema. The first failure leaves its Python
    // error set and returns before any tool is built.
    if (!tool_text_attr(a[0], "name", name) || !tool_text_attr(a[0], "description", description) ||
        !tool_schema_attr(a[0], schema)) {
      return nullptr;
    }
    // Name, description and schema are passed as C++ values read at this moment, together with the
    // Python object itself. The registry takes ownership of the finished tool through the
    // unique_ptr.
    r.registry.register_tool(
        std::make_unique<PyTool>(std::move(name), std::move(description), std::move(schema), PyRef::borrow(a[0])));
    Py_RETURN_NONE;
  });
}

// Shared by both memory signatures and by their rows in the method table, so a change here alters
// both methods. The order fixes the slots: `a[0]` is the memory, `a[1]` the region.
constexpr Param kMemoryParams[] = {{"memory", true}, {"region", true}};
const Signature kMemRecallSig{"ToolRegistry.add_mem_recall", kMemoryParams};
const Signature kMemRememberSig{"ToolRegistry.add_mem_remember", kMemoryParams};

// A memory tool over `region` of the Memory's engine.
template <class MemTool>
PyObject* add_memory_tool(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  return with_exclusive<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    std::shared_ptr<memory::MemoryEngine> engine;
    // Resolves the argument to a shared pointer to the engine, so the tool's store can hold the
    // engine by itself and doesn't go through the Python Memory object.
    if (!memory_engine_arg("memory", a[0], engine)) return nullptr;
    std::string region;
    if (!convert_arg("region", a[1], region, extract_text)) return nullptr;
    // Every call builds a store of its own, so recall and remember tools added for the same region
    // share the engine but not the store object.
    r.registry.register_tool(
        std::make_unique<MemTool>(std::make_shared<agent::MemoryGraphStore>(std::move(engine), std::move(region))));
    Py_RETURN_NONE;
  });
}

// The method table needs a plain function for each Python method, so these thin wrappers fix the
// tool type and the matching signature for the shared template.
PyObject* registry_add_mem_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_memory_tool<agent::MemRecallTool>(self, kMemRecallSig, args, nargs, kwnames);
}
PyObject* registry_add_mem_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_memory_tool<agent::MemRememberTool>(self, kMemRememberSig, args, nargs, kwnames);
}

constexpr Param kAllowedParams[] = {{"allowed", true}};
const Signature kFileReadSig{"ToolRegistry.add_file_read", kAllowedParams};
const Signature kFileWriteSig{"ToolRegistry.add_file_write", kAllowedParams};
const Signature kListDirSig{"ToolRegistry.add_list_dir", kAllowedParams};

// A file tool over the canonical roots of `allowed`.
template <class FileTool>
PyObject* add_file_tool(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  return with_exclusive<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    std::vector<std::string> allowed;
    if (!convert_arg("allowed", a[0], allowed, extract_path_vec)) return nullptr;
    // The tool is built by a factory that can refuse the roots, and its error is a ToolError, not
    // a Python exception. It must therefore be checked and converted before the value is moved
    // out.
    auto tool = FileTool::create(allowed);
    if (!tool.ok()) return raise_tool_error(tool.error());
    r.registry.register_tool(std::move(tool).value());
    Py_RETURN_NONE;
  });
}

PyObject* registry_add_file_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_file_tool<agent::FileReadTool>(self, kFileReadSig, args, nargs, kwnames);
}
PyObject* registry_add_file_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_file_tool<agent::FileWriteTool>(self, kFileWriteSig, args, nargs, kwnames);
}
PyObject* registry_add_list_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_file_tool<agent::ListDirTool>(self, kListDirSig, args, nargs, kwnames);
}

constexpr Param kRunCommandParams[] = {{"allowed", true}, {"workdir", true}, {"timeout_ms", true}};
const Signature kRunCommandSig{"ToolRegistry.add_run_command", kRunCommandParams};

PyObject* registry_add_run_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kRunCommandSig, args, nargs, kwnames, a)) return nullptr;
  return with_exclusive<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    std::vector<std::string> allowed;
    std::string workdir;
    std::uint64_t timeout_ms = 0;
    // `allowed` holds program names and is converted as plain strings, while `workdir` is a path
    // and accepts os.PathLike. The conversions stop at the first failure, so
    // RunCommandTool::create sees only complete arguments.
    if (!convert_arg("allowed", a[0], allowed, extract_string_vec) ||
        !convert_arg("workdir", a[1], workdir, extract_path) ||
        !convert_arg("timeout_ms", a[2], timeout_ms, extract_u64)) {
      return nullptr;
    }
    auto tool = agent::RunCommandTool::create(allowed, workdir, timeout_ms);
    if (!tool.ok()) return raise_tool_error(tool.error());
    r.registry.register_tool(std::move(tool).value());
    Py_RETURN_NONE;
  });
}

PyObject* registry_names(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("ToolRegistry.names", nargs, kwnames)) return nullptr;
  return with_shared<PyToolRegistry>(self, [](PyToolRegistry& r) -> PyObject* {
    std::vector<std::string> names;
    // The registry hands out views of its names; they are copied into owned strings while the
    // shared borrow is held, because the list builder takes strings.
    for (std::string_view n : r.registry.names()) names.emplace_back(n);
    return py_list_from_strings(names);
  });
}

constexpr Param kNameParams[] = {{"name", true}};
const Signature kContainsSig{"ToolRegistry.contains", kNameParams};
const Signature kPermissionsSig{"ToolRegistry.permissions", kNameParams};

PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kContainsSig, args, nargs, kwnames, a)) return nullptr;
  return with_shared<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    // A view, not a copy, so it must not be kept beyond this call.
    std::string_view name;
    if (!convert_arg("name", a[0], name, extract_text_view)) return nullptr;
    return bool_object(r.registry.contains(name));
  });
}

PyObject* registry_specs(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("ToolRegistry.specs", nargs, kwnames)) return nullptr;
  return with_shared<PyToolRegistry>(self, [](PyToolRegistry& r) -> PyObject* {
    // Holds owned references until the list is built. If the third spec fails to convert, the two
    // dicts already made are released here, otherwise they would leak.
    std::vector<PyObject*> items;
    for (const auto& spec : r.registry.specs()) {
      PyObject* d = tool_spec_to_py(spec);
      if (d == nullptr) {
        for (PyObject* o : items) Py_DECREF(o);
        return nullptr;
      }
      items.push_back(d);
    }
    // Moving the vector passes the collected references on to the list builder, so nothing is
    // released here afterwards. An empty registry goes through the same path with no items.
    return py_list_from_objects(std::move(items));
  });
}

// The dict has the same three keys for any tool, and a permission that isn't declared is None. A
// declared but empty one stays distinct: a network permission with no domains gives
// `{"allow_domains": []}`. With only exec set, `network` and `filesystem` are None and `exec` is a
// dict of programs, working directory and timeout.
PyObject* permissions_to_py(const agent::ToolPermissions& p) {
  DictBuilder d;
  if (p.network) {
    d.object("network", DictBuilder().object("allow_domains", py_list_from_strings(p.network->allow_domains)).finish());
  } else {
    d.object("network", Py_NewRef(Py_None));
  }
  if (p.filesystem) {
    d.object("filesystem", DictBuilder()
                               .object("read", py_list_from_strings(p.filesystem->read))
                               .object("write", py_list_from_strings(p.filesystem->write))
                               .finish());
  } else {
    d.object("filesystem", Py_NewRef(Py_None));
  }
  if (p.exec) {
    d.object("exec", DictBuilder()
                         .object("programs", py_list_from_strings(p.exec->programs))
                         .text("working_dir", p.exec->working_dir)
                         .u64("timeout_ms", p.exec->timeout_ms)
                         .finish());
  } else {
    d.object("exec", Py_NewRef(Py_None));
  }
  return d.finish();
}

PyObject* registry_permissions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kPermissionsSig, args, nargs, kwnames, a)) return nullptr;
  return with_shared<PyToolRegistry>(self, [&](PyToolRegistry& r) -> PyObject* {
    std::string_view name;
    if (!convert_arg("name", a[0], name, extract_text_view)) return nullptr;
    const auto permissions = r.registry.permissions(name);
    // An unknown name gives None and no error. A registered tool that declares nothing gives a
    // dict of three None values instead, so callers can tell the two apart.
    if (!permissions) Py_RETURN_NONE;
    return permissions_to_py(*permissions);
  });
}

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Signature sig{"ToolRegistry", {}};
  // The signature has no parameters, so there are no slots to fill and nullptr is passed for them.
  if (!parse_tuple_args(sig, args, kwargs, nullptr)) return nullptr;
  return guarded([&] { return new_instance<PyToolRegistry>(type); });
}

// Each row's `params` must be the same array that the function's own signature uses, or the
// described and the parsed arguments drift apart. Rows without `params` belong to functions that
// reject any argument.
const MethodSpec kToolRegistryMethods[] = {
    {.name = "register",
     .fn = registry_register,
     .params = kToolParams,
     .doc = "Register a Python tool: any object with `name`, `description`,\n`input_schema` (a JSON-Schema dict) and "
            "`call(args: dict) -> str`."},
    {.name = "add_mem_recall",
     .fn = registry_add_mem_recall,
     .params = kMemoryParams,
     .doc = "Register the built-in semantic-recall tool over a memory region."},
    {.name = "add_mem_remember",
     .fn = registry_add_mem_remember,
     .params = kMemoryParams,
     .doc = "Register the built-in remember tool over a memory region."},
    {.name = "add_file_read",
     .fn = registry_add_file_read,
     .params = kAllowedParams,
     .doc = "Register an allowlisted file-read tool (paths canonicalized at build time)."},
    {.name = "add_file_write",
     .fn = registry_add_file_write,
     .params = kAllowedParams,
     .doc = "Register an allowlisted file-write tool."},
    {.name = "add_list_dir",
     .fn = registry_add_list_dir,
     .params = kAllowedParams,
     .doc = "Register an allowlisted directory-listing tool."},
    {.name = "add_run_command",
     .fn = registry_add_run_command,
     .params = kRunCommandParams,
     .doc = "Register an allowlisted command runner (`allowed` program basenames; each\ncall is killed after "
            "`timeout_ms`). No shell; args are literal argv."},
    {.name = "names", .fn = registry_names, .doc = "The registered tool names."},
    {.name = "contains", .fn = registry_contains, .params = kNameParams},
    {.name = "specs",
     .fn = registry_specs,
     .doc = "The tool specs (`name`/`description`/`input_schema`) the agent advertises."},
    {.name = "permissions",
     .fn = registry_permissions,
     .params = kNameParams,
     .doc = "A named tool's declared permissions as a dict, if it is registered."},
};

const ClassSpec kToolRegistrySpec = {
    .name = "ToolRegistry",
    .doc = "Tools to hand an `Agent`; the agent takes ownership, leaving this empty.",
    .constructor = registry_new,
    .methods = kToolRegistryMethods,
};

}  // namespace

// Defined after the spec it refers to, since objects at namespace scope in one source file are
// initialised in the order they are defined.
PyClass<PyToolRegistry> tool_registry_class{kToolRegistrySpec};

}  // namespace viduvurar::python
