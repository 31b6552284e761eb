// Per-request protocol metadata of modern MCP requests, and the parameter
// checks of "initialize", of the list methods and of a modern request's
// state members. Every failure here is answered -32602 with its message and
// no data, except an unsupported protocol version in the metadata (-32022,
// data {"requested":<version>,"supported":["2026-07-28"]}).
//
// params._meta of a modern request:
//   "io.modelcontextprotocol/protocolVersion"     required, exactly "2026-07-28"
//   "io.modelcontextprotocol/clientCapabilities"  required, an object passing
//                                                 check_client_capabilities
//   "io.modelcontextprotocol/clientInfo"          optional, passes check_client_info
//   "progressToken"                               optional, a string or a number
//   "io.modelcontextprotocol/logLevel"            optional, one of the eight levels
// The first three identify a request that claims to be modern; other members
// are ignored. Values are only checked, never kept.
//
// Pure functions: the reader's gate and the dispatcher both run
// check_request_meta on the same message and reach the same outcome.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "mcp/protocol/json_rpc.hpp"

namespace viduvurar::mcp {

struct RequestMetaOutcome {
  enum class Kind : std::uint8_t { NotModern, Modern, Failed };
  Kind kind = Kind::NotModern;
  // The finished error response addressed to the request's id (Failed only).
  JsonValue response;
};

// The full test of a request's metadata; `id` is the request's "id" value.
RequestMetaOutcome check_request_meta(const JsonValue& message, std::string_view method, const JsonValue& id);

// Presence only: "params" and its "_meta" are objects and "_meta" holds at
// least one of the three identifying members (whatever their values).
bool has_modern_request_meta(const JsonValue& message);

// The protocol version an "initialize" asks for, or the failure message.
Result<std::string_view, std::string_view> check_initialize_params(const JsonValue& message);

// "requestState" and "inputResponses" of modern "tools/call" and
// "resources/read": none, or the failure message.
std::string_view check_request_state(const JsonValue& message, std::string_view method, bool modern);

// The parameters of a list method: none, or the failure message (lists take
// no cursor: every list is answered whole).
std::string_view check_list_params(const JsonValue& message);

bool check_client_capabilities(const JsonValue& capabilities);
bool check_client_info(const JsonValue& info);
bool is_valid_log_level(const JsonValue& level);
// The syntax of a member name of the "extensions" capability.
bool is_extension_identifier(std::string_view name);

}  // namespace viduvurar::mcp
