// The shell's settings record, shared by the start-up, the reading loops,
// the dot-commands and the result formatter, and the output mode.
//
// `output`, when open, is the file that results go to (`.output FILE`);
// `output_name` is its name as typed. `read_stack` holds the canonical paths
// of the files `.read` is running, outermost first (at most 32).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/io/unique_fd.hpp"

namespace viduvurar::cli {

enum class OutputMode : std::uint8_t { Box = 0, Table = 1, Csv = 2, Json = 3, Line = 4 };

// "box", "table", "csv", "json", "line".
std::string_view output_mode_name(OutputMode mode) noexcept;
// The mode of an exact (case-sensitive) name.
std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept;

inline constexpr std::size_t kMaxReadNesting = 32;

struct ShellSettings {
  std::string null_value = "NULL";
  std::vector<std::uint64_t> widths;
  std::vector<std::filesystem::path> read_stack;
  storage::UniqueFd output;
  std::string output_name;
  bool headers = true;
  bool timer = false;
  bool changes = false;
  bool color = false;
  OutputMode mode = OutputMode::Box;
};

}  // namespace viduvurar::cli
