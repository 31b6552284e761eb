/*
 * Reads typed values out of a tool's JSON arguments. The accessors share no state and follow one
 * path: tool_arg finds the member or gives null, absence is settled first, then the kind is
 * checked and the value converted. Failures are built by the small helpers at the top, which keeps
 * the wording alike across tools.
 */
#include "agent/tools/args.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent/graph/payload_read.hpp"

namespace viduvurar::agent {
namespace {

using sql::JsonKind;
using sql::JsonValue;

ToolError bad(std::string_view tool, std::string message) {
  return ToolError::bad_arguments(std::string(tool), std::move(message));
}

ToolError must_be_integer(std::string_view tool, std::string_view member) {
  return bad(tool, fmt::format("'{}' must be an integer", member));
}

}  // namespace

// Null covers both a missing member and arguments that are not an object. A found member is still
// owned by args.
const JsonValue* tool_arg(const JsonValue& args, std::string_view member) {
  return args.kind() == JsonKind::Object ? args.find(member) : nullptr;
}

Result<std::string_view, ToolError> tool_arg_str(const JsonValue& args, std::string_view member,
                                                 std::string_view tool) {
  const JsonValue* v = tool_arg(args, member);
  if (!v || v->kind() != JsonKind::String) return Err{bad(tool, fmt::format("missing string '{}'", member))};
  // The view points into args, so the caller must keep args alive or copy the text.
  return std::string_view(v->text());
}

Result<std::uint64_t, ToolError> tool_arg_u64_or(const JsonValue& args, std::string_view member,
                                                 std::string_view tool, std::uint64_t fallback) {
  const JsonValue* v = tool_arg(args, member);
  if (!v) return fallback;
  if (v->kind() == JsonKind::Number) {
    // A number that does not parse falls through to the error; the fallback stands in only for an
    // absent member, so a mistyped value is not silently replaced.
    if (auto n = parse_unsigned_text(v->text(), false)) return *n;
  }
  return Err{must_be_integer(tool, member)};
}

Result<std::vector<std::string>, ToolError> tool_arg_str_list(const JsonValue& args, std::string_view member,
                                                              std::string_view tool) {
  const JsonValue* v = tool_arg(args, member);
  std::vector<std::string> out;
  if (!v) return out;
  const auto refuse = [&] { return bad(tool, fmt::format("'{}' must be an array of strings", member)); };
  if (v->kind() != JsonKind::Array) return Err{refuse()};
  out.reserve(v->items().size());
  for (const JsonValue& item : v->items()) {
    // One wrong item refuses the whole list: ["a",1] is an error, not a list holding "a".
    if (item.kind() != JsonKind::String) return Err{refuse()};
    out.push_back(item.text());
  }
  return out;
}

Result<bool, ToolError> tool_arg_bool(const JsonValue& args, std::string_view member, std::string_view tool) {
  const JsonValue* v = tool_arg(args, member);
  if (!v) return false;
  // There is no coercion, so 1 and "true" are refused.
  if (v->kind() != JsonKind::Boolean) return Err{bad(tool, fmt::format("'{}' must be a boolean", member))};
  return v->as_bool();
}

Result<std::optional<float>, ToolError> tool_arg_f32(const JsonValue& args, std::string_view member,
                                                     std::string_view tool) {
  const JsonValue* v = tool_arg(args, member);
  if (!v) return std::optional<float>();
  if (v->kind() == JsonKind::Number) {
    const double d = number_text_value(v->text());
    // Finiteness is tested on the double, before rounding. 1e39 passes and then exceeds the float
    // range, giving infinity, while 1e400 is already infinite as a double and is refused.
    if (std::isfinite(d)) return std::optional<float>(round_to_float(d));
  }
  return Err{bad(tool, fmt::format("'{}' must be a number", member))};
}

Result<std::optional<std::int64_t>, ToolError> tool_arg_i64(const JsonValue& args, std::string_view member,
                                                            std::string_view tool) {
  const JsonValue* v = tool_arg(args, member);
  if (!v) return std::optional<std::int64_t>();
  if (v->kind() == JsonKind::Number) {
    // 9223372036854775807 is the largest value accepted; one more does not fit and ends in the
    // integer error. The optional returned lets callers tell an absent member from 0.
    if (auto n = parse_signed_text(v->text())) return std::optional<std::int64_t>(*n);
  }
  return Err{must_be_integer(tool, member)};
}

}  // namespace viduvurar::agent
