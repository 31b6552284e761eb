/*
 * Turns one SQL value into output text, either plain text or JSON. Both paths switch on the
 * value's tag and append to a string owned by the caller, so a row can be built up in one buffer.
 * The JSON path writes simple values and blobs directly and sends the rest through a JsonValue
 * document, which is rendered and then re-indented. Quoting for csv is a separate step that works
 * on finished text.
 */
#include "cli/cell.hpp"

#include <charconv>
#include <cmath>

#include "sql/convert/render.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

void append_real_positional(std::string& out, double v) {
  // NaN and the infinities are written by this call, so only finite values reach to_chars, whose
  // fixed format gives 1e-7 as 0.0000001.
  if (sql::append_non_finite(out, v)) return;
  char buf[400];  // the longest fixed form of a double fits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The output grows once and the digits are then written in place; byte 0xAF gives "AF". The view
// must not point into `out`, because the resize may move its storage. Reading each byte as
// unsigned keeps the shift within 0 to 15 for bytes of 0x80 and above.
void append_hex_upper(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

void append_cell_text(std::string& out, const sql::Value& value, std::string_view null_text) {
  switch (value.tag()) {
    case sql::ValueTag::Null: out += null_text; return;
    case sql::ValueTag::Integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case sql::ValueTag::Blob:
      out += "X'";
      append_hex_upper(out, value.as_bytes());
      out += '\'';
      return;
    case sql::ValueTag::Real: append_real_positional(out, value.as_real()); return;
    case sql::ValueTag::Text:
    case sql::ValueTag::Json: out += value.as_text(); return;
    case sql::ValueTag::Boolean: out += value.as_bool() ? "true" : "false"; return;
    // A binary form that does not decode appends nothing, so the cell's text is empty.
    case sql::ValueTag::Jsonb: {
      auto text = sql::render_jsonb(value.as_bytes());
      if (text.ok()) out += *text;
      return;
    }
    default: sql::render_value(value, out); return;
  }
}

std::string cell_text(const sql::Value& value, std::string_view null_text) {
  std::string out;
  append_cell_text(out, value, null_text);
  return out;
}

bool csv_needs_quotes(std::string_view text) {
  for (char c : text)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

// Copies the text in runs that each end just after a double quote, then adds the second quote. For
// a"b the first run is a", one more quote follows, and the tail b is written after the loop,
// giving "a""b" with the outer quotes.
void append_csv_field(std::string& out, std::string_view text) {
  if (!csv_needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the text not yet written
  for (std::size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    out.append(text.substr(run, q + 1 - run));
    out += '"';
    run = q + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

namespace {

// JSON has no spelling for NaN or infinity, so both become null here, for single reals and for
// vector elements alike.
sql::JsonValue real_json(double v) {
  if (!std::isfinite(v)) return sql::JsonValue::null();
  return sql::JsonValue::number(sql::json_float_text(v));
}

}  // namespace

sql::JsonValue cell_json(const sql::Value& value) {
  switch (value.tag()) {
    case sql::ValueTag::Null: return sql::JsonValue::null();
    // The number is handed over as decimal text, so large integers keep all their digits instead
    // of being rounded through a double.
    case sql::ValueTag::Integer: return sql::JsonValue::number(std::to_string(value.as_int()));
    case sql::ValueTag::Real: return real_json(value.as_real());
    case sql::ValueTag::Text: return sql::JsonValue::string(std::string(value.as_text()));
    case sql::ValueTag::Blob: {
      std::string hex;
      append_hex_upper(hex, value.as_bytes());
      sql::JsonValue obj = sql::JsonValue::object();
      // JSON has no byte string; the one-key object keeps a blob distinguishable from a text cell
      // that holds the same hex digits. append_cell_json writes this shape by hand, so the two
      // must change together.
      obj.set("$blob", sql::JsonValue::string(std::move(hex)));
      return obj;
    }
    case sql::ValueTag::Boolean: return sql::JsonValue::boolean(value.as_bool());
    case sql::ValueTag::Json: {
      auto parsed = sql::parse_json(value.as_text());
      if (parsed.ok()) return std::move(*parsed);
      // Text that does not parse is still shown, as a JSON string holding the raw characters.
      return sql::JsonValue::string(std::string(value.as_text()));
    }
    case sql::ValueTag::Jsonb: {
      auto decoded = sql::decode_jsonb(value.as_bytes());
      if (decoded.ok()) return std::move(*decoded);
      return sql::JsonValue::null();
    }
    case sql::ValueTag::Array: {
      sql::JsonValue arr = sql::JsonValue::array();
      // Elements go through the same function, so nested arrays and nulls inside them follow the
      // rules for whole cells.
      for (const sql::Value& e : value.as_array()) arr.push(cell_json(e));
      return arr;
    }
    case sql::ValueTag::Vector: {
      sql::JsonValue arr = sql::JsonValue::array();
      // Each float is widened to double first, so the digits are those of the widened value.
      for (float f : value.as_vector()) arr.push(real_json(static_cast<double>(f)));
      return arr;
    }
    default: return sql::JsonValue::string(sql::render_value(value));
  }
}

void append_cell_json(std::string& out, const sql::Value& value, std::size_t indent) {
  switch (value.tag()) {
    case sql::ValueTag::Null: out += "null"; return;
    case sql::ValueTag::Integer: {
      // A 64-bit integer takes at most 20 characters, sign included, so the buffer cannot run out.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case sql::ValueTag::Real: {
      const double v = value.as_real();
      if (std::isfinite(v)) {
        sql::append_json_float(out, v);
      } else {
        out += "null";
      }
      return;
    }
    case sql::ValueTag::Text: sql::write_json_string(value.as_text(), out); return;
    case sql::ValueTag::Boolean: out += value.as_bool() ? "true" : "false"; return;
    case sql::ValueTag::Blob:
      // The pretty form of {"$blob": "HEX"} written directly: a BLOB column
      // would otherwise build and render a document per row.
      out += "{\n";
      // With an indent of 4 the key stands at column 6 and the closing brace at column 4; the
      // opening brace gets no padding because the caller has already written the start of that
      // line.
      out.append(indent + 2, ' ');
      out += "\"$blob\": \"";
      append_hex_upper(out, value.as_bytes());
      out += "\"\n";
      out.append(indent, ' ');
      out += '}';
      return;
    default: break;
  }
  const sql::JsonValue doc = cell_json(value);
  auto text = sql::render_json(doc, true);
  // A document that cannot be rendered shows as null, which keeps the surrounding output valid
  // JSON.
  const std::string rendered = text.ok() ? std::move(*text) : std::string("null");
  // The pretty form starts at column 0; its inner lines move right by the
  // indentation of the line the value starts on (line feeds occur only
  // between tokens: strings escape theirs).
  for (char c : rendered) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace viduvurar::cli
