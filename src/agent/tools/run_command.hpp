// RunCommandTool ("run_command"): runs one program of a fixed allowlist,
// with a literal argument vector and no shell, in one working directory,
// under a timeout, and returns its exit code and captured output:
//
//   {"exit_code":int|null,"stderr":str,"stdout":str,"timed_out":bool,"truncated":bool}
//
// (exit_code null when a signal ended the program, the kill at the timeout
// included; each stream at most 1 MiB, decoded as UTF-8 with U+FFFD for
// invalid sequences; truncated when either stream delivered more).
//
// It is an allowlist and a scrubbed environment, not a sandbox, and its
// description says so. Hardening beyond the letter of the interface:
// - An allowlisted name is looked up on PATH's absolute entries only, at
//   each call; an empty or relative entry would name the working directory
//   the model writes into. The file found is run with argv[0] = the name.
// - The child's environment loses the build tool's output-directory
//   variable, every variable whose upper-cased name is one of the known
//   credential names or contains API_KEY, APIKEY, _TOKEN, SECRET, PASSWORD,
//   PASSWD, CREDENTIAL or PRIVATE_KEY, and also REDUVEZ_KEY and every name
//   containing PASSPHRASE: this database's passphrase never reaches a
//   program whose output goes to the model, the provider and the evidence.
// - The child inherits no descriptor but 0, 1 and 2 (child_process.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"

namespace viduvurar::agent {

inline constexpr std::size_t kMaxCommandOutput = 1048576;

// Empty; a "/" or "\"; ".."; a White_Space or control character; nothing
// left after removing trailing dots; or, trailing dots removed and ASCII
// lower-cased, ending in .bat .cmd .com .js .jse .vbe .vbs .wsf .wsh.
bool is_refused_program_name(std::string_view name);

class RunCommandTool final : public Tool {
 public:
  // Fails with "working dir {} is not resolvable: {}" or "allowed program {}
  // must be a bare basename"; duplicates are dropped (first kept).
  static Result<std::unique_ptr<RunCommandTool>, ToolError> create(const std::vector<std::string>& allowed,
                                                                   const std::string& working_dir,
                                                                   std::uint64_t timeout_ms);

  ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

  const std::vector<std::string>& allowed_programs() const noexcept { return allowed_; }

 private:
  RunCommandTool(std::vector<std::string> allowed, std::string working_dir, std::uint64_t timeout_ms)
      : allowed_(std::move(allowed)), working_dir_(std::move(working_dir)), timeout_ms_(timeout_ms) {}

  std::vector<std::string> allowed_;
  std::string working_dir_;
  std::uint64_t timeout_ms_;
};

// The argument vector of "args" (absent/null, an array of strings, or a
// string: a JSON array of strings, else split on White_Space into literal
// tokens), or the BadArguments message.
Result<std::vector<std::string>, ToolError> decode_command_args(const sql::JsonValue& arguments);

}  // namespace viduvurar::agent
