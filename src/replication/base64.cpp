/*
 * Converts between bytes and base64 text by moving 6-bit groups through a 32-bit word. Decoding
 * first checks the whole text and only then allocates and fills the output, so its last loop needs
 * no error path.
 */
#include "replication/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace viduvurar::replication {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNoSymbol = 0xFF;

// With 256 entries, any byte of the input can be an index without a range check.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kNoSymbol;
  for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

SecretBytes base64_encode(ByteView bytes) {
  // Rounds up to whole groups of three: 32 bytes give 34 / 3 * 4 = 44 characters.
  SecretBytes out((bytes.size() + 2) / 3 * 4);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = static_cast<std::uint8_t>(kAlphabet[(w >> 18) & 63]);
    *o++ = static_cast<std::uint8_t>(kAlphabet[(w >> 12) & 63]);
    *o++ = static_cast<std::uint8_t>(kAlphabet[(w >> 6) & 63]);
    *o++ = static_cast<std::uint8_t>(kAlphabet[w & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two symbols and "==", two give three symbols and "=".
  if (rest > 0) {
    std::uint32_t w = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) w |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = static_cast<std::uint8_t>(kAlphabet[(w >> 18) & 63]);
    *o++ = static_cast<std::uint8_t>(kAlphabet[(w >> 12) & 63]);
    *o++ = rest == 2 ? static_cast<std::uint8_t>(kAlphabet[(w >> 6) & 63]) : '=';
    *o++ = '=';
  }
  return out;
}

Result<SecretBytes, std::string> base64_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The symbols end where the padding begins; nothing but padding may follow.
  std::size_t symbols = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      if (symbols == n) symbols = i;
      continue;
    }
    if (kValues[s[i]] == kNoSymbol) return Err{fmt::format("Invalid symbol {}, offset {}.", s[i], i)};
    // Blames the first padding character, not the symbol after it: "QQ=Q" reports symbol 61,
    // offset 2.
    if (symbols != n) return Err{fmt::format("Invalid symbol {}, offset {}.", s[symbols], symbols)};
  }
  const std::size_t padding = n - symbols;
  // A single symbol over carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return Err{fmt::format("Invalid input length: {}", symbols)};
  if (padding != (4 - symbols % 4) % 4) return Err{std::string("Invalid padding")};
  // The bits of the last symbol below the final byte must be zero.
  if (symbols % 4 != 0) {
    const std::uint8_t last = kValues[s[symbols - 1]];
    // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. "QR==" fails, as R is 17 and 17 & 15 is 1.
    const std::uint8_t unused = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((last & unused) != 0)
      return Err{fmt::format("Invalid last symbol {}, offset {}.", s[symbols - 1], symbols - 1)};
  }
  // For 43 symbols this is 10 * 3 + 2 = 32 bytes.
  SecretBytes out(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits may stay above the current ones, since the cast to a byte below drops them.
    acc = (acc << 6) | kValues[s[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // The accumulator still holds the last decoded bits.
  secure_zero(&acc, sizeof acc);
  return out;
}

}  // namespace viduvurar::replication
