/*
 * Converts between JSON text and JSONB payloads, with a direct converter tried first and a route
 * through a JsonValue as the fallback. A direct converter has three outcomes: true means the
 * output is complete, false sends the same input through the `_tree` function from its start, and
 * an error leaves at once through VIDU_TRY.
 */
#include "sql/json/json.hpp"

#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"

namespace viduvurar::sql {

Result<void, SqlError> validate_json_text(std::string_view text, InterruptContext* ctx) {
  return scan_json_text(text, ctx);
}

Result<Value, SqlError> json_text_to_jsonb_tree(std::string_view text, InterruptContext* ctx) {
  const JsonValue doc = VIDU_TRY(parse_json(text, ctx));
  // Must come before encoding, because json_to_jsonb copies string bytes without looking for
  // U+0000.
  VIDU_TRY(jsonb_reject_nul(doc, ctx));
  std::string bytes;
  bytes.reserve(text.size());
  VIDU_TRY(json_to_jsonb(doc, bytes, ctx));
  return Value::jsonb(bytes);
}

Result<Value, SqlError> json_text_to_jsonb(std::string_view text, InterruptContext* ctx) {
  thread_local std::string buffer;  // reused: the value copies what it needs
  buffer.clear();
  buffer.reserve(text.size());
  if (VIDU_TRY(jsonb_from_json_text(text, buffer, ctx))) {
    Value v = Value::jsonb(buffer);
    // Above 1 MiB (1,048,576 bytes) the swap frees the thread's buffer. It comes after `v` is
    // built from those bytes.
    if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);  // keep no large buffer
    return v;
  }
  return json_text_to_jsonb_tree(text, ctx);
}

Result<std::string, SqlError> jsonb_to_json_text_tree(std::string_view payload, InterruptContext* ctx,
                                                      bool reject_trailing) {
  std::size_t pos = 0;
  const JsonValue doc = VIDU_TRY(decode_jsonb_value(payload, pos, ctx));
  // `pos` now stands just past the first item. Without the flag, whatever follows it is ignored.
  if (reject_trailing && pos != payload.size()) return Err{SqlError::invalid_value("trailing bytes in JSONB")};
  return render_json(doc, false, ctx);
}

Result<Value, SqlError> jsonb_to_json_value(std::string_view payload, ValueTag tag, InterruptContext* ctx,
                                            bool reject_trailing) {
  thread_local std::string buffer;  // reused: the value copies what it needs
  buffer.clear();
  if (VIDU_TRY(jsonb_to_text(payload, buffer, ctx, reject_trailing))) {
    Value v = Value::bytes(tag, buffer);
    if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);  // keep no large buffer
    return v;
  }
  return Value::bytes(tag, VIDU_TRY(jsonb_to_json_text_tree(payload, ctx, reject_trailing)));
}

Result<std::string, SqlError> jsonb_to_json_text(std::string_view payload, InterruptContext* ctx,
                                                 bool reject_trailing) {
  std::string out;
  // Only a starting guess: a 1,000-byte payload reserves 1,266 bytes, and the string still grows
  // if the text is longer.
  out.reserve(payload.size() + payload.size() / 4 + 16);
  if (VIDU_TRY(jsonb_to_text(payload, out, ctx, reject_trailing))) return out;
  return jsonb_to_json_text_tree(payload, ctx, reject_trailing);
}

}  // namespace viduvurar::sql
