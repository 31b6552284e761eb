/*
 * Maps function names to enum values and back. The name table expands the same macro list as the
 * enum, so a name's position is its enum value. An index grouped by length limits each lookup to
 * the names as long as the one asked for.
 */
#include "sql/eval/function_names.hpp"

#include <array>
#include <cstring>

namespace viduvurar::eval {

namespace {

constexpr std::string_view kNames[] = {
#define VIDU_X(name) #name,
    VIDU_SCALAR_FUNCTIONS(VIDU_X)
#undef VIDU_X
};
constexpr std::size_t kCount = std::size(kNames);
constexpr std::size_t kMaxLength = 32;

// The function indexes grouped by name length: for each length, a range
// of `by_length` entries.
struct LengthIndex {
  std::array<std::uint8_t, kCount> by_length{};
  std::array<std::uint16_t, kMaxLength + 2> start{};
};

constexpr LengthIndex build_index() {
  LengthIndex ix;
  std::array<std::uint16_t, kMaxLength + 1> counts{};
  for (std::size_t i = 0; i < kCount; ++i) ++counts[kNames[i].size()];
  ix.start[0] = 0;
  // Prefix sums: six names have length 3 and none is shorter, so start[3] is 0 and start[4] is 6.
  for (std::size_t len = 0; len <= kMaxLength; ++len) ix.start[len + 1] = ix.start[len] + counts[len];
  std::array<std::uint16_t, kMaxLength + 1> fill{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t len = kNames[i].size();
    ix.by_length[ix.start[len] + fill[len]++] = static_cast<std::uint8_t>(i);
  }
  return ix;
}

// Evaluated at compile time, so a name over kMaxLength stops the build instead of indexing past
// counts.
constexpr LengthIndex kIndex = build_index();

}  // namespace

std::optional<ScalarFunction> recognise_scalar_function(std::string_view name) noexcept {
  // Keeps both reads of start below in bounds.
  if (name.size() > kMaxLength) return std::nullopt;
  for (std::size_t k = kIndex.start[name.size()]; k < kIndex.start[name.size() + 1]; ++k) {
    const std::uint8_t i = kIndex.by_length[k];
    if (std::memcmp(kNames[i].data(), name.data(), name.size()) == 0) return static_cast<ScalarFunction>(i);
  }
  return std::nullopt;
}

std::string_view scalar_function_name(ScalarFunction f) noexcept {
  return kNames[static_cast<std::size_t>(f)];
}

}  // namespace viduvurar::eval
