/*
 * Checks the parts of a request that describe the client: the _meta block sent with a request, the
 * params of initialize, and a few members of calls and lists. Small predicates over possibly null
 * member pointers are combined into checks for capabilities, client info and log level, and the
 * entry points turn a failed check into a ready error response or a message. The checks keep no
 * state, and members they do not know are ignored.
 */
#include "mcp/protocol/request_meta.hpp"

#include <array>

#include "mcp/protocol/versions.hpp"

namespace viduvurar::mcp {
namespace {

using sql::JsonKind;

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";

// This and the next two tests answer false for null, so the result of find can be passed in
// directly and a missing member counts as the wrong kind.
bool is_object(const JsonValue* v) { return v && v->kind() == JsonKind::Object; }
bool meta_is_string(const JsonValue* v) { return v && v->kind() == JsonKind::String; }
bool is_array(const JsonValue* v) { return v && v->kind() == JsonKind::Array; }

// The member, or null when `parent` is null or has none.
const JsonValue* member(const JsonValue* parent, std::string_view key) {
  return parent ? parent->find(key) : nullptr;
}

// Absent, or present and passing `test`.
template <class Test>
bool absent_or(const JsonValue* v, Test test) {
  // An explicit JSON null is present, not absent, so it goes to the test and fails the kind tests
  // above.
  return !v || test(v);
}

// Expects an object, which both callers establish first. An object with no members passes.
bool every_member_is_object(const JsonValue& v) {
  for (const auto& m : v.members())
    if (m.value.kind() != JsonKind::Object) return false;
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// A label starts with a letter, ends with a letter or digit, and may have hyphens inside: "a-1"
// passes, "1a" and "a-" do not. The empty test must come first, since front and back need a
// character.
bool is_label(std::string_view label) {
  if (label.empty() || !is_ascii_letter(label.front()) || !is_ascii_alnum(label.back())) return false;
  for (char c : label)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// Only src is required. When sizes is given it must be an array of strings, but the strings
// themselves are not examined.
bool check_icon(const JsonValue& icon) {
  if (icon.kind() != JsonKind::Object) return false;
  if (!meta_is_string(icon.find("src"))) return false;
  if (!absent_or(icon.find("mimeType"), meta_is_string)) return false;
  if (!absent_or(icon.find("sizes"), [](const JsonValue* sizes) {
        if (!is_array(sizes)) return false;
        for (const auto& s : sizes->items())
          if (s.kind() != JsonKind::String) return false;
        return true;
      }))
    return false;
  return absent_or(icon.find("theme"),
                   [](const JsonValue* t) { return meta_is_string(t) && (t->text() == "light" || t->text() == "dark"); });
}

RequestMetaOutcome failed(const JsonValue& id, std::int64_t code, std::string_view message,
                          std::optional<JsonValue> data = std::nullopt) {
  return {RequestMetaOutcome::Kind::Failed, error_response(id, code, message, std::move(data))};
}

}  // namespace

// Accepts a dotted prefix of labels, one slash and a suffix. For "a.b/c-d" the slash is at 3, the
// suffix "c-d" passes, and the loop takes label "a" up to the dot at 1, then "b" from 2, finds no
// further dot and returns true. Unlike a label, the suffix may start with a digit.
bool is_extension_identifier(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view prefix = name.substr(0, slash);
  const std::string_view suffix = name.substr(slash + 1);
  if (suffix.empty() || !is_ascii_alnum(suffix.front()) || !is_ascii_alnum(suffix.back())) return false;
  for (char c : suffix)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;  // a further '/' fails here
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = prefix.find('.', at);
    // Empty labels fail here, so "a..b/c" and "a./b" are refused. After a trailing dot, at equals
    // the prefix length, which substr still accepts and answers with an empty view.
    if (!is_label(prefix.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)))
      return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// Every capability is optional, so {} passes, but one that is given must be an object.
bool check_client_capabilities(const JsonValue& caps) {
  if (caps.kind() != JsonKind::Object) return false;
  if (!absent_or(caps.find("roots"), is_object)) return false;
  if (!absent_or(caps.find("sampling"), [](const JsonValue* s) {
        return is_object(s) && absent_or(s->find("context"), is_object) && absent_or(s->find("tools"), is_object);
      }))
    return false;
  if (!absent_or(caps.find("elicitation"), [](const JsonValue* e) {
        return is_object(e) && absent_or(e->find("form"), is_object) && absent_or(e->find("url"), is_object);
      }))
    return false;
  // The names under experimental are free; those under extensions must also be extension
  // identifiers.
  if (!absent_or(caps.find("experimental"), [](const JsonValue* x) { return is_object(x) && every_member_is_object(*x); }))
    return false;
  return absent_or(caps.find("extensions"), [](const JsonValue* x) {
    if (!is_object(x) || !every_member_is_object(*x)) return false;
    for (const auto& m : x->members())
      if (!is_extension_identifier(m.key)) return false;
    return true;
  });
}

bool check_client_info(const JsonValue& info) {
  if (info.kind() != JsonKind::Object) return false;
  if (!meta_is_string(info.find("name")) || !meta_is_string(info.find("version"))) return false;
  for (std::string_view key : {"title", "description", "websiteUrl"})
    if (!absent_or(info.find(key), meta_is_string)) return false;
  return absent_or(info.find("icons"), [](const JsonValue* icons) {
    if (!is_array(icons)) return false;
    for (const auto& icon : icons->items())
      if (!check_icon(icon)) return false;
    return true;
  });
}

// The comparison is exact, so "Warning" is refused.
bool is_valid_log_level(const JsonValue& level) {
  static constexpr std::array<std::string_view, 8> kLevels = {"debug", "info",     "notice", "warning",
                                                              "error", "critical", "alert",  "emergency"};
  if (level.kind() != JsonKind::String) return false;
  for (std::string_view l : kLevels)
    if (level.text() == l) return true;
  return false;
}

// Tests only that one of the three keys exists, not that its value is valid. A protocol version of
// 5 counts here and is refused later by check_request_meta.
bool has_modern_request_meta(const JsonValue& message) {
  const JsonValue* params = message.find("params");
  if (!is_object(params)) return false;
  const JsonValue* meta = params->find("_meta");
  if (!is_object(meta)) return false;
  return meta->find(kProtocolVersionKey) || meta->find(kClientInfoKey) || meta->find(kClientCapabilitiesKey);
}

// Ends in one of three ways: a default outcome when the request carries none of the modern keys,
// Failed with a complete error response, or Modern when every check passes. The first failing
// check decides the error.
RequestMetaOutcome check_request_meta(const JsonValue& message, std::string_view method, const JsonValue& id) {
  static constexpr std::string_view kMetaNotObject = "request params._meta must be an object";
  const JsonValue* params = message.find("params");
  // Params of another kind are treated like missing ones, so the member lookup below gives null
  // instead of searching a non-object.
  if (!is_object(params)) params = nullptr;
  const JsonValue* meta = member(params, "_meta");
  if (meta && !is_object(meta)) return failed(id, kInvalidParams, kMetaNotObject);
  // server/discover must carry _meta, while other methods may go without it or without the three
  // keys. Past this block meta is never null, which the lookups below rely on.
  if (method != "server/discover") {
    if (!meta || !(meta->find(kProtocolVersionKey) || meta->find(kClientInfoKey) || meta->find(kClientCapabilitiesKey)))
      return {};
  } else if (!meta) {
    return failed(id, kInvalidParams, kMetaNotObject);
  }

  const JsonValue* version = meta->find(kProtocolVersionKey);
  // Sending any one of the three keys commits the request to the full set of checks: client info
  // alone fails here for lack of a version.
  if (!meta_is_string(version)) return failed(id, kInvalidParams, "request metadata requires a protocol version");
  // The error data names both the requested and the supported version, so the client can see what
  // to send instead.
  if (version->text() != kModernProtocolVersion) {
    JsonValue supported = JsonValue::array();
    supported.push(json_str(kModernProtocolVersion));
    JsonValue data = JsonValue::object();
    data.members().push_back({"requested", *version});
    data.members().push_back({"supported", std::move(supported)});
    return failed(id, kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data));
  }
  const JsonValue* caps = meta->find(kClientCapabilitiesKey);
  // Unlike client info, capabilities are mandatory; a client with none sends {}.
  if (!is_object(caps)) return failed(id, kInvalidParams, "request metadata requires client capabilities");
  if (!check_client_capabilities(*caps))
    return failed(id, kInvalidParams, "request metadata contains malformed client capabilities");
  if (const JsonValue* info = meta->find(kClientInfoKey); info && !check_client_info(*info))
    return failed(id, kInvalidParams, "client info requires string name and version fields");
  if (const JsonValue* token = meta->find("progressToken");
      token && token->kind() != JsonKind::String && token->kind() != JsonKind::Number)
    return failed(id, kInvalidParams, "request metadata contains an invalid progress token");
  if (const JsonValue* level = meta->find(kLogLevelKey); level && !is_valid_log_level(*level))
    return failed(id, kInvalidParams, "request metadata contains an invalid log level");
  return {RequestMetaOutcome::Kind::Modern, JsonValue::null()};
}

// On success gives a view of the version text, not a copy, so message must outlive the result. The
// version is not compared with a supported one here.
Result<std::string_view, std::string_view> check_initialize_params(const JsonValue& message) {
  const JsonValue* params = message.find("params");
  if (!is_object(params)) return Err{std::string_view("initialize params must be an object")};
  const JsonValue* version = params->find("protocolVersion");
  if (!meta_is_string(version)) return Err{std::string_view("initialize requires a protocol version")};
  if (!is_object(params->find("capabilities"))) return Err{std::string_view("initialize requires client capabilities")};
  const JsonValue* info = params->find("clientInfo");
  if (!info || !check_client_info(*info))
    return Err{std::string_view("initialize requires client info with string name and version fields")};
  return std::string_view(version->text());
}

// An empty view means no objection. Params that are not an object also pass, since this looks only
// at the two optional members.
std::string_view check_request_state(const JsonValue& message, std::string_view method, bool modern) {
  if (!modern || (method != "tools/call" && method != "resources/read")) return {};
  const JsonValue* params = message.find("params");
  if (!is_object(params)) return {};
  if (!absent_or(params->find("requestState"), meta_is_string)) return "requestState must be a string";
  if (!absent_or(params->find("inputResponses"), is_object)) return "inputResponses must be an object";
  return {};
}

std::string_view check_list_params(const JsonValue& message) {
  const JsonValue* params = message.find("params");
  if (!params) return {};
  if (!is_object(params)) return "list params must be an object";
  // Tests for presence alone, so even a null cursor is refused.
  if (params->find("cursor")) return "this list does not accept a cursor";
  return {};
}

}  // namespace viduvurar::mcp
