#include "sql/json/set_returning.hpp"

#include <fmt/format.h>

#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

enum class Shape : std::uint8_t { Each, ObjectKeys, ArrayElements };
enum class ValueForm : std::uint8_t { Json, Jsonb, Text, None };

struct SrfSpec {
  std::string_view name;
  Shape shape;
  ValueForm form;
};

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

Result<Value, SqlError> value_cell(const JsonValue& v, ValueForm form, InterruptContext* ctx) {
  switch (form) {
    case ValueForm::Json: return json_to_sql_value(v, DataType::of(ValueTag::Json), ctx);
    case ValueForm::Jsonb: return json_to_sql_value(v, DataType::of(ValueTag::Jsonb), ctx);
    default:
      if (v.is_null()) return Value::text("null");
      return json_value_as_text(v, ctx);
  }
}

// A poll before every 256th row.
Result<void, SqlError> row_poll(std::size_t row, const InterruptContext* ctx) {
  if (ctx && row % 256 == 255) return ctx->poll();
  return {};
}

// A value cell of one item of canonical JSONB bytes (see jsonb_is_canonical):
// what `value_cell` gives for the decoded item.
// Bytes as a value of the kind: copied in pieces with polls under a token.
Result<Value, SqlError> bytes_value(ValueTag tag, std::string_view bytes, InterruptContext* ctx) {
  if (!ctx || !ctx->token) return Value::bytes(tag, bytes);
  return Value::bytes(tag, VIDU_TRY(chunked_copy(bytes, ctx)));
}

Result<Value, SqlError> item_cell(std::string_view item, ValueForm form, InterruptContext* ctx) {
  if (form == ValueForm::Jsonb) return bytes_value(ValueTag::Jsonb, item, ctx);
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(item));
  if (form == ValueForm::Text) {
    if (h.type == JsonbType::Null) return Value::text("null");
    if (h.type == JsonbType::String)
      return bytes_value(ValueTag::Text, item.substr(h.header_size, static_cast<std::size_t>(h.length)), ctx);
  }
  std::string text;
  if (!VIDU_TRY(jsonb_to_text(item, text, ctx, true))) return Err{SqlError::invalid_value("JSONB item changed")};
  return form == ValueForm::Text ? Value::text(text) : Value::json(text);
}

// The rows of a function over JSONB bytes read in place, checking as it goes
// that the bytes are canonical (jsonb_is_canonical: the top header, every key
// and value item, key order, nothing after the item); false, with `out` in
// any state, when they are not, and the caller takes the decoding route for
// its exact result or error.
Result<bool, SqlError> rows_of_canonical_jsonb(const SrfSpec& f, std::string_view name, std::string_view bytes,
                                               JsonRowSet& out, InterruptContext* ctx) {
  JsonbHeader h;
  if (!jsonb_try_header(bytes, h) || h.item_size() != bytes.size()) return false;
  const bool arrays = f.shape == Shape::ArrayElements;
  if (h.type != (arrays ? JsonbType::Array : JsonbType::Object)) {
    // The shape error belongs to canonical bytes; others decode first.
    if (!VIDU_TRY(jsonb_is_canonical(bytes, ctx))) return false;
    return Err{SqlError::invalid_value(fmt::format("{} requires JSON {}", name, arrays ? "array" : "object"))};
  }
  if (jsonb_header_size_for(h.length) != h.header_size) return false;
  const std::string_view payload = bytes.substr(h.header_size, static_cast<std::size_t>(h.length));
  const std::size_t width = f.shape == Shape::Each ? 2 : 1;
  // The row list is sized once by a pass over the top-level headers (a
  // document of a million items would otherwise grow it twenty times).
  std::size_t items = 0;
  for (std::size_t at = 0; at < payload.size(); ++items) {
    JsonbHeader e;
    if (!jsonb_try_header(payload.substr(at), e)) return false;
    at += static_cast<std::size_t>(e.item_size());
  }
  out.rows.reserve(arrays ? items : items / 2);
  std::string_view last_key;
  std::size_t row = 0;
  // Without a token the cells are made in place (no copy in pieces to poll between).
  const bool plain = !ctx || !ctx->token;
  for (std::size_t at = 0; at < payload.size(); ++row) {
    VIDU_TRY(row_poll(row, ctx));
    JsonRow& cells = out.rows.emplace_back();
    cells.reserve(width);
    if (!arrays) {
      JsonbHeader k;
      if (!jsonb_try_header(payload.substr(at), k) || k.type != JsonbType::String) return false;
      const std::string_view key_item = payload.substr(at, static_cast<std::size_t>(k.item_size()));
      const std::string_view key = key_item.substr(k.header_size);
      if ((last_key.data() && !json_key_less(last_key, key)) || !VIDU_TRY(jsonb_is_canonical(key_item, ctx)))
        return false;
      last_key = key;
      if (plain) cells.emplace_back(Value::bytes(ValueTag::Text, key));
      else cells.push_back(VIDU_TRY(bytes_value(ValueTag::Text, key, ctx)));
      at += key_item.size();
      if (at == payload.size()) return false;  // a key without its value
    }
    JsonbHeader v;
    if (!jsonb_try_header(payload.substr(at), v)) return false;
    const std::string_view item = payload.substr(at, static_cast<std::size_t>(v.item_size()));
    if (!VIDU_TRY(jsonb_is_canonical(item, ctx))) return false;
    at += item.size();
    if (f.shape == Shape::ObjectKeys) continue;
    if (plain && f.form == ValueForm::Jsonb) cells.emplace_back(Value::bytes(ValueTag::Jsonb, item));
    else cells.push_back(VIDU_TRY(item_cell(item, f.form, ctx)));
  }
  return true;
}

}  // namespace

bool is_json_set_returning_function(std::string_view upper_name) noexcept {
  return find_function(upper_name) != nullptr;
}

Result<JsonRowSet, SqlError> json_set_returning_function(std::string_view name, std::span<const Value> args,
                                                         InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  const SrfSpec* f = find_function(ascii_upper(name));
  if (!f) return Err{SqlError::unsupported(fmt::format("set-returning function: {}", name))};
  if (args.size() != 1) return Err{SqlError::invalid_value(fmt::format("{} requires 1 argument", name))};
  JsonRowSet out;
  switch (f->shape) {
    case Shape::Each: out.columns = {"key", "value"}; break;
    case Shape::ObjectKeys: out.columns = {"key"}; break;
    case Shape::ArrayElements: out.columns = {"value"}; break;
  }
  if (args[0].is_null()) return out;
  // Canonical JSONB (what the engine itself writes) is read in place; other
  // bytes are decoded, for the decoder's exact result or error.
  if (args[0].is(ValueTag::Jsonb)) {
    if (VIDU_TRY(rows_of_canonical_jsonb(*f, name, args[0].as_bytes(), out, ctx))) {
      VIDU_TRY(poll_flag(ctx));
      return out;
    }
    out.rows.clear();
  }
  JsonValue doc = VIDU_TRY(value_as_json(args[0], ctx));
  if (f->shape == Shape::ArrayElements) {
    if (doc.kind() != JsonKind::Array) return Err{SqlError::invalid_value(fmt::format("{} requires JSON array", name))};
    out.rows.reserve(doc.items().size());
    for (std::size_t i = 0; i < doc.items().size(); ++i) {
      VIDU_TRY(row_poll(i, ctx));
      JsonRow row;
      row.push_back(VIDU_TRY(value_cell(doc.items()[i], f->form, ctx)));
      out.rows.push_back(std::move(row));
    }
  } else {
    if (doc.kind() != JsonKind::Object)
      return Err{SqlError::invalid_value(fmt::format("{} requires JSON object", name))};
    out.rows.reserve(doc.members().size());
    for (std::size_t i = 0; i < doc.members().size(); ++i) {
      VIDU_TRY(row_poll(i, ctx));
      const JsonMember& m = doc.members()[i];
      JsonRow row;
      row.push_back(Value::text(VIDU_TRY(chunked_copy(m.key, ctx))));
      if (f->shape == Shape::Each) row.push_back(VIDU_TRY(value_cell(m.value, f->form, ctx)));
      out.rows.push_back(std::move(row));
    }
  }
  VIDU_TRY(poll_flag(ctx));
  return out;
}

namespace {

// The selection of select_path_items over either form of a document: `Tree`
// (parsed values) or `Bytes` (canonical JSONB items). Each gives: whether an
// item is an array / object, appends an array's elements, finds a member.
struct Tree {
  using Item = const JsonValue*;
  static Result<int, SqlError> shape(Item v) {  // 1 array, 2 object, 0 other
    return v->kind() == JsonKind::Array ? 1 : v->kind() == JsonKind::Object ? 2 : 0;
  }
  static Result<void, SqlError> elements(Item v, std::vector<Item>& out) {
    for (const JsonValue& e : v->items()) out.push_back(&e);
    return {};
  }
  static Result<std::optional<Item>, SqlError> member(Item v, const std::string& key) {
    if (const JsonValue* m = v->find(key)) return std::optional<Item>(m);
    return std::optional<Item>();
  }
};

struct Bytes {
  using Item = std::string_view;
  static Result<int, SqlError> shape(Item v) {
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v));
    return h.type == JsonbType::Array ? 1 : h.type == JsonbType::Object ? 2 : 0;
  }
  static Result<void, SqlError> elements(Item v, std::vector<Item>& out) {
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v));
    const std::string_view payload = v.substr(h.header_size, static_cast<std::size_t>(h.length));
    for (std::size_t at = 0; at < payload.size();) {
      const JsonbHeader e = VIDU_TRY(jsonb_read_header(payload.substr(at)));
      out.push_back(payload.substr(at, static_cast<std::size_t>(e.item_size())));
      at += static_cast<std::size_t>(e.item_size());
    }
    return {};
  }
  static Result<std::optional<Item>, SqlError> member(Item v, const std::string& key) {
    return jsonb_object_field(v, key);
  }
};

template <class Form>
Result<std::vector<typename Form::Item>, SqlError> select_items(typename Form::Item item, const TextPath& path,
                                                               InterruptContext* ctx) {
  using Item = typename Form::Item;
  std::vector<Item> cur{item};
  std::vector<Item> next, elements;
  std::size_t visited = 0;
  auto poll = [&]() -> Result<void, SqlError> {
    if (ctx && ++visited % 256 == 0) return ctx->poll();
    return {};
  };
  for (const PathSegment& seg : path) {
    next.clear();
    for (Item v : cur) {
      VIDU_TRY(poll());
      const int shape = VIDU_TRY(Form::shape(v));
      if (shape == 1) {
        if (seg.kind == PathSegment::Kind::Index) {
          elements.clear();
          VIDU_TRY(Form::elements(v, elements));
          if (auto at = resolve_position(seg.index, elements.size())) next.push_back(elements[*at]);
        } else if (seg.kind == PathSegment::Kind::Wildcard) {
          VIDU_TRY(Form::elements(v, next));
        }
      } else if (shape == 2 && seg.kind == PathSegment::Kind::Key) {
        if (auto m = VIDU_TRY(Form::member(v, seg.key))) next.push_back(*m);
      }
    }
    cur.swap(next);
  }
  if (!path.empty() && path.back().kind == PathSegment::Kind::Wildcard) {
    next.clear();
    for (Item v : cur) {
      VIDU_TRY(poll());
      if (VIDU_TRY(Form::shape(v)) == 1) VIDU_TRY(Form::elements(v, next));
      else next.push_back(v);
    }
    cur.swap(next);
  }
  return cur;
}

}  // namespace

Result<std::vector<const JsonValue*>, SqlError> select_path_items(const JsonValue& item, const TextPath& path,
                                                                 InterruptContext* ctx) {
  return select_items<Tree>(&item, path, ctx);
}

Result<std::vector<std::string_view>, SqlError> jsonb_select_path_items(std::string_view item, const TextPath& path,
                                                                        InterruptContext* ctx) {
  return select_items<Bytes>(item, path, ctx);
}

}  // namespace viduvurar::sql
