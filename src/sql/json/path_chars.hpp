// Character classes and comparison operators of SQL/JSON path text, shared
// by the general parser and its simple route (both must agree on them byte
// for byte).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "sql/json/path_tree.hpp"

namespace viduvurar::sql::path_chars {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Identifier bytes: ASCII letters, digits, '_' and every byte of a multi-byte
// UTF-8 sequence.
inline bool is_ident(char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The comparison operator at q, longest first where one is a prefix of
// another.
inline bool compare_op_at(std::string_view t, std::size_t q, CompareOp& op, std::size_t& end) {
  static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
      {"==", CompareOp::Eq}, {"!=", CompareOp::Ne}, {"<>", CompareOp::Ne}, {"<=", CompareOp::Le},
      {"<", CompareOp::Lt},  {">=", CompareOp::Ge}, {">", CompareOp::Gt}};
  for (const auto& [s, o] : kOps) {
    if (t.substr(q, s.size()) == s) {
      op = o;
      end = q + s.size();
      return true;
    }
  }
  return false;
}

}  // namespace viduvurar::sql::path_chars
