/*
 * Colours the edited line and proposes completions for the word before the cursor. Both treat a
 * line that starts with "." as a dot-command and anything else as SQL, and both use the same
 * keyword list. Highlighting is one pass from left to right that copies every byte of the line and
 * only inserts escape sequences; completion walks back from the cursor to the start of the word,
 * then gathers keywords, tables and columns in that order.
 */
#include "cli/helper.hpp"

#include <unicode/uchar.h>

#include "cli/editor/text_width.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

namespace {

// Entries must be upper case, because completion compares them with the typed word converted to
// upper case. Their order is the order in which they are offered.
constexpr std::string_view kKeywords[] = {
    "SELECT", "FROM",    "WHERE",  "INSERT",   "INTO",     "VALUES",  "UPDATE",   "SET",     "DELETE", "CREATE",
    "TABLE",  "DROP",    "ALTER",  "INDEX",    "PRIMARY",  "KEY",     "NOT",      "NULL",    "INTEGER", "TEXT",
    "REAL",   "BLOB",    "BOOLEAN", "AND",     "OR",       "IN",      "EXISTS",   "BETWEEN", "LIKE",   "IS",
    "ORDER",  "BY",      "ASC",    "DESC",     "LIMIT",    "OFFSET",  "GROUP",    "HAVING",  "DISTINCT", "AS",
    "ON",     "JOIN",    "INNER",  "LEFT",     "RIGHT",    "CROSS",   "OUTER",    "BEGIN",   "COMMIT", "ROLLBACK",
    "COUNT",  "SUM",     "AVG",    "MIN",      "MAX",      "CASE",    "WHEN",     "THEN",    "ELSE",   "END",
    "COALESCE", "NULLIF", "CAST",  "EXPLAIN",  "TRUE",     "FALSE",   "IF",       "UNIQUE",
};
static_assert(std::size(kKeywords) == 68);

// Entries must be lower case, since the typed text is lowered before the comparison.
constexpr std::string_view kDotCommands[] = {
    ".help",  ".quit",   ".exit",    ".tables", ".schema", ".indexes", ".mode",   ".headers", ".nullvalue",
    ".timer", ".changes", ".stats",  ".backup", ".compact", ".verify", ".audit",  ".rekey",   ".dump",
    ".read",  ".open",   ".output",  ".width",  ".sync",   ".listen",  ".keygen", ".nodeid",
};
static_assert(std::size(kDotCommands) == 26);

constexpr std::string_view kDotLineOn = "\x1b[1m\x1b[33m";
constexpr std::string_view kDotLineOff = "\x1b[39m\x1b[0m";
constexpr std::string_view kStringOn = "\x1b[32m";
constexpr std::string_view kNumberOn = "\x1b[36m";
// Code 39 resets only the foreground colour, which is enough for strings and numbers; the styles
// that also set bold end with code 0 as well.
constexpr std::string_view kColourOff = "\x1b[39m";
constexpr std::string_view kKeywordOn = "\x1b[1m\x1b[34m";
constexpr std::string_view kKeywordOff = "\x1b[39m\x1b[0m";

bool is_keyword(std::string_view word) {
  for (std::string_view k : kKeywords) {
    if (sql::ascii_iequals(k, word)) return true;
  }
  return false;
}

// Unlike is_word_char this refuses digits, so a digit can continue a word but not begin one.
bool starts_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_lower_case(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Only the name is lowered here; the prefix must arrive in lower case.
bool ascii_lower_prefix(std::string_view name, std::string_view lower_prefix) {
  if (name.size() < lower_prefix.size()) return false;
  return sql::ascii_lower(name.substr(0, lower_prefix.size())) == lower_prefix;
}

}  // namespace

std::span<const std::string_view> sql_keywords() { return kKeywords; }
std::span<const std::string_view> dot_command_names() { return kDotCommands; }

std::string ShellHelper::highlight(std::string_view line) const {
  std::string out;
  if (!line.empty() && line.front() == '.') {
    // The two sequences add 9 bytes each, so 20 spare bytes are enough.
    out.reserve(line.size() + 20);
    out += kDotLineOn;
    out += line;
    out += kDotLineOff;
    return out;
  }
  out.reserve(line.size() * 2);
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\'') {
      // A doubled quote needs no special case: 'it''s' is coloured as two adjacent strings, which
      // look like one.
      const std::size_t close = line.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close + 1;
      out += kStringOn;
      out += line.substr(i, end - i);
      out += kColourOff;
      i = end;
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t end = i;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
      out += kNumberOn;
      out += line.substr(i, end - i);
      out += kColourOff;
      i = end;
      continue;
    }
    const sql::Utf8Char ch = sql::decode_utf8_char(line, i);
    if (ch.valid && starts_word(ch.code_point)) {
      std::size_t end = i + ch.length;
      // The whole word is read before the lookup, so "selection" is not coloured for the keyword
      // it begins with.
      while (end < line.size()) {
        const sql::Utf8Char next = sql::decode_utf8_char(line, end);
        if (!next.valid || !is_word_char(next.code_point)) break;
        end += next.length;
      }
      const std::string_view word = line.substr(i, end - i);
      if (is_keyword(word)) {
        out += kKeywordOn;
        out += word;
        out += kKeywordOff;
      } else {
        out += word;
      }
      i = end;
      continue;
    }
    // Spaces, punctuation and invalid bytes pass through unchanged.
    out += line.substr(i, ch.length);
    i += ch.length;
  }
  return out;
}

CompletionResult ShellHelper::complete(std::string_view line, std::size_t cursor) const {
  cursor = std::min(cursor, line.size());
  const std::string_view before = line.substr(0, cursor);
  CompletionResult result;
  if (!before.empty() && before.front() == '.') {
    // The whole text before the cursor must be a prefix of a command name, so ".mo" offers
    // ".mode", while ".mode c" offers nothing.
    const std::string typed = sql::ascii_lower(before);
    result.start = 0;
    for (std::string_view name : kDotCommands) {
      if (name.starts_with(typed)) result.candidates.push_back({std::string(name), std::string(name)});
    }
    return result;
  }
  // In "SELECT na" with the cursor at 9, the walk stops at the space and start is 7.
  std::size_t start = cursor;
  while (start > 0) {
    const std::size_t prev = prev_char_boundary(before, start);
    const sql::Utf8Char ch = sql::decode_utf8_char(before, prev);
    if (!ch.valid || !is_word_char(ch.code_point)) break;
    start = prev;
  }
  result.start = start;
  const std::string_view word = before.substr(start);
  // Without a word every keyword and name would match; returning here also means the word has a
  // first character to examine below.
  if (word.empty()) return result;

  const std::string upper = sql::ascii_upper(word);
  // The first character alone sets the case of the keywords: "se" offers select and set, "Se"
  // offers SELECT and SET.
  const bool lower = is_lower_case(sql::decode_utf8_char(word, 0).code_point);
  for (std::string_view k : kKeywords) {
    if (!k.starts_with(upper)) continue;
    result.candidates.push_back({std::string(k), lower ? sql::ascii_lower(k) : std::string(k)});
  }
  const std::string lower_word = sql::ascii_lower(word);
  for (const std::string& t : tables) {
    if (ascii_lower_prefix(t, lower_word)) result.candidates.push_back({t, t});
  }
  for (const std::string& c : columns) {
    if (!ascii_lower_prefix(c, lower_word)) continue;
    bool taken = false;
    // The comparison is exact and covers the keywords and tables gathered so far. For a column
    // named count, "co" has already offered the keyword as count, so the column is skipped; after
    // "CO" the keyword is COUNT and the column is added.
    for (const Completion& chosen : result.candidates) taken = taken || chosen.replacement == c;
    if (!taken) result.candidates.push_back({c, c});
  }
  return result;
}

}  // namespace viduvurar::cli
