/*
 * Writes values and names as SQL text. append_sql_literal picks a form by the value's tag and
 * appends to the caller's string, calling itself for array elements, so a nested value is built in
 * one buffer. Text that may contain quotes passes through append_quoted, which quote_name also
 * uses for names that cannot stand bare.
 */
#include "cli/sql_literal.hpp"

#include <charconv>
#include <cmath>

#include "cli/cell.hpp"
#include "sql/convert/render.hpp"
#include "sql/parser/keywords.hpp"

namespace viduvurar::cli {

namespace {

// Doubles each inner quote, so it's becomes 'it''s' with a single quote. Going byte by byte is
// enough for UTF-8, because an ASCII quote never occurs inside a multi-byte character.
void append_quoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

// An empty name, a leading digit, a byte outside ASCII or a parser keyword makes the answer false:
// a_1 passes, 1a does not.
bool plain_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return sql::parser::lookup_keyword(name) == sql::parser::Kw::None;
}

void append_real_literal(std::string& out, double v) {
  // NaN and the infinities have no digits to write, so they are handled before the positional
  // form.
  if (std::isnan(v)) {
    out += "CAST('NaN' AS REAL)";
  } else if (std::isinf(v)) {
    out += v > 0 ? "CAST('inf' AS REAL)" : "CAST('-inf' AS REAL)";
  } else {
    append_real_positional(out, v);
  }
}

}  // namespace

void append_sql_literal(std::string& out, const sql::Value& value) {
  using sql::ValueTag;
  // There is no default case: a tag added to ValueTag without a case here would append nothing.
  switch (value.tag()) {
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::Integer: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters. to_chars writes no
      // terminating zero, so r.ptr marks the end.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case ValueTag::Real: append_real_literal(out, value.as_real()); return;
    case ValueTag::Text: append_quoted(out, value.as_text(), '\''); return;
    case ValueTag::Blob:
      out += "X'";
      append_hex_upper(out, value.as_bytes());
      out += '\'';
      return;
    case ValueTag::Boolean: out += value.as_bool() ? "TRUE" : "FALSE"; return;
    // The rendered text of this and the other time types goes between the quotes without doubling,
    // so it must not contain a single quote.
    case ValueTag::Time: out += "TIME '" + sql::render_time(value.as_time()) + "'"; return;
    case ValueTag::Date: out += "DATE '" + sql::render_date(value.as_date()) + "'"; return;
    case ValueTag::Timestamp: out += "TIMESTAMP '" + sql::render_timestamp(value.as_timestamp()) + "'"; return;
    case ValueTag::Interval: {
      const sql::Interval iv = value.as_interval();
      out += "INTERVAL '" + sql::render_interval(iv.months, iv.days, iv.micros) + "'";
      return;
    }
    case ValueTag::Json:
      append_quoted(out, value.as_text(), '\'');
      out += "::json";
      return;
    case ValueTag::Jsonb: {
      // The value is held as bytes, so it has to be rendered as text before it can be quoted.
      auto text = sql::render_jsonb(value.as_bytes());
      append_quoted(out, text.ok() ? std::string_view(*text) : std::string_view(), '\'');
      out += "::jsonb";
      return;
    }
    case ValueTag::TsVector:
    case ValueTag::TsQuery:
      append_quoted(out, sql::render_value(value), '\'');
      out += value.tag() == ValueTag::TsVector ? "::tsvector" : "::tsquery";
      return;
    case ValueTag::Array: {
      out += "ARRAY[";
      bool first = true;
      for (const sql::Value& e : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        // Each element is written as a full literal, so integer 1, a null and text a give ARRAY[1,
        // NULL, 'a'].
        append_sql_literal(out, e);
      }
      out += ']';
      return;
    }
    case ValueTag::Vector: {
      const auto v = value.as_vector();
      out += "'[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        sql::append_float32(out, v[i]);
      }
      // The component count becomes the type's dimension, so two components end in VECTOR(2).
      out += "]'::VECTOR(";
      out += std::to_string(v.size());
      out += ')';
      return;
    }
  }
}

std::string sql_literal(const sql::Value& value) {
  std::string out;
  append_sql_literal(out, value);
  return out;
}

std::string quote_name(std::string_view name) {
  if (plain_identifier(name)) return std::string(name);
  std::string out;
  append_quoted(out, name, '"');
  return out;
}

}  // namespace viduvurar::cli
