/*
 * Carries out the SQL operators on JSON and JSONB values: reading one step or a path, containment,
 * key tests, deletion and concatenation. Reads try to walk the stored JSONB bytes or the JSON text
 * to the item wanted, and build a JsonValue where that route does not apply. Edits decode the
 * operand into a local JsonValue, change it there and convert it back to a SQL value. A failed
 * step, an interrupt included, goes up through VIDU_TRY, so the order in which operands are read
 * decides which error the caller sees.
 */
#include "sql/json/operators.hpp"

#include <algorithm>

#include "sql/json/containment.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/skim.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Inclusive limit on the payload length: a string of 4096 bytes is still read in place, one of
// 4097 goes to the decoder.
constexpr std::uint64_t kInPlaceStringBytes = 4096;
bool is_document(const Value& v) { return v.is(ValueTag::Json) || v.is(ValueTag::Jsonb); }

Result<void, SqlError> expect_document(const Value& v) {
  if (!is_document(v)) return Err{SqlError::type_mismatch("JSON or JSONB", fmt_data_type(type_of(v)))};
  return {};
}

DataType doc_type(const Value& v) { return DataType::of(v.tag()); }

// Removes the member with this key; false when absent.
bool erase_member(JsonValue& obj, std::string_view key) {
  // The binary search relies on members being sorted by json_key_less; in unsorted members it
  // could miss a key that is present.
  auto& m = obj.members();
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const JsonMember& a, std::string_view k) { return json_key_less(a.key, k); });
  // lower_bound gives the first member not less than the key, which may be a greater one: looking
  // for "b" among "a" and "c" lands on "c", hence the equality test.
  if (it == m.end() || it->key != key) return false;
  m.erase(it);
  return true;
}

// The result of `->` (JSON) or `->>` (TEXT) for the span of one value in
// valid JSON text: literals, plain integers and strings without escapes come
// from the span itself, as rendering them would write them; anything else is
// parsed and rendered.
Result<Value, SqlError> json_span_result(std::string_view span, bool text_mode, InterruptContext* ctx) {
  const bool plain = !ctx || !ctx->token;  // a token's render also checks the UTF-8 it writes
  // The first character settles the kind of value, so the span must be non-empty and start at the
  // value itself, with no whitespace before it.
  switch (span.front()) {
    case 'n': return text_mode ? Value::null() : Value::json(span);
    case 't':
    case 'f': return text_mode ? Value::text(span) : Value::json(span);
    case '"':
      // With a backslash the written text differs from the string's characters, so the parser has
      // to resolve the escapes.
      if (span.find('\\') != std::string_view::npos) break;
      // Drops the two quotes: the span "abc" has size 5, and substr(1, 3) leaves abc.
      if (text_mode) return Value::text(VIDU_TRY(chunked_copy(span.substr(1, span.size() - 2), ctx)));
      if (plain) return Value::json(span);
      break;
    case '[':
    case '{': break;
    default:  // a number: kept as written unless it has a fraction, an exponent or is "-0"
      // 12 and -7 are returned as written, while 1.50, 1e3 and -0 go through the parser and
      // renderer.
      if (span != "-0" && span.find_first_of(".eE") == std::string_view::npos)
        return text_mode ? Value::text(span) : Value::json(span);
      break;
  }
  const JsonValue v = VIDU_TRY(parse_json(span, ctx));
  if (text_mode) return json_value_as_text(v, ctx);
  return json_operator_result(v, DataType::of(ValueTag::Json), ctx);
}

}  // namespace

Result<Value, SqlError> json_value_as_text(const JsonValue& v, InterruptContext* ctx) {
  switch (v.kind()) {
    case JsonKind::Null: return Value::null();
    case JsonKind::String: return Value::text(VIDU_TRY(chunked_copy(v.text(), ctx)));
    default: return Value::text(VIDU_TRY(render_json(v, false, ctx)));
  }
}

// Literals are answered from the header type alone and short strings from the payload; long
// strings, numbers, arrays and objects fall out of the switch to the decoder.
Result<Value, SqlError> jsonb_item_as_text(std::string_view item, InterruptContext* ctx) {
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(item));
  switch (h.type) {
    case JsonbType::Null: return Value::null();
    case JsonbType::True: return Value::text("true");
    case JsonbType::False: return Value::text("false");
    case JsonbType::String:
      // A short string is read in place (the common `->>` result); a long one
      // goes through the decoder, which polls while it copies.
      if (h.length <= kInPlaceStringBytes) {
        // The check and copy below take no context, so the poll comes before them.
        if (ctx) VIDU_TRY(ctx->poll_counted());
        const std::string_view s = item.substr(h.header_size, static_cast<std::size_t>(h.length));
        // Same error as the decoder gives for a long string, so the outcome does not depend on
        // which side of the length limit a string falls.
        if (!is_valid_utf8(s)) return Err{SqlError::invalid_value("JSONB string not UTF-8")};
        return Value::text(s);
      }
      break;
    default: break;
  }
  // Decoding gives the number texts, the string check ("JSONB string not
  // UTF-8") and the exact-length check ("trailing bytes in JSONB").
  JsonValue v = VIDU_TRY(decode_jsonb(item.substr(0, h.item_size()), ctx));
  // Strings that get here are the long ones. A number's text is taken as decoded, without a trip
  // through the renderer.
  if (v.kind() == JsonKind::String || v.kind() == JsonKind::Number) return Value::text(v.text());
  return Value::text(VIDU_TRY(render_json(v, false, ctx)));
}

// Takes one of three routes: JSONB is searched in its bytes, JSON text is scanned for the span of
// the value, and JSON text with a negative position is parsed whole.
Result<Value, SqlError> json_get_step(const Value& doc, const Value& key, bool text_mode, InterruptContext* ctx) {
  VIDU_TRY(expect_document(doc));
  if (doc.is(ValueTag::Jsonb)) {
    // Stays empty for a key that is neither TEXT nor INTEGER, which then gives NULL below.
    std::optional<std::string_view> item;
    if (key.is(ValueTag::Text)) item = VIDU_TRY(jsonb_object_field(doc.as_bytes(), key.as_text(), ctx));
    else if (key.is(ValueTag::Integer)) item = VIDU_TRY(jsonb_array_element(doc.as_bytes(), key.as_int(), ctx));
    if (!item) return Value::null();
    if (text_mode) return jsonb_item_as_text(*item, ctx);
    // The item is a header with its payload, already a complete JSONB value, so its bytes are
    // copied without encoding anything again.
    return Value::jsonb(VIDU_TRY(chunked_copy(*item, ctx)));
  }
  if (!(key.is(ValueTag::Integer) && key.as_int() < 0)) {  // a negative position needs the element count
    const std::string_view text = doc.as_text();
    std::optional<std::string_view> span;
    const bool plain = !ctx || !ctx->token;  // skimming does not poll
    // When the skim returns false its answer is not used and the full scan, which can report an
    // error, decides. When it returns true, an empty span means the member is absent.
    if (key.is(ValueTag::Text)) {
      if (!plain || !json_text_member_skim(text, key.as_text(), span))
        span = VIDU_TRY(json_text_member(text, key.as_text(), ctx));
    } else if (key.is(ValueTag::Integer)) {
      // The cast relies on the test above having sent negative positions elsewhere: -1 would turn
      // into the largest 64-bit index.
      const auto index = static_cast<std::uint64_t>(key.as_int());
      if (!plain || !json_text_element_skim(text, index, span)) span = VIDU_TRY(json_text_element(text, index, ctx));
    } else {
      // No key of this type can match, but the text is still scanned so that an error in it is
      // returned rather than NULL.
      VIDU_TRY(scan_json_text(text, ctx));
    }
    if (!span) return Value::null();
    return json_span_result(*span, text_mode, ctx);
  }
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  // The pointer leads into d, so the result must be built before d goes out of scope.
  const JsonValue* found = VIDU_TRY(json_step_by_value(d, key, ctx));
  if (!found) return Value::null();
  if (text_mode) return json_value_as_text(*found, ctx);
  return json_operator_result(*found, DataType::of(ValueTag::Json), ctx);
}

Result<Value, SqlError> json_get_path(const Value& doc, const Value& path, bool text_mode, InterruptContext* ctx) {
  VIDU_TRY(expect_document(doc));
  // Canonical JSONB cannot fail to decode, and each item is its own
  // encoding: the path is walked over the stored bytes.
  if (doc.is(ValueTag::Jsonb) && VIDU_TRY(jsonb_is_canonical(doc.as_bytes(), ctx))) {
    const TextPath p = VIDU_TRY(read_path_argument(path, ctx));
    // An empty path skips the loop and returns the whole document.
    std::optional<std::string_view> cur = doc.as_bytes();
    for (const PathSegment& seg : p) {
      VIDU_TRY(poll_step(ctx));
      const JsonbHeader h = VIDU_TRY(jsonb_read_header(*cur));
      if (h.type == JsonbType::Object && seg.kind == PathSegment::Kind::Key) {
        cur = VIDU_TRY(jsonb_object_field(*cur, seg.key));
      } else if (h.type == JsonbType::Array && seg.kind != PathSegment::Kind::Wildcard) {
        // A key segment can also address an array if it reads as an integer: "2" selects position
        // 2, while "x" gives no position and so NULL.
        const auto pos = seg.kind == PathSegment::Kind::Index ? std::optional<std::int64_t>(seg.index)
                                                               : parse_i64_literal(seg.key);
        cur = pos ? VIDU_TRY(jsonb_array_element(*cur, *pos)) : std::nullopt;
      } else {
        // Nothing to descend into: a scalar, an object met by a segment that is not a key, or an
        // array met by a wildcard.
        cur.reset();
      }
      // Leaving here keeps cur set whenever the loop goes round again or ends, which the
      // dereferences rely on.
      if (!cur) return Value::null();
    }
    if (text_mode) return jsonb_item_as_text(*cur, ctx);
    return Value::jsonb(VIDU_TRY(chunked_copy(*cur, ctx)));
  }
  // Here decoding can fail, so the document is read before the path: if both are bad, the
  // document's error is the one returned.
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const TextPath p = VIDU_TRY(read_path_argument(path, ctx));
  const JsonValue* found = VIDU_TRY(extract_path(d, p, ctx));
  if (!found) return Value::null();
  if (text_mode) return json_value_as_text(*found, ctx);
  return json_operator_result(*found, doc_type(doc), ctx);
}

Result<Value, SqlError> json_contains_values(const Value& container, const Value& contained, bool contained_first,
                                             InterruptContext* ctx) {
  if (container.is(ValueTag::Jsonb) && contained.is(ValueTag::Jsonb))
    return Value::boolean(VIDU_TRY(jsonb_bytes_contains(container.as_bytes(), contained.as_bytes(), ctx)));
  JsonValue c, d;
  // For `a <@ b` the container is b, yet a is read first, so an error in a is reported ahead of
  // one in b.
  if (contained_first) {
    d = VIDU_TRY(value_as_json(contained, ctx));
    c = VIDU_TRY(value_as_json(container, ctx));
  } else {
    c = VIDU_TRY(value_as_json(container, ctx));
    d = VIDU_TRY(value_as_json(contained, ctx));
  }
  return Value::boolean(VIDU_TRY(json_value_contains(c, d, ctx)));
}

Result<Value, SqlError> eval_json_has_key(const Value& doc, const Value& key, InterruptContext* ctx) {
  // Checked before the document is touched, so a key of the wrong type is the error returned even
  // if the document is malformed too.
  if (!key.is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT key", fmt_data_type(type_of(key)))};
  const std::string_view k = key.as_text();
  if (doc.is(ValueTag::Jsonb)) {
    const std::string_view bytes = doc.as_bytes();
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(bytes));
    // A scalar document has no keys: even a JSONB string equal to the key gives false.
    if (h.type != JsonbType::Array && h.type != JsonbType::Object) return Value::boolean(false);
    const std::string_view payload = bytes.substr(h.header_size, h.length);
    const bool object = h.type == JsonbType::Object;
    // `at` moves by whole items, so nested containers are stepped over and only the top level is
    // compared. An object's payload alternates keys and values: with a 3-byte key item and a
    // 2-byte value item, `at` goes 0, 3, 5.
    for (std::size_t at = 0; at < payload.size();) {
      VIDU_TRY(poll_step(ctx));
      const JsonbHeader e = VIDU_TRY(jsonb_read_header(payload.substr(at)));
      const std::string_view e_payload = payload.substr(at + e.header_size, e.length);
      at += e.item_size();
      if (object) {
        if (e.type != JsonbType::String) return Err{SqlError::invalid_value("JSONB object key not string")};
        // The value's header is read just to learn how far to skip; its content is not examined.
        const JsonbHeader v = VIDU_TRY(jsonb_read_header(payload.substr(at)));
        at += v.item_size();
      } else if (e.type != JsonbType::String) {
        continue;
      }
      if (VIDU_TRY(bytes_equal_interruptible(e_payload, k, ctx))) return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  if (d.kind() == JsonKind::Object) {
    // find takes no context and cannot be interrupted, so the flag is checked on both sides of it.
    VIDU_TRY(poll_flag(ctx));
    const bool found = d.find(k) != nullptr;
    VIDU_TRY(poll_flag(ctx));
    return Value::boolean(found);
  }
  if (d.kind() == JsonKind::Array) {
    for (const JsonValue& e : d.items()) {
      VIDU_TRY(poll_step(ctx));
      if (e.kind() == JsonKind::String && VIDU_TRY(bytes_equal_interruptible(e.text(), k, ctx)))
        return Value::boolean(true);
    }
  }
  return Value::boolean(false);
}

namespace {
// Shared by the any and all forms; `all` is also the answer when no key settles the matter early.
Result<Value, SqlError> has_keys(const Value& doc, const Value& keys, bool all, InterruptContext* ctx) {
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const std::vector<std::string> list = VIDU_TRY(read_key_list(keys, ctx));
  // Tested before the document's kind, so an empty list gives true for all and false for any, even
  // on a scalar. Errors in either operand have already been returned by then.
  if (list.empty()) return Value::boolean(all);
  if (d.kind() != JsonKind::Object) return Value::boolean(false);
  for (const std::string& k : list) {
    VIDU_TRY(poll_step(ctx));
    const bool present = d.find(k) != nullptr;
    // Stops at the first key that decides. For {"a":1} and the keys a, b, the any form returns
    // true at a, the all form false at b.
    if (present && !all) return Value::boolean(true);
    if (!present && all) return Value::boolean(false);
  }
  return Value::boolean(all);
}

}  // namespace

Result<Value, SqlError> eval_json_has_any_key(const Value& doc, const Value& keys, InterruptContext* ctx) {
  return has_keys(doc, keys, false, ctx);
}

Result<Value, SqlError> eval_json_has_all_keys(const Value& doc, const Value& keys, InterruptContext* ctx) {
  return has_keys(doc, keys, true, ctx);
}

Result<Value, SqlError> json_delete_path(const Value& doc, const Value& path, InterruptContext* ctx) {
  VIDU_TRY(expect_document(doc));
  JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const TextPath p = VIDU_TRY(read_path_argument(path, ctx));
  if (!p.empty()) {
    JsonValue* parent = &d;
    // Walks all but the last segment, to the container that holds the value to delete: three
    // segments take two steps. A null parent ends the walk and leaves the document unchanged.
    for (std::size_t i = 0; i + 1 < p.size() && parent; ++i) {
      VIDU_TRY(poll_step(ctx));
      // Steps with a one-segment path so that a poll fits between segments. The pointer leads into
      // d, so erasing through it edits d itself.
      parent = walk_path(*parent, TextPath{p[i]});
    }
    VIDU_TRY(poll_flag(ctx));
    if (parent) {
      const PathSegment& last = p.back();
      if (parent->kind() == JsonKind::Array && last.kind == PathSegment::Kind::Index) {
        // An unresolved position erases nothing, so the iterator is formed just for an element
        // that exists.
        if (auto at = resolve_position(last.index, parent->items().size()))
          parent->items().erase(parent->items().begin() + static_cast<std::ptrdiff_t>(*at));
      } else if (parent->kind() == JsonKind::Object && last.kind == PathSegment::Kind::Key) {
        erase_member(*parent, last.key);
      }
    }
    VIDU_TRY(poll_flag(ctx));
  }
  return json_to_sql_value(std::move(d), doc_type(doc), ctx);
}

// Two objects are merged member by member into the left one. Otherwise the result is an array,
// with an operand that is not an array wrapped as one element: [1] || 2 gives [1,2], and {"a":1}
// || [2] gives [{"a":1},2].
Result<Value, SqlError> json_concat(const Value& left, const Value& right, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  JsonValue l = VIDU_TRY(value_as_json(left, ctx));
  JsonValue r = VIDU_TRY(value_as_json(right, ctx));
  const bool l_array = l.kind() == JsonKind::Array;
  const bool r_array = r.kind() == JsonKind::Array;
  JsonValue out;
  if (l.kind() == JsonKind::Object && r.kind() == JsonKind::Object) {
    out = std::move(l);
    for (JsonMember& m : r.members()) {
      VIDU_TRY(poll_step(ctx));
      out.set(std::move(m.key), std::move(m.value));
    }
  } else {
    if (l_array) {
      out = std::move(l);
    } else {
      out = JsonValue::array();
      out.push(std::move(l));
    }
    if (r_array) {
      out.items().reserve(out.items().size() + r.items().size());
      for (JsonValue& e : r.items()) {
        VIDU_TRY(poll_step(ctx));
        out.push(std::move(e));
      }
    } else {
      VIDU_TRY(poll_step(ctx));
      out.push(std::move(r));
    }
  }
  const bool jsonb = left.is(ValueTag::Jsonb) || right.is(ValueTag::Jsonb);
  Value v = VIDU_TRY(json_to_sql_value(std::move(out), DataType::of(jsonb ? ValueTag::Jsonb : ValueTag::Json), ctx));
  // Catches an interrupt raised during the conversion, so that the error is returned instead of
  // the finished value.
  VIDU_TRY(poll_flag(ctx));
  return v;
}

// Pairings without a branch below, such as an INTEGER with an object or any operand with a scalar,
// return the document unchanged.
Result<Value, SqlError> json_remove(const Value& left, const Value& right, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  JsonValue d = VIDU_TRY(value_as_json(left, ctx));
  if (d.kind() == JsonKind::Object && right.is(ValueTag::Text)) {
    erase_member(d, right.as_text());
  } else if (d.kind() == JsonKind::Array && right.is(ValueTag::Integer)) {
    if (auto at = resolve_position(right.as_int(), d.items().size()))
      d.items().erase(d.items().begin() + static_cast<std::ptrdiff_t>(*at));
  } else if (d.kind() == JsonKind::Array && right.is(ValueTag::Text)) {
    const std::string_view k = right.as_text();
    // Moves the survivors into a new vector in one pass, keeping their order; erasing in place
    // would shift the tail for each match. Removing "a" from ["a",1,"a"] leaves [1].
    std::vector<JsonValue> kept;
    kept.reserve(d.items().size());
    for (JsonValue& e : d.items()) {
      VIDU_TRY(poll_step(ctx));
      if (e.kind() == JsonKind::String && VIDU_TRY(bytes_equal_interruptible(e.text(), k, ctx))) continue;
      kept.push_back(std::move(e));
    }
    d.items() = std::move(kept);
  }
  Value v = VIDU_TRY(json_to_sql_value(std::move(d), doc_type(left), ctx));
  VIDU_TRY(poll_flag(ctx));
  return v;
}

}  // namespace viduvurar::sql
