/*
 * Walks the rows of one set-returning JSON call, from stored JSONB bytes where possible and from a
 * decoded document otherwise. A table maps each function name to a row shape and a value form, and
 * open uses it to check the call and pick the route. next then fills the cells for one row; the
 * in-place route checks each row as it reaches it and falls back to decode, answering Restart,
 * when a check fails. Cells may point into the cursor's own argument, document, buffer or values,
 * so read them before calling next again or moving the cursor.
 */
#include "sql/json/set_returning_cursor.hpp"

#include <fmt/format.h>

#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

enum class Shape : std::uint8_t { Each, ObjectKeys, ArrayElements };
// None belongs to the key-only functions, which have no value column.
enum class ValueForm : std::uint8_t { Json, Jsonb, Text, None };

constexpr std::string_view kEachColumns[] = {"key", "value"};
constexpr std::string_view kValueColumn[] = {"value"};

struct SrfSpec {
  std::string_view name;
  Shape shape;
  ValueForm form;
};

// The shape and form here decide everything that differs between functions; the _TEXT pairs and
// the two key functions are identical rows under both prefixes, because the argument's own type
// picks the route.
constexpr SrfSpec kFunctions[] = {
    {"JSON_EACH", Shape::Each, ValueForm::Json},
    {"JSONB_EACH", Shape::Each, ValueForm::Jsonb},
    {"JSON_EACH_TEXT", Shape::Each, ValueForm::Text},
    {"JSONB_EACH_TEXT", Shape::Each, ValueForm::Text},
    {"JSON_OBJECT_KEYS", Shape::ObjectKeys, ValueForm::None},
    {"JSONB_OBJECT_KEYS", Shape::ObjectKeys, ValueForm::None},
    {"JSON_ARRAY_ELEMENTS", Shape::ArrayElements, ValueForm::Json},
    {"JSONB_ARRAY_ELEMENTS", Shape::ArrayElements, ValueForm::Jsonb},
    {"JSON_ARRAY_ELEMENTS_TEXT", Shape::ArrayElements, ValueForm::Text},
    {"JSONB_ARRAY_ELEMENTS_TEXT", Shape::ArrayElements, ValueForm::Text},
};

const SrfSpec* find_function(std::string_view upper) noexcept {
  for (const SrfSpec& f : kFunctions)
    if (f.name == upper) return &f;
  return nullptr;
}

std::span<const std::string_view> columns_for(Shape s) noexcept {
  switch (s) {
    case Shape::Each: return kEachColumns;
    // Only the first entry of the pair, "key".
    case Shape::ObjectKeys: return {kEachColumns, 1};
    case Shape::ArrayElements: return kValueColumn;
  }
  return {};
}

Result<Value, SqlError> value_cell(const JsonValue& v, ValueForm form, InterruptContext* ctx) {
  switch (form) {
    case ValueForm::Json: return json_to_sql_value(v, DataType::of(ValueTag::Json), ctx);
    case ValueForm::Jsonb: return json_to_sql_value(v, DataType::of(ValueTag::Jsonb), ctx);
    default:
      // JSON null becomes the four characters "null" here, as in set_value_cell, so both routes
      // give the same cell.
      if (v.is_null()) return Value::text("null");
      return json_value_as_text(v, ctx);
  }
}

// A poll before every 256th row.
Result<void, SqlError> row_poll(std::size_t row, const InterruptContext* ctx) {
  // Rows count from 0, so row 255, the 256th, is the first to poll, then row 511.
  if (ctx && row % 256 == 255) return ctx->poll();
  return {};
}

// The cell keeps a pointer to `v`, so `v` must stay in place while the cell is in use;
// next_decoded passes elements of owned_ for this reason.
JsonCell cell_of(const Value& v) noexcept {
  return JsonCell{v.tag(), v.is_null() ? std::string_view() : v.bytes_unchecked(), &v};
}

}  // namespace

Result<Value, SqlError> json_cell_value(const JsonCell& cell, const InterruptContext* ctx) {
  // An owned value is already complete, so it is returned before the tag and bytes are looked at.
  if (cell.owned) return *cell.owned;
  if (cell.tag == ValueTag::Null) return Value::null();
  if (!ctx || !ctx->token) return Value::bytes(cell.tag, cell.bytes);
  return Value::bytes(cell.tag, VIDU_TRY(chunked_copy(cell.bytes, ctx)));
}

std::optional<std::span<const std::string_view>> JsonRowCursor::columns_of(std::string_view upper_name) noexcept {
  const SrfSpec* f = find_function(upper_name);
  if (!f) return std::nullopt;
  return columns_for(f->shape);
}

Result<JsonRowCursor, SqlError> JsonRowCursor::open(std::string_view name, std::span<const Value> args,
                                                    InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  const SrfSpec* f = find_function(ascii_upper(name));
  if (!f) return Err{SqlError::unsupported(fmt::format("set-returning function: {}", name))};
  if (args.size() != 1) return Err{SqlError::invalid_value(fmt::format("{} requires 1 argument", name))};
  JsonRowCursor c;
  c.shape_ = static_cast<std::uint8_t>(f->shape);
  c.form_ = static_cast<std::uint8_t>(f->form);
  c.name_ = std::string(name);
  c.ctx_ = ctx;
  c.columns_ = columns_for(f->shape);
  c.width_ = c.columns_.size();
  // The route is still Empty, so next() goes straight to End; a NULL argument never reaches the
  // shape check.
  if (args[0].is_null()) return c;
  // The cursor keeps its own value, so `args` need not outlive open.
  c.arg_ = args[0];
  // Canonical JSONB (what the engine itself writes) is read in place; other
  // bytes are decoded, for the decoder's exact result or error.
  if (c.arg_.is(ValueTag::Jsonb)) {
    const std::string_view bytes = c.arg_.as_bytes();
    const bool arrays = f->shape == Shape::ArrayElements;
    JsonbHeader h;
    // The top item must fill the bytes exactly; anything after it sends the call to decode().
    if (jsonb_try_header(bytes, h) && h.item_size() == bytes.size()) {
      // The top type is wrong for the function. If the bytes are not canonical, control falls
      // through to decode(), whose own error may come before the shape error.
      if (h.type != (arrays ? JsonbType::Array : JsonbType::Object)) {
        // The shape error belongs to canonical bytes; others decode first.
        if (VIDU_TRY(jsonb_is_canonical(bytes, ctx)))
          return Err{SqlError::invalid_value(fmt::format("{} requires JSON {}", name, arrays ? "array" : "object"))};
      } else if (jsonb_header_size_for(h.length) == h.header_size) {
        // Only the top header has been checked so far. The items inside are checked by
        // next_in_place one row at a time, which is why a Restart can still follow.
        c.route_ = Route::InPlace;
        c.payload_at_ = h.header_size;
        // Offsets count from the start of the whole item: a 2-byte header with a length of 100
        // gives a payload from 2 up to, not including, 102.
        c.payload_end_ = h.header_size + static_cast<std::size_t>(h.length);
        c.at_ = c.payload_at_;
        return c;
      }
    }
  }
  VIDU_TRY(c.decode());
  return c;
}

// Used by open and, after a failed row check, by next(). It parses arg_ from scratch, so nothing
// from the in-place walk carries over.
Result<void, SqlError> JsonRowCursor::decode() {
  JsonValue doc = VIDU_TRY(value_as_json(arg_, ctx_));
  if (static_cast<Shape>(shape_) == Shape::ArrayElements) {
    if (doc.kind() != JsonKind::Array)
      return Err{SqlError::invalid_value(fmt::format("{} requires JSON array", name_))};
  } else if (doc.kind() != JsonKind::Object) {
    return Err{SqlError::invalid_value(fmt::format("{} requires JSON object", name_))};
  }
  doc_ = std::move(doc);
  route_ = Route::Decoded;
  // The in-place walk counts in row_ too, so it must return to 0 or the decoded rows would start
  // in the middle.
  row_ = 0;
  return {};
}

Result<JsonRowStep, SqlError> JsonRowCursor::end() {
  // next() may be called again after the last row; the flag makes the closing poll happen once.
  if (!ended_) {
    ended_ = true;
    VIDU_TRY(poll_flag(ctx_));
  }
  return JsonRowStep::End;
}

Result<JsonRowStep, SqlError> JsonRowCursor::next() {
  switch (route_) {
    case Route::Empty: return end();
    case Route::InPlace: {
      const JsonRowStep step = VIDU_TRY(next_in_place());
      if (step != JsonRowStep::Restart) return step;
      // Not canonical: the rows again, from the decoded document.
      VIDU_TRY(decode());
      return JsonRowStep::Restart;
    }
    case Route::Decoded: return next_decoded();
  }
  return end();
}

// The value cell of one canonical item: what the decoding route gives for
// the decoded item.
Result<void, SqlError> JsonRowCursor::set_value_cell(std::size_t at, std::string_view item) {
  const ValueForm form = static_cast<ValueForm>(form_);
  // The item has already passed its canonical check in next_in_place, so only the rendering is
  // skipped. The tag still matches the function's value column.
  if (skip_values_) {
    cells_[at] = JsonCell{form == ValueForm::Json ? ValueTag::Json : form == ValueForm::Jsonb ? ValueTag::Jsonb
                                                                                               : ValueTag::Text,
                          {}, nullptr};
    return {};
  }
  if (form == ValueForm::Jsonb) {
    cells_[at] = JsonCell{ValueTag::Jsonb, item, nullptr};
    return {};
  }
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(item));
  if (form == ValueForm::Text) {
    if (h.type == JsonbType::Null) {
      cells_[at] = JsonCell{ValueTag::Text, "null", nullptr};
      return {};
    }
    if (h.type == JsonbType::String) {
      cells_[at] = JsonCell{ValueTag::Text, item.substr(h.header_size, static_cast<std::size_t>(h.length)), nullptr};
      return {};
    }
  }
  // jsonb_to_text appends, so the previous row's text must go first. One buffer is enough because
  // a row has at most one value cell.
  scratch_.clear();
  // The item was found canonical just before, so a refusal here is reported as an error and not as
  // a Restart.
  if (!VIDU_TRY(jsonb_to_text(item, scratch_, ctx_, true))) return Err{SqlError::invalid_value("JSONB item changed")};
  cells_[at] = JsonCell{form == ValueForm::Text ? ValueTag::Text : ValueTag::Json, scratch_, nullptr};
  return {};
}

Result<JsonRowStep, SqlError> JsonRowCursor::next_in_place() {
  const std::string_view bytes = arg_.as_bytes();
  // Cut at the end only, so that at_ means the same offset in `payload` and in `bytes`.
  const std::string_view payload = bytes.substr(0, payload_end_);
  if (at_ == payload_end_) return end();
  VIDU_TRY(row_poll(row_++, ctx_));
  const Shape shape = static_cast<Shape>(shape_);
  std::size_t cell = 0;
  if (shape != Shape::ArrayElements) {
    JsonbHeader k;
    if (!jsonb_try_header(payload.substr(at_), k) || k.type != JsonbType::String) return JsonRowStep::Restart;
    const std::string_view key_item = payload.substr(at_, static_cast<std::size_t>(k.item_size()));
    const std::string_view key = key_item.substr(k.header_size);
    // Keys must strictly ascend, so a repeated key fails as well as one out of order: after "b",
    // both "a" and "b" lead to Restart, and decoding settles the order and the repeats.
    if (has_last_key_ && !json_key_less(bytes.substr(last_key_at_, last_key_len_), key)) return JsonRowStep::Restart;
    if (!VIDU_TRY(jsonb_is_canonical(key_item, ctx_))) return JsonRowStep::Restart;
    // A flag of its own is needed because the empty string is a valid first key: its length of 0
    // cannot also mean that no key has been seen.
    has_last_key_ = true;
    last_key_at_ = at_ + k.header_size;
    last_key_len_ = key.size();
    cells_[cell++] = JsonCell{ValueTag::Text, key, nullptr};
    at_ += key_item.size();
    if (at_ == payload_end_) return JsonRowStep::Restart;  // a key without its value
  }
  JsonbHeader v;
  if (!jsonb_try_header(payload.substr(at_), v)) return JsonRowStep::Restart;
  const std::string_view item = payload.substr(at_, static_cast<std::size_t>(v.item_size()));
  // Checked for key-only functions too, since a bad value anywhere must give the decoding route's
  // result.
  if (!VIDU_TRY(jsonb_is_canonical(item, ctx_))) return JsonRowStep::Restart;
  at_ += item.size();
  // The value goes into cell 1 after a key and into cell 0 for array elements.
  if (shape != Shape::ObjectKeys) VIDU_TRY(set_value_cell(cell, item));
  return JsonRowStep::Row;
}

Result<JsonRowStep, SqlError> JsonRowCursor::next_decoded() {
  const Shape shape = static_cast<Shape>(shape_);
  const ValueForm form = static_cast<ValueForm>(form_);
  // row_ equals n after the last row, and at once for an empty document, which gives no rows.
  const std::size_t n = shape == Shape::ArrayElements ? doc_->items().size() : doc_->members().size();
  if (row_ == n) return end();
  VIDU_TRY(row_poll(row_, ctx_));
  const std::size_t i = row_++;
  if (shape == Shape::ArrayElements) {
    // The value is stored in the cursor before the cell is made, because the cell points at it;
    // the next row overwrites it.
    owned_[0] = VIDU_TRY(value_cell(doc_->items()[i], form, ctx_));
    cells_[0] = cell_of(owned_[0]);
    return JsonRowStep::Row;
  }
  const JsonMember& m = doc_->members()[i];
  // The key is viewed inside doc_, which does not change during the walk, so no owned value is
  // needed.
  cells_[0] = JsonCell{ValueTag::Text, m.key, nullptr};
  if (shape == Shape::Each) {
    owned_[1] = VIDU_TRY(value_cell(m.value, form, ctx_));
    cells_[1] = cell_of(owned_[1]);
  }
  return JsonRowStep::Row;
}

}  // namespace viduvurar::sql
