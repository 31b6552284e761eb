/*
 * Converts output modes to names and back through one array indexed by the enum's value, so the
 * array must keep the order of OutputMode.
 */
#include "cli/settings.hpp"

namespace viduvurar::cli {

namespace {
constexpr std::string_view kModeNames[] = {"box", "table", "csv", "json", "line"};
}

std::string_view output_mode_name(OutputMode mode) noexcept { return kModeNames[static_cast<int>(mode)]; }

std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept {
  for (int i = 0; i < 5; ++i) {
    if (kModeNames[i] == name) return static_cast<OutputMode>(i);
  }
  return std::nullopt;
}

}  // namespace viduvurar::cli
