// The records of the crash suite, shared by the child that writes them and
// the parent that checks them after each kill. Transaction n writes, in one
// commit: records/r:n (long enough for an overflow chain every ninth time),
// its twin twins/c:n (a digest of the record), scratch/s:n while deleting
// scratch/s:(n-20), and meta/last = n. A reopened database with last = L
// must hold exactly records and twins 1..L and scratch max(1, L-19)..L.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "durability/text.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::durability {

inline constexpr std::uint64_t kScratchWindow = 20;
inline constexpr std::string_view kPassphrase = "crash test";

inline std::string crash_key(char kind, std::uint64_t n) { return fmt::format("{}:{:010}", kind, n); }

inline std::string crash_value(std::uint64_t n) {
  return pseudo_text(n % 9 == 0 ? 6000 : 40 + n % 50, n * 0x9E3779B97F4A7C15ull + 1, 'A');
}

// FNV-1a of the record, in hex.
inline std::string crash_twin(std::string_view value) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : value) h = (h ^ c) * 0x100000001B3ull;
  return fmt::format("{:016x}", h);
}

inline storage::DatabaseBuilder crash_builder(const std::filesystem::path& path) {
  storage::DatabaseBuilder b(path);
  b.passphrase(kPassphrase);
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  b.sync_mode(storage::SyncMode::Full);
  return b;
}

inline std::optional<std::uint64_t> parse_number(const std::vector<std::uint8_t>& text) {
  std::uint64_t n = 0;
  const char* first = reinterpret_cast<const char*>(text.data());
  if (std::from_chars(first, first + text.size(), n).ec != std::errc{}) return std::nullopt;
  return n;
}

}  // namespace viduvurar::durability
