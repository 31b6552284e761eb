// Tool: the interface through which an agent's language model acts on the
// world, and what a tool declares about itself.
//
// Invariants:
// - `spec()` and `permissions()` return fresh values on every call; a tool
//   is immutable as far as the registry is concerned.
// - Permissions are declarations, not enforcement: each tool enforces its own
//   limits; the run loop reads them to withhold writing tools under a
//   no-write goal and to decide how often a failing call may be retried.
// - `call` reads its arguments (the JSON the model sent) through the
//   accessors of args.hpp and never keeps them. Every failure is a ToolError
//   value, whose display text is handed to the model as the tool's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "llm/completion.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

using llm::ToolSpec;

struct NetworkPermissions {
  std::vector<std::string> allow_domains;
  bool operator==(const NetworkPermissions&) const = default;
};

struct FilesystemPermissions {
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool operator==(const FilesystemPermissions&) const = default;
};

struct ExecPermissions {
  std::vector<std::string> programs;
  std::string working_dir;
  std::uint64_t timeout_ms = 0;
  bool operator==(const ExecPermissions&) const = default;
};

// Three optional parts; a tool that declares nothing has all three absent.
struct ToolPermissions {
  std::optional<NetworkPermissions> network;
  std::optional<FilesystemPermissions> filesystem;
  std::optional<ExecPermissions> exec;
  bool operator==(const ToolPermissions&) const = default;

  // Declares filesystem write roots (a non-empty list) or any exec part: the
  // tool can change the world, so a failing call is not retried and a
  // no-write goal withholds it.
  bool can_write() const noexcept { return (filesystem && !filesystem->write.empty()) || exec.has_value(); }
};

class ToolError {
 public:
  enum class Kind : std::uint8_t { UnknownTool = 0, BadArguments, Failed };

  static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name), {}}; }
  static ToolError bad_arguments(std::string tool, std::string message) {
    return {Kind::BadArguments, std::move(tool), std::move(message)};
  }
  static ToolError failed(std::string tool, std::string message) {
    return {Kind::Failed, std::move(tool), std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  // The requested name (UnknownTool) or the tool's name.
  const std::string& tool() const noexcept { return tool_; }
  const std::string& message() const noexcept { return message_; }

  // "unknown tool: {}", "bad arguments for {}: {}", "tool {} failed: {}".
  std::string display() const;

  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string tool, std::string message)
      : kind_(kind), tool_(std::move(tool)), message_(std::move(message)) {}

  Kind kind_;
  std::string tool_;
  std::string message_;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolSpec spec() const = 0;
  virtual ToolPermissions permissions() const { return {}; }
  virtual Result<std::string, ToolError> call(const sql::JsonValue& arguments) = 0;
};

}  // namespace viduvurar::agent
