// Protocol versions, the server's identity, the legacy "initialize" exchange
// and the metadata added to the results of modern requests.
//
// Versions (all ten characters):
//   "2026-07-28"  modern: no handshake, every request carries its protocol
//                 metadata in params._meta; the only version accepted there
//   "2025-11-25"  legacy: answered to every "initialize" except one asking
//                 for exactly "2025-06-18" (unknown versions are not refused;
//                 the client reads the answer and decides)
//   "2025-06-18"  legacy
//
// Initialize result, written:
//   {"capabilities":{"resources":{},"tools":{}},"protocolVersion":"<v>",
//    "serverInfo":{"name":"rorezov-ava","version":"2.7.0"}}
//
// Result metadata of a modern request: "resultType" "complete", "_meta" with
// "io.modelcontextprotocol/serverInfo", and the cache hints of the method at
// the top level ("ttlMs" 3600000 / "cacheScope" "public" for the lists and
// "server/discover", 0 / "private" for "resources/read", none otherwise).
// Legacy results are left unchanged.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <string_view>

#include "mcp/protocol/json_rpc.hpp"

namespace viduvurar::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kDefaultLegacyProtocolVersion = "2025-11-25";
inline constexpr std::string_view kOlderLegacyProtocolVersion = "2025-06-18";
// Published by "server/discover", in this order.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {
    kModernProtocolVersion, kDefaultLegacyProtocolVersion, kOlderLegacyProtocolVersion};

inline constexpr std::string_view kServerName = "rorezov-ava";
// The package version, the same text as the module's __version__.
extern const std::string_view kServerVersion;

// The version answered to a legacy "initialize" asking for `requested`.
std::string_view negotiate_protocol_version(std::string_view requested);

// {"resources":{},"tools":{}}: no sub-capabilities.
JsonValue server_capabilities();
// {"name":"rorezov-ava","version":"2.7.0"}.
JsonValue server_info();
JsonValue initialize_result(std::string_view version);

// Adds the result metadata of `method` when `modern`; `result` is an object
// (anything else is a broken invariant).
void add_result_metadata(JsonValue& result, std::string_view method, bool modern);

}  // namespace viduvurar::mcp
