// The four tool and resource methods as the dispatcher calls them:
// "tools/list", "tools/call", "resources/templates/list", "resources/read".
// Each gives the method's result (the object placed under "result" before
// the result metadata), or one of three failures:
//   CallerFault          answered -32602 with the message
//   InternalToolFailure  "vudirozoz-adi: internal tool failure: <message>"
//                        on standard error, answered -32603 "internal server error"
//   Response             a finished error response, sent as it is (a
//                        failed resource read, already mapped)
//
// The server's own methods (server_tool_methods) serve the memory tools and
// the atom resource; until those are built into this server every one of the
// four answers the internal failure "unsupported: <method>".
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mcp/protocol/json_rpc.hpp"
#include "mcp/tool/tool.hpp"

namespace viduvurar::mcp {

struct MethodFailure {
  enum class Kind : std::uint8_t { CallerFault, InternalToolFailure, Response };
  Kind kind;
  std::string message;  // CallerFault, InternalToolFailure
  JsonValue response;   // Response

  static MethodFailure caller_fault(std::string message) { return {Kind::CallerFault, std::move(message), {}}; }
  static MethodFailure internal(std::string message) { return {Kind::InternalToolFailure, std::move(message), {}}; }
  static MethodFailure answer(JsonValue response) { return {Kind::Response, {}, std::move(response)}; }
};

using MethodResult = Result<JsonValue, MethodFailure>;

class ToolMethods {
 public:
  virtual ~ToolMethods() = default;
  // {"tools":[...]}.
  virtual MethodResult tools_list(const ToolContext& context) = 0;
  // The tool-call result object; `message` is the whole request.
  virtual MethodResult tools_call(const ToolContext& context, const JsonValue& message) = 0;
  // {"resourceTemplates":[...]}.
  virtual MethodResult resource_templates_list(const ToolContext& context) = 0;
  // {"contents":[...]}; `id` and `modern` address a failure's answer.
  virtual MethodResult resources_read(const ToolContext& context, std::string_view uri, const JsonValue& id,
                                      bool modern) = 0;
};

// The server's methods: process-wide, built on first use, never changed.
ToolMethods& server_tool_methods();

}  // namespace viduvurar::mcp
