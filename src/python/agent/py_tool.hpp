// PyTool: a caller's Python object as an agent tool.
//
// Built by `ToolRegistry.register` from the object's `name` and
// `description` (str, read once) and its `input_schema` (JSON, an empty
// object when missing or None). It declares no permissions. Each call takes
// the interpreter lock for its own Python work only (callback_guard.hpp):
// the arguments go in through the JSON bridge, `call` is looked up by name
// and called with them, and a str result is the tool's text as it is; any
// other result is written as compact JSON (keys in ascending order). Every
// Python failure is the tool error "tool {name} failed: {type}: {str}";
// while the interpreter finalizes the call answers a tool error too.
#pragma once

#include <string>

#include "agent/tools/tool.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

class PyTool final : public agent::Tool {
 public:
  PyTool(std::string name, std::string description, sql::JsonValue input_schema, PyRef object)
      : name_(std::move(name)),
        description_(std::move(description)),
        input_schema_(std::move(input_schema)),
        object_(std::move(object)) {}

  agent::ToolSpec spec() const override { return agent::ToolSpec{name_, description_, input_schema_}; }
  Result<std::string, agent::ToolError> call(const sql::JsonValue& arguments) override;

 private:
  std::string name_;
  std::string description_;
  sql::JsonValue input_schema_;
  PyRef object_;
};

}  // namespace viduvurar::python
