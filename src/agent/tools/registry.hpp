// ToolRegistry: the tools one agent may use, keyed by name.
//
// Invariants:
// - Names compare by exact bytes (case matters, nothing is trimmed); any
//   name, the empty one included, is accepted. At most one tool per name:
//   registering a present name swaps the stored tool (the old one is
//   destroyed before `register_tool` returns) and keeps the stored key.
// - Only the name of a spec is kept; descriptions and schemas are asked
//   for again whenever specs are listed.
// - Iteration order (names(), specs()) is the map's: neither sorted nor
//   registration order, but the same in every process for the same sequence
//   of registrations, because the string hash has fixed seeds. The order
//   reaches the language model inside every request, so a run replays.
// - No lock: one agent owns its registry and calls it from one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tools/tool.hpp"
#include "common/result.hpp"

namespace viduvurar::agent {

// A string hash without per-process randomness (XXH64, fixed seed).
struct FixedSeedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(ToolRegistry&&) = default;
  ToolRegistry& operator=(ToolRegistry&&) = default;

  void register_tool(std::unique_ptr<Tool> tool);

  std::vector<std::string_view> names() const;
  std::vector<ToolSpec> specs() const;
  bool contains(std::string_view name) const;
  // None for an unregistered name (unlike a tool that declares nothing).
  std::optional<ToolPermissions> permissions(std::string_view name) const;
  // The named tool's result; UnknownTool (carrying the name) when there is
  // none. No retry, no wrapping.
  Result<std::string, ToolError> call(const llm::ToolCall& tool_call);

  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<Tool>, FixedSeedHash, std::equal_to<>> tools_;
};

}  // namespace viduvurar::agent
