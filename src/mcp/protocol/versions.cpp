/*
 * Builds the JSON objects by which the server identifies itself, picks the version for a legacy
 * handshake and stamps modern results. The capabilities and identity objects each have one
 * builder, used by the initialize result as well as by the modern answers, so a change to either
 * shows in both protocol generations.
 */
#include "mcp/protocol/versions.hpp"

#include "common/panic.hpp"

namespace viduvurar::mcp {

// VIDUVURAR_VERSION is given to this file alone by the build (the project's version).
const std::string_view kServerVersion = VIDUVURAR_VERSION;

// Only an exact match is echoed: "2025-06-18" returns itself, while an empty string, an unknown
// date and even "2026-07-28" all get "2025-11-25".
std::string_view negotiate_protocol_version(std::string_view requested) {
  return requested == kOlderLegacyProtocolVersion ? kOlderLegacyProtocolVersion : kDefaultLegacyProtocolVersion;
}

JsonValue server_capabilities() {
  JsonValue caps = JsonValue::object();
  caps.members().push_back({"resources", JsonValue::object()});
  caps.members().push_back({"tools", JsonValue::object()});
  return caps;
}

JsonValue server_info() {
  JsonValue info = JsonValue::object();
  info.members().push_back({"name", json_str(kServerName)});
  info.members().push_back({"version", json_str(kServerVersion)});
  return info;
}

JsonValue initialize_result(std::string_view version) {
  JsonValue result = JsonValue::object();
  result.members().push_back({"capabilities", server_capabilities()});
  result.members().push_back({"protocolVersion", json_str(version)});
  result.members().push_back({"serverInfo", server_info()});
  return result;
}

void add_result_metadata(JsonValue& result, std::string_view method, bool modern) {
  if (!modern) return;
  VIDU_ASSERT(result.kind() == sql::JsonKind::Object, "MCP method results serialize as objects");
  result.set("resultType", json_str("complete"));
  // Metadata the method already placed under "_meta" is copied and extended, so its other members
  // survive. The copy is complete before the later set changes the object that `existing` points
  // into.
  const JsonValue* existing = result.find("_meta");
  JsonValue meta = existing ? *existing : JsonValue::object();
  VIDU_ASSERT(meta.kind() == sql::JsonKind::Object, "MCP result metadata serializes as an object");
  meta.set("io.modelcontextprotocol/serverInfo", server_info());
  result.set("_meta", std::move(meta));
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "server/discover") {
    result.set("ttlMs", json_uint(3600000));
    result.set("cacheScope", json_str("public"));
  } else if (method == "resources/read") {
    result.set("ttlMs", json_uint(0));
    result.set("cacheScope", json_str("private"));
  }
}

}  // namespace viduvurar::mcp
