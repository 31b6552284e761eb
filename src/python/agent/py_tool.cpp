/*
 * Runs a Python tool object for the agent: arguments cross over as JSON values, the result comes
 * back as text, and a Python failure at any step becomes a tool error.
 */
#include "python/agent/py_tool.hpp"

#include "python/agent/callback_guard.hpp"
#include "python/binding/build.hpp"
#include "python/sql/json_bridge.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::python {

Result<std::string, agent::ToolError> PyTool::call(const sql::JsonValue& arguments) {
  using Out = Result<std::string, agent::ToolError>;
  return guarded_callback(
      [&]() -> Out {
        // Takes the pending exception, so it may be called only after a Python step has failed.
        const auto failed = [&] { return Err{agent::ToolError::failed(name_, take_python_failure().text)}; };
        PyObject* args = py_json_from_value(arguments);
        if (args == nullptr) return failed();
        PyObject* result = py_call_method1(object_.get(), "call", args);
        if (result == nullptr) return failed();
        std::string text;
        if (PyUnicode_Check(result)) {
          Py_ssize_t n = 0;
          const char* s = PyUnicode_AsUTF8AndSize(result, &n);
          // The bytes belong to the str object, so they are copied before it is released. A str
          // with lone surrogates has no UTF-8 form and gives null here.
          if (s != nullptr) text.assign(s, static_cast<std::size_t>(n));
          Py_DECREF(result);
          if (s == nullptr) return failed();
          return text;
        }
        sql::JsonValue value;
        const bool ok = py_json_to_value(result, value);
        Py_DECREF(result);
        if (!ok) return failed();
        sql::write_json_value(value, text);
        return text;
      },
      [&]() -> Out {
        return Err{agent::ToolError::failed(name_, "the Python interpreter is finalizing; the tool cannot be called")};
      });
}

}  // namespace viduvurar::python
