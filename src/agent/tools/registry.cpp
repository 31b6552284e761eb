/*
 * Stores tools under the name their own spec reports and hands calls to them by that name, passing
 * the tool's result through unchanged.
 */
#include "agent/tools/registry.hpp"

#include <xxhash.h>

namespace viduvurar::agent {

std::size_t FixedSeedHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(XXH64(s.data(), s.size(), 0x9E3779B97F4A7C15ULL));
}

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
  // Taken before the pointer is moved from below.
  std::string name = tool->spec().name;
  const auto it = tools_.find(name);
  if (it != tools_.end()) {
    it->second = std::move(tool);  // the previous tool is destroyed here
    return;
  }
  tools_.emplace(std::move(name), std::move(tool));
}

std::vector<std::string_view> ToolRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(tools_.size());
  // The views point at the map's keys, which stay put when the table grows or a tool is replaced,
  // but not beyond the registry's life.
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<ToolSpec> ToolRegistry::specs() const {
  std::vector<ToolSpec> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->spec());
  return out;
}

bool ToolRegistry::contains(std::string_view name) const { return tools_.find(name) != tools_.end(); }

std::optional<ToolPermissions> ToolRegistry::permissions(std::string_view name) const {
  const auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second->permissions();
}

Result<std::string, ToolError> ToolRegistry::call(const llm::ToolCall& tool_call) {
  // The transparent hash and equal_to let a view be looked up without building a std::string key.
  const auto it = tools_.find(std::string_view(tool_call.name));
  if (it == tools_.end()) return Err{ToolError::unknown_tool(tool_call.name)};
  return it->second->call(tool_call.arguments);
}

}  // namespace viduvurar::agent
