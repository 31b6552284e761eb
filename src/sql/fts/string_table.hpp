// Interned byte strings: distinct strings numbered 0, 1, ... in the order
// they were added, their bytes in one arena, found by open addressing over a
// 64-bit hash (`hash_word`). Numbers are stable until `clear`; a view from
// `at` is valid until the next `intern` or `clear`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viduvurar::sql {

class StringTable {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The number of `s`, added when new (`added` tells which).
  std::uint32_t intern(std::string_view s, std::uint64_t hash, bool& added);
  std::string_view at(std::uint32_t i) const noexcept {
    const auto [off, len] = spans_[i];
    return std::string_view(arena_.data() + off, len);
  }
  std::size_t size() const noexcept { return spans_.size(); }
  std::size_t bytes() const noexcept { return arena_.size(); }
  void clear();

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kNone;
  };
  void grow();
  bool at_equals(std::uint32_t i, std::string_view s) const noexcept;
  std::vector<Slot> slots_;
  std::string arena_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
};

std::uint64_t hash_word(std::string_view s) noexcept;

}  // namespace viduvurar::sql
