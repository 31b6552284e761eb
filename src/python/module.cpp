// Entry point of the extension module viduvurar._core.
#include <Python.h>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/module.hpp"
#include "python/binding/object.hpp"
#include "python/sql/cancel_token.hpp"
#include "python/db/connect.hpp"
#include "python/db/database.hpp"
#include "python/db/options.hpp"
#include "python/entries.hpp"
#include "python/agent/classes.hpp"
#include "python/memory/classes.hpp"
#include "python/sql/query_result.hpp"
#include "python/vector/vector_functions.hpp"
#include "python/vector/vector_index.hpp"

namespace viduvurar::python {

namespace {

// The reference to `type` stays with the caller: module_add takes none over, as the release of the
// version string below shows.
int add_exception(PyObject* module, const char* name, PyObject* type) {
  return module_add(module, name, type);
}

// Fills the module's namespace in its fixed order.
int init_module(PyObject* module) {
  if (remember_main_thread() < 0) return -1;
  PyObject* version = PyUnicode_FromString(VIDUVURAR_VERSION);
  if (version == nullptr) return -1;
  const int rc = module_add(module, "__version__", version);
  // Released before rc is tested, so the string is not leaked when adding it fails.
  Py_DECREF(version);
  if (rc < 0) return -1;

  if (add_exception(module, "ReduvezError", base_exception_type()) < 0) return -1;
  static constexpr struct {
    const char* name;
    ErrorKind kind;
  } kExceptions[] = {
      {"EncryptionError", ErrorKind::Encryption},
      {"IntegrityError", ErrorKind::Integrity},
      {"OperationalError", ErrorKind::Operational},
      {"ProgrammingError", ErrorKind::Programming},
      {"DataError", ErrorKind::Data},
      {"NotSupportedError", ErrorKind::NotSupported},
      {"LlmError", ErrorKind::Llm},
  };
  for (const auto& e : kExceptions) {
    if (add_exception(module, e.name, exception_type(e.kind)) < 0) return -1;
  }
  // Handled apart from the table because it needs two class attributes. With None set on the type,
  // reading `recovery` or `storage_error` from an instance that has no such value of its own gives
  // None, not AttributeError.
  PyObject* agent_error = exception_type(ErrorKind::Agent);
  if (PyObject_SetAttrString(agent_error, "recovery", Py_None) < 0) return -1;
  if (PyObject_SetAttrString(agent_error, "storage_error", Py_None) < 0) return -1;
  if (add_exception(module, "AgentError", agent_error) < 0) return -1;

  // From here on, each step returns at the first failure; -1 from the exec slot makes the import
  // fail with the exception that is set.
  if (add_function(module, cli_main_spec) < 0) return -1;
  if (add_function(module, mcp_main_spec) < 0) return -1;
  if (add_function(module, connect_spec) < 0) return -1;
  if (cancel_token_class.add_to(module) < 0) return -1;
  if (database_class.add_to(module) < 0) return -1;
  if (query_result_class.add_to(module) < 0) return -1;
  if (database_options_class.add_to(module) < 0) return -1;
  if (vector_index_class.add_to(module) < 0) return -1;
  if (filter_class.add_to(module) < 0) return -1;
  for (const MethodSpec& f : vector_function_specs()) {
    if (add_function(module, f) < 0) return -1;
  }
  if (add_memory_classes(module) < 0) return -1;
  if (add_agent_classes(module) < 0) return -1;
  return 0;
}

// The exec slot runs init_module on the module the interpreter has created. The GIL slot keeps a
// free-threaded interpreter from turning the lock back on at import, so shared state must not
// count on the lock there. The zero entry ends the array and must stay last.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&init_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The 0 after the empty doc string is the size of the per-module state: there is none. It may not
// be negative, since a definition with slots is refused then.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace viduvurar::python

// Returns the definition, not a finished module; the interpreter creates the module from it and
// then runs the slots. The function's name must be PyInit_ followed by the module's last name,
// `_core`, hence the double underscore.
PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&viduvurar::python::g_module); }
