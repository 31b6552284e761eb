// The argument accessors every built-in tool reads its arguments through, so
// that every tool reports the same words for the same kind of bad argument.
//
// Each takes the arguments value, the member name and the calling tool's
// name, looks the member up by exact name (an arguments value that is not an
// object has no members) and returns the value or ToolError::BadArguments for
// that tool:
//
//   accessor           absent            present
//   tool_arg_str       "missing string '{}'"   a string: its text; else that error
//   tool_arg_u64_or    the default       decimal digits only, fitting u64; else "'{}' must be an integer"
//   tool_arg_str_list  empty             an array of strings; else "'{}' must be an array of strings"
//   tool_arg_bool      false             a boolean; else "'{}' must be a boolean"
//   tool_arg_f32       none              a number whose text reads as a finite double, then
//                                        rounded to float (possibly infinite); else "'{}' must be a number"
//   tool_arg_i64       none              "-"? digits fitting i64; else "'{}' must be an integer"
//
// JSON null is present: an optional member sent as null is an error. Numbers
// are judged by their decimal text, so 1e3 and 7.0 are not integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"
#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

Result<std::string_view, ToolError> tool_arg_str(const sql::JsonValue& args, std::string_view member,
                                                 std::string_view tool);
Result<std::uint64_t, ToolError> tool_arg_u64_or(const sql::JsonValue& args, std::string_view member,
                                                 std::string_view tool, std::uint64_t fallback);
Result<std::vector<std::string>, ToolError> tool_arg_str_list(const sql::JsonValue& args,
                                                              std::string_view member, std::string_view tool);
Result<bool, ToolError> tool_arg_bool(const sql::JsonValue& args, std::string_view member,
                                      std::string_view tool);
Result<std::optional<float>, ToolError> tool_arg_f32(const sql::JsonValue& args, std::string_view member,
                                                     std::string_view tool);
Result<std::optional<std::int64_t>, ToolError> tool_arg_i64(const sql::JsonValue& args,
                                                            std::string_view member, std::string_view tool);

// The member when `args` is an object holding it.
const sql::JsonValue* tool_arg(const sql::JsonValue& args, std::string_view member);

}  // namespace viduvurar::agent
