// Reads one request per line from standard input and prints the BLAKE3
// output for it in hex, so that a test can compare this implementation with
// an independent one over many inputs:
//
//   hash   -        <input hex> <output length>
//   keyed  <key hex> <input hex> <output length>
//   derive <context hex> <input hex> <output length>
//
// An empty input is written as "-". Exits with 2 on a malformed line.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/crypto/blake3.hpp"

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits in pairs, in one pass over the text.
bool unhex(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

int main() {
  using viduvurar::storage::Blake3;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string mode, param, input_hex;
    std::size_t out_len = 0;
    std::vector<std::uint8_t> p, input;
    if (!(in >> mode >> param >> input_hex >> out_len) || !unhex(param, p) || !unhex(input_hex, input))
      return 2;
    Blake3 h;
    if (mode == "keyed" && p.size() == Blake3::kKeyLen) {
      h = Blake3::keyed(std::span<const std::uint8_t, Blake3::kKeyLen>(p.data(), Blake3::kKeyLen));
    } else if (mode == "derive") {
      h = Blake3::derive_key(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    } else if (mode != "hash") {
      return 2;
    }
    h.update(input);
    std::vector<std::uint8_t> out(out_len);
    h.finalize(out);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : out) {
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    std::cout << text << '\n';
  }
  return 0;
}
