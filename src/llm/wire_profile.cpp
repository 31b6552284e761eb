/*
 * Computes a client's identity by serialising its endpoint and its wire defaults into a byte
 * buffer and hashing each with SHA-256. Both inputs go through the same buffer, so it must be
 * cleared between the two digests.
 */
#include "llm/wire_profile.hpp"

#include <openssl/sha.h>

#include <cstdint>

#include "llm/hex.hpp"

namespace viduvurar::llm {
namespace {

// Shifting out the low byte first gives the same bytes on any host: 258 becomes 02 01 and six zero
// bytes.
void put_u64(std::string& buf, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length prefix keeps neighbours apart: "ab","c" and "a","bc" give different bytes.
void put_field(std::string& buf, std::string_view text) {
  put_u64(buf, text.size());
  buf.append(text);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return lower_hex(digest);
}

}  // namespace

WireProfile client_identity(std::string_view provider, std::string_view endpoint, const WireDefaults& defaults) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string buf;
  put_field(buf, kEndpointLabel);
  put_field(buf, endpoint);
  WireProfile p;
  p.provider = std::string(provider);
  p.endpoint_digest = sha256_hex(buf);
  buf.clear();
  put_field(buf, kWireLabel);
  put_u64(buf, defaults.size());
  for (const auto& [key, value] : defaults) {
    put_field(buf, key);
    put_field(buf, value);
  }
  p.wire_digest = sha256_hex(buf);
  return p;
}

WireProfile in_process_profile() {
  static const WireProfile profile =
      client_identity("in-process", "in-process://llm-client", {{"wire", "completion-request-v1"}});
  return profile;
}

}  // namespace viduvurar::llm
