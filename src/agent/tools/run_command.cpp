/*
 * Runs one allowlisted program without a shell and returns its exit code and captured output as a
 * JSON object. create() checks the allowlist and resolves the working directory once, and the tool
 * keeps both with the timeout for its later calls. A call checks the program name, matches it
 * against the list, decodes the arguments, finds the executable and runs the child. Failures
 * before or around the run become a ToolError, whereas a non-zero exit or a timeout is an ordinary
 * result that the reply's fields describe.
 */
#include "agent/tools/run_command.hpp"

#include <fmt/format.h>

#include <cstring>

#include "agent/tools/args.hpp"
#include "agent/tools/child_process.hpp"
#include "agent/tools/fs_access.hpp"
#include "agent/tools/path_rules.hpp"
#include "llm/reply_json.hpp"
#include "sql/types/debug_text.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

using sql::JsonKind;
using sql::JsonValue;

constexpr std::string_view kName = "run_command";

// Describes to the model what decode_command_args accepts, so the two have to change together.
constexpr std::string_view kArgsDescription =
    "Argument vector, passed verbatim (no shell, no metacharacter or quote interpretation). Prefer an array, "
    "e.g. "
    "[\"test\", \"--release\"]. A plain string is also accepted and is split on whitespace into literal "
    "tokens, so "
    "\"test --release\" becomes [\"test\", \"--release\"] (NOT a shell line: \"; rm -rf /\" would just pass "
    "the "
    "literal tokens \";\" \"rm\" \"-rf\" \"/\" to the program). Use the array form when an argument "
    "legitimately "
    "contains spaces.";

ToolError failed(std::string message) { return ToolError::failed(std::string(kName), std::move(message)); }
ToolError bad(std::string message) {
  return ToolError::bad_arguments(std::string(kName), std::move(message));
}

std::string display_quoted(std::string_view s) { return sql::debug_string(s); }

// The two ranges are the C0 controls, then DEL with the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Splits on runs of White_Space; empty tokens are dropped.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  std::size_t i = 0;
  while (i < text.size()) {
    // A byte that does not decode is not treated as a separator; it stays in the token unchanged.
    const sql::Utf8Char c = sql::decode_utf8_char(text, i);
    if (c.valid && sql::is_unicode_white_space(c.code_point)) {
      if (!token.empty()) out.push_back(std::move(token));
      // A moved-from string has an unspecified value, so it is cleared before the next token. For
      // a second space in a row the token is still empty and nothing is pushed.
      token.clear();
    } else {
      token.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

JsonValue command_text(std::string s) { return JsonValue::string(std::move(s)); }

JsonValue typed(std::string_view type, std::string_view description) {
  JsonValue o = JsonValue::object();
  o.set("description", command_text(std::string(description)));
  o.set("type", command_text(std::string(type)));
  return o;
}

}  // namespace

// Applied both to the allowlist in create() and to the requested name in call(), so the two follow
// one rule. It refuses anything that could be read as a path, names with white space or control
// characters, and script or batch suffixes.
bool is_refused_program_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  if (name.find("..") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < name.size();) {
    const sql::Utf8Char c = sql::decode_utf8_char(name, i);
    if (c.valid && (sql::is_unicode_white_space(c.code_point) || is_control(c.code_point))) return true;
    i += c.length;
  }
  // Trailing dots are ignored for the suffix test: "Build.BAT." is reduced to "build.bat" and
  // refused. The name "." is left with nothing and refused as well.
  std::string_view stem = name;
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  if (stem.empty()) return true;
  const std::string lower = sql::ascii_lower(stem);
  // Compared with the end of the name, so "run.js" is refused and "run.json" is not.
  for (std::string_view ext : {".bat", ".cmd", ".com", ".js", ".jse", ".vbe", ".vbs", ".wsf", ".wsh"}) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  }
  return false;
}

Result<std::unique_ptr<RunCommandTool>, ToolError> RunCommandTool::create(
    const std::vector<std::string>& allowed, const std::string& working_dir, std::uint64_t timeout_ms) {
  // Resolved once here, so a later change of this process's own directory does not alter where
  // children start.
  auto dir = canonical_path(working_dir);
  if (!dir.ok())
    return Err{failed(fmt::format("working dir {} is not resolvable: {}", display_path(working_dir),
                                  errno_text(dir.error())))};
  std::vector<std::string> programs;
  for (const std::string& entry : allowed) {
    // One unusable entry fails the whole creation instead of being skipped, so a mistake in the
    // configuration shows up at once.
    if (is_refused_program_name(entry))
      return Err{failed(fmt::format("allowed program {} must be a bare basename", display_quoted(entry)))};
    // Repeats are dropped and the first occurrence keeps its place, which is also the order shown
    // in the allowlist error.
    bool seen = false;
    for (const std::string& p : programs) seen = seen || p == entry;
    if (!seen) programs.push_back(entry);
  }
  return std::unique_ptr<RunCommandTool>(
      new RunCommandTool(std::move(programs), std::move(dir).value(), timeout_ms));
}

ToolSpec RunCommandTool::spec() const {
  JsonValue args = JsonValue::object();
  args.set("description", command_text(std::string(kArgsDescription)));
  JsonValue items = JsonValue::object();
  items.set("type", command_text("string"));
  args.set("items", std::move(items));
  // Both types are declared because decode_command_args also takes a plain string.
  JsonValue types = JsonValue::array();
  types.push(command_text("array"));
  types.push(command_text("string"));
  args.set("type", std::move(types));
  JsonValue props = JsonValue::object();
  props.set("args", std::move(args));
  props.set("program", typed("string", "executable basename; must be in the allowlist"));
  JsonValue required = JsonValue::array();
  required.push(command_text("program"));
  JsonValue schema = JsonValue::object();
  schema.set("properties", std::move(props));
  schema.set("required", std::move(required));
  schema.set("type", command_text("object"));
  return ToolSpec{
      std::string(kName),
      fmt::format("Run an allowlisted program (argument vector, no shell) in the working directory {} "
                  "and capture its output. The program already starts in that directory. Not an OS "
                  "sandbox: that path is only the starting directory (the program may cd elsewhere, "
                  "open absolute paths, or fork).",
                  display_path(working_dir_)),
      std::move(schema)};
}

ToolPermissions RunCommandTool::permissions() const {
  ToolPermissions p;
  // Declares the same list, directory and timeout that call() uses.
  p.exec = ExecPermissions{allowed_, working_dir_, timeout_ms_};
  return p;
}

// Accepts an array of strings, a string holding such an array as JSON, or a plain string that is
// split on white space. An absent or null "args" means no arguments, as do an empty array and a
// blank string.
Result<std::vector<std::string>, ToolError> decode_command_args(const JsonValue& arguments) {
  std::vector<std::string> out;
  const JsonValue* args = tool_arg(arguments, "args");
  if (!args || args->is_null()) return out;
  if (args->kind() == JsonKind::Array) {
    for (const JsonValue& item : args->items()) {
      if (item.kind() != JsonKind::String)
        return Err{bad("every element of the 'args' array must be a string, e.g. [\"test\", \"--release\"]")};
      out.push_back(item.text());
    }
    return out;
  }
  if (args->kind() == JsonKind::String) {
    const std::string_view trimmed = sql::trim_unicode_white_space(args->text());
    // Some replies carry the array as quoted text. Parsing it first turns ["a b","c"] into the two
    // arguments "a b" and "c", where splitting would break at the space and keep the brackets and
    // quotes.
    auto parsed = llm::read_reply_json(trimmed);
    if (parsed.ok() && parsed->kind() == JsonKind::Array) {
      bool all_strings = true;
      // An array with a non-string element, such as [1,2], is not converted; it falls through to
      // the bracket test below and is refused there.
      for (const JsonValue& item : parsed->items())
        all_strings = all_strings && item.kind() == JsonKind::String;
      if (all_strings) {
        for (const JsonValue& item : parsed->items()) out.push_back(item.text());
        return out;
      }
    }
    // Text that starts like an array but did not qualify is refused, since splitting it would hand
    // fragments of JSON to the program.
    if (!trimmed.empty() && trimmed.front() == '[')
      return Err{
          bad("'args' looks like a malformed JSON array; send a real array of strings, e.g. [\"test\", "
              "\"--release\"]")};
    return split_white_space(trimmed);
  }
  return Err{
      bad("'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a single string split on "
          "whitespace into literal tokens (e.g. \"test --release\")")};
}

Result<std::string, ToolError> RunCommandTool::call(const JsonValue& arguments) {
  const std::string_view program = VIDU_TRY(tool_arg_str(arguments, "program", kName));
  if (is_refused_program_name(program))
    return Err{
        failed("program must be a bare basename (no path separator, no '..', no whitespace, and not a "
               ".bat/.cmd/.com/script wrapper)")};
  bool allowed = false;
  // An exact byte comparison, so case matters. Listed names have passed the check above already,
  // which therefore serves here to give a refused name its own message.
  for (const std::string& p : allowed_) allowed = allowed || p == program;
  if (!allowed) {
    std::string list = "[";
    for (std::size_t i = 0; i < allowed_.size(); ++i) {
      if (i) list += ", ";
      list += display_quoted(allowed_[i]);
    }
    list += "]";
    return Err{
        failed(fmt::format("program {} not in allowlist; allowed programs: {}", display_quoted(program), list))};
  }
  std::vector<std::string> argv = VIDU_TRY(decode_command_args(arguments));
  // The program sees the requested name as argv[0], while the resolved path travels separately in
  // ChildSpec. For "prog" with ["-v"] the vector is ["prog","-v"].
  argv.insert(argv.begin(), std::string(program));

  auto executable = find_on_path(program);
  if (!executable.ok())
    return Err{failed(fmt::format("spawn {}: {}", program, errno_text(executable.error())))};
  ChildSpec child{std::move(executable).value(), std::move(argv), scrubbed_environment(), working_dir_};
  // The timeout is unsigned but milliseconds are signed here: 2^63 would turn negative in the
  // cast, so values above INT64_MAX are clamped to it.
  auto run = run_child(child,
                       std::chrono::milliseconds(timeout_ms_ > static_cast<std::uint64_t>(INT64_MAX)
                                                     ? INT64_MAX
                                                     : static_cast<std::int64_t>(timeout_ms_)),
                       kMaxCommandOutput);
  if (!run.ok()) {
    const SpawnFailure& f = run.error();
    // A failed start reads the same as a failed lookup above; the other stage concerns the output
    // readers and gets its own text.
    if (f.stage == SpawnFailure::Stage::Spawn)
      return Err{failed(fmt::format("spawn {}: {}", program, errno_text(f.error)))};
    return Err{failed(fmt::format("could not start an output reader: {}", errno_text(f.error)))};
  }
  if (run->wait_failed) return Err{failed("waiting on the child process failed")};
  // The reply object is written around the streams' JSON texts (members in
  // key order, as the document writer orders them), which the readers
  // wrote as the output came. Standard output's text stays where it is and
  // the rest goes in front of it when its reader left room for that (no new
  // megabytes touched); otherwise the pieces are copied once.
  std::string head = "{\"exit_code\":";
  // A run without an exit code is reported as null, so it cannot be mistaken for exit code 0.
  head += run->exit_code ? std::to_string(*run->exit_code) : std::string("null");
  head += ",\"stderr\":";
  const std::string_view stdout_key = ",\"stdout\":";
  const std::string_view timed_out = run->timed_out ? ",\"timed_out\":true" : ",\"timed_out\":false";
  // One flag covers both streams, and this piece also closes the object, so it has to be appended
  // last.
  const std::string_view truncated =
      run->out.truncated || run->err.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  const std::string& err = run->err.json;
  std::string& stdout_json = run->out.json;
  // With exit code 0, empty standard error ("" as JSON, 2 bytes) and standard output "ok" (4 bytes
  // with its quotes), front is 24 + 2 + 10 = 36 and total is 36 + 4 + 18 + 19 = 77.
  const std::size_t front = head.size() + err.size() + stdout_key.size();
  const std::size_t total = front + stdout_json.size() + timed_out.size() + truncated.size();
  std::string out;
  // The capacity has to cover the tail as well as the front, or the appends at the end could
  // reallocate and copy the output after all.
  if (stdout_json.capacity() >= total) {
    out = std::move(stdout_json);
    // Opens a gap of front bytes before the output text. The three pieces copied in below add up
    // to exactly front, so they overwrite every placeholder zero; a piece added to one place must
    // be added to the other.
    out.insert(0, front, '\0');
    char* at = out.data();
    for (std::string_view piece : {std::string_view(head), std::string_view(err), stdout_key}) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
  } else {
    // Reserving total up front keeps this path to a single allocation, including the two appends
    // after the branch.
    out.reserve(total);
    out += head;
    out += err;
    out += stdout_key;
    out += stdout_json;
  }
  out += timed_out;
  out += truncated;
  return out;
}

}  // namespace viduvurar::agent
