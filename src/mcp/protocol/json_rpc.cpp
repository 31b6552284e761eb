/*
 * Turns JSON ids into comparable identities, builds response envelopes and serializes them within
 * a byte limit. Envelopes are assembled by appending straight to the member list, so each builder
 * must push names in ascending order itself. Output goes through frame_response, which tries the
 * response as it is and otherwise hands over to ever smaller replacements, ending in a fixed line.
 */
#include "mcp/protocol/json_rpc.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "common/panic.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::mcp {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// True when T can hold the number and the number takes up all of the text. As an integer "12.0"
// fails, because parsing stops at the point.
template <class T>
bool parses_whole(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

// The canonical text of a number id, or none.
std::optional<std::string> number_id_text(const std::string& text) {
  // Must come before the double path, which cannot hold every 64-bit integer: 9007199254740993
  // keeps its digits here but would be refused below.
  if (parses_whole<std::int64_t>(text) || parses_whole<std::uint64_t>(text)) return text;
  double v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  // 1e3 passes and becomes "1000"; 1.5 and 1e16 are refused. The magnitude bound also keeps the
  // cast below within the range of int64.
  if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) > kMaxSafeInteger) return std::nullopt;
  const auto n = static_cast<std::int64_t>(v);  // -0.0 becomes 0
  return std::to_string(n);
}

}  // namespace

std::optional<RequestId> RequestId::from_value(const JsonValue& value) {
  switch (value.kind()) {
    case sql::JsonKind::String: return RequestId{Kind::String, value.text()};
    case sql::JsonKind::Number: {
      auto text = number_id_text(value.text());
      if (!text) return std::nullopt;
      return RequestId{Kind::Number, std::move(*text)};
    }
    default: return std::nullopt;
  }
}

JsonValue json_int(std::int64_t v) { return JsonValue::number(std::to_string(v)); }
JsonValue json_uint(std::uint64_t v) { return JsonValue::number(std::to_string(v)); }

JsonValue error_response(JsonValue id, std::int64_t code, std::string_view message, std::optional<JsonValue> data) {
  // Members appended in their sorted order.
  JsonValue error = JsonValue::object();
  error.members().push_back({"code", json_int(code)});
  // "data" sorts between "code" and "message", so the optional push has to stay between the other
  // two.
  if (data) error.members().push_back({"data", std::move(*data)});
  error.members().push_back({"message", json_str(message)});
  JsonValue response = JsonValue::object();
  response.members().push_back({"error", std::move(error)});
  response.members().push_back({"id", std::move(id)});
  response.members().push_back({"jsonrpc", json_str("2.0")});
  return response;
}

JsonValue success_response(JsonValue id, JsonValue result) {
  JsonValue response = JsonValue::object();
  response.members().push_back({"id", std::move(id)});
  response.members().push_back({"jsonrpc", json_str("2.0")});
  response.members().push_back({"result", std::move(result)});
  return response;
}

// Returns the id as it was sent, not its canonical text: 1.0 is answered with 1.0, though it
// identifies the same request as 1.
JsonValue extract_response_id(const JsonValue& message) {
  if (message.kind() == sql::JsonKind::Object) {
    const JsonValue* id = message.find("id");
    if (id && RequestId::from_value(*id)) return *id;
  }
  return JsonValue::null();
}

std::optional<std::string> write_json_bounded(const JsonValue& value, std::uint64_t limit) {
  // Clamping first keeps the cast from wrapping where size_t has 32 bits; there a limit of 2^32 +
  // 10 would otherwise become 10.
  const std::uint64_t cap = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max());
  return sql::write_json_value_bounded(value, static_cast<std::size_t>(cap));
}

std::string frame_response(const JsonValue& response, std::uint64_t frame_limit) {
  if (auto bytes = write_json_bounded(response, frame_limit)) return std::move(*bytes);
  return frame_replacement(response, frame_limit);
}

std::string frame_replacement(const JsonValue& response, std::uint64_t frame_limit) {
  static constexpr std::string_view kMessage = "response exceeds stdio frame limit";
  JsonValue id = JsonValue::null();
  if (const JsonValue* found = response.find("id")) id = *found;
  JsonValue data = JsonValue::object();
  data.members().push_back({"hint", json_str("narrow the query or lower its limit")});
  data.members().push_back({"maxFrameBytes", json_uint(frame_limit)});
  if (auto bytes = write_json_bounded(error_response(std::move(id), kInternalError, kMessage, std::move(data)),
                                      frame_limit))
    return std::move(*bytes);
  // The id is dropped along with the data because a long string id can itself be what overflows
  // the frame.
  if (auto bytes = write_json_bounded(error_response(JsonValue::null(), kInternalError, kMessage), frame_limit))
    return std::move(*bytes);
  // Returned without measuring, so a limit below its length is exceeded.
  return std::string(kFrameFallback);
}

}  // namespace viduvurar::mcp
