// The unsigned decimal texts of this layer's settings and headers: an
// optional "+" then ASCII digits only, at most 18446744073709551615.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace viduvurar::llm {

inline std::optional<std::uint64_t> parse_plus_u64(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace viduvurar::llm
