// JSON-RPC 2.0 messages of the MCP server: request identities, the outgoing
// envelope with its error object, the codes the server sends, and the
// framing that keeps every response on one line of at most the frame limit.
//
// Wire form, compact, objects written with their members in ascending byte
// order of the names (the JsonValue model keeps them so):
//
//   success  {"id":<id>,"jsonrpc":"2.0","result":<value>}
//   failure  {"error":{"code":<integer>[,"data":<value>],"message":"<text>"},"id":<id>,"jsonrpc":"2.0"}
//
// <id> is the request's "id" value exactly as it was read (numbers keep their
// decimal text), or null. Exactly one of "result" and "error" is present.
//
// Request identity: a kind (string or number) and a canonical text. Strings
// are their own text; integers that fit i64 or u64 keep the text as read;
// other finite integral numbers up to 2^53 - 1 in magnitude become a plain
// integer ("0" for zero), so 1, 1.0 and 1e0 are one id and the string "1"
// another. Fractions, huge numbers, booleans, null, arrays and objects are
// not ids.
//
// Framing: a response that does not fit the limit F is replaced by -32603
// "response exceeds stdio frame limit" with its id and the data
// {"hint":"narrow the query or lower its limit","maxFrameBytes":F}; failing
// that, the same without data and with id null; failing that, the fixed
// 98-byte line kFrameFallback (members deliberately in this order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/document.hpp"

namespace viduvurar::mcp {

using sql::JsonValue;

// Every code the server sends.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr std::int64_t kResourceNotFound = -32002;
inline constexpr std::int64_t kRateLimited = -31999;
inline constexpr std::int64_t kServerBusy = -31998;

inline constexpr std::string_view kFrameFallback =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response exceeds stdio frame limit"}})";

struct RequestId {
  enum class Kind : std::uint8_t { String, Number };

  Kind kind = Kind::String;
  std::string text;

  // The id a JSON value names, or none when it is not a valid id.
  static std::optional<RequestId> from_value(const JsonValue& value);

  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// {"error":{"code":code,"data":data,"message":message},"id":id,"jsonrpc":"2.0"};
// "data" only when given.
JsonValue error_response(JsonValue id, std::int64_t code, std::string_view message,
                         std::optional<JsonValue> data = std::nullopt);
// {"id":id,"jsonrpc":"2.0","result":result}.
JsonValue success_response(JsonValue id, JsonValue result);

// The id for an error answer about `message`: its "id" member when the
// message is an object and the member is a valid id, else null.
JsonValue extract_response_id(const JsonValue& message);

// The compact serialization, or none when it takes more than `limit` bytes.
std::optional<std::string> write_json_bounded(const JsonValue& value, std::uint64_t limit);

// The bytes of the response's line (without its newline), at most
// max(frame_limit, 98) bytes: the response itself, or its replacement.
std::string frame_response(const JsonValue& response, std::uint64_t frame_limit);
// The replacement line of a response that does not fit (its "id" kept while
// the replacement fits).
std::string frame_replacement(const JsonValue& response, std::uint64_t frame_limit);

// JSON numbers and strings for building messages.
JsonValue json_int(std::int64_t v);
JsonValue json_uint(std::uint64_t v);
inline JsonValue json_str(std::string_view s) { return JsonValue::string(std::string(s)); }

}  // namespace viduvurar::mcp
