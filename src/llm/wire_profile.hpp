// WireProfile: which service a language-model client talks to and which wire
// conventions it speaks, without its credentials. Two clients with the same
// provider, endpoint and wire defaults have equal profiles; a different
// endpoint, protocol label or setting changes a digest. Keys never enter a
// profile, so profiles can be recorded and shown.
//
// Digest inputs (SHA-256; "field" = u64 little-endian byte length, then the
// bytes):
//
//   endpoint_digest = SHA-256( field(kEndpointLabel) field(endpoint without trailing "/"s) )
//   wire_digest     = SHA-256( field(kWireLabel) u64le(pair count)
//                              { field(key) field(value) } per pair, in list order )
//
// The two labels (29 and 34 ASCII bytes) are fixed for good: changing one
// changes every recorded profile. Only trailing "/" characters of the
// endpoint are trimmed; nothing else is normalised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viduvurar::llm {

struct WireProfile {
  std::string provider;         // "claude", "openai", "ollama", "gemini", "in-process"
  std::string endpoint_digest;  // 64 lowercase hex digits
  std::string wire_digest;      // 64 lowercase hex digits
  bool operator==(const WireProfile&) const = default;
};

using WireDefaults = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kEndpointLabel = "viduvurar llm endpoint digest";
inline constexpr std::string_view kWireLabel = "viduvurar llm wire defaults digest";
static_assert(kEndpointLabel.size() == 29);
static_assert(kWireLabel.size() == 34);

WireProfile client_identity(std::string_view provider, std::string_view endpoint, const WireDefaults& defaults);

// The identity of every in-process client (mock, replay, host-language
// adapter): provider "in-process", endpoint "in-process://llm-client", one
// wire default ("wire", "completion-request-v1").
WireProfile in_process_profile();

}  // namespace viduvurar::llm
