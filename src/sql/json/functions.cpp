/*
 * Evaluates the JSON scalar functions over SQL values. An argument is read into a private
 * JsonValue tree, or answered from its JSONB headers where that is enough; the operation then
 * works on the tree. Results leave through two exits that read the interrupt flag: `finish` for a
 * document still to be converted to JSON or JSONB, `finish_value` for a value already built. Set
 * and insert are one algorithm run with different mode and flag, and the part that edits the tree
 * takes no interrupt context, so its caller reads the flag around it.
 */
#include "sql/json/functions.hpp"

#include <fmt/format.h>

#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"

namespace viduvurar::sql {
namespace {
// A document result followed by the final flag check.
Result<Value, SqlError> finish(JsonValue doc, DataType type, InterruptContext* ctx) {
  // The document is moved into the conversion, so callers must not use it afterwards. If the flag
  // is raised during or after the conversion, `v` is dropped and only the error is returned.
  Value v = VIDU_TRY(json_to_sql_value(std::move(doc), type, ctx));
  VIDU_TRY(poll_flag(ctx));
  return v;
}
Result<Value, SqlError> finish_value(Value v, const InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  return v;
}

// The text of a non-NULL key argument: TEXT as is, anything else its display form.
Result<std::string, SqlError> key_text(const Value& v, ValueDisplayFn display) {
  if (v.is(ValueTag::Text)) return std::string(v.as_text());
  // Only non-TEXT keys need `display`; without one the error names the type of the key.
  if (!display) return Err{SqlError::unsupported(fmt::format("JSON key of {}", fmt_data_type(type_of(v))))};
  return display(v);
}

// Counts the items of a JSONB container's payload, stepping over headers.
Result<std::int64_t, SqlError> count_items(std::string_view payload, bool pairs, InterruptContext* ctx) {
  std::int64_t n = 0;
  for (std::size_t at = 0; at < payload.size();) {
    // Polls before items 256, 512 and so on: with 255 items `n` stops at 254 inside the loop and
    // no poll happens.
    if (ctx && (n + 1) % 256 == 0) VIDU_TRY(ctx->poll());
    const JsonbHeader k = VIDU_TRY(jsonb_read_header(payload.substr(at)));
    // Moves past the whole item, nested contents included, so an inner array or object counts as
    // one.
    at += k.item_size();
    if (pairs) {
      const JsonbHeader v = VIDU_TRY(jsonb_read_header(payload.substr(at)));
      at += v.item_size();
    }
    // Once per pair for objects: the key and the value have both been stepped over by now.
    ++n;
  }
  return n;
}

Result<Value, SqlError> container_length(const Value& v, bool object, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  const char* message = object ? "jsonb_object_length called on non-object" : "jsonb_array_length called on non-array";
  if (v.is(ValueTag::Jsonb)) {
    // A JSONB container is counted from item headers alone, without building a tree; other values
    // are read into a document first. Both branches give the same message for a wrong kind.
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v.as_bytes()));
    if (h.type != (object ? JsonbType::Object : JsonbType::Array)) return Err{SqlError::invalid_value(message)};
    const auto n = VIDU_TRY(count_items(v.as_bytes().substr(h.header_size, h.length), object, ctx));
    return finish_value(Value::integer(n), ctx);
  }
  const JsonValue d = VIDU_TRY(value_as_json(v, ctx));
  if (d.kind() != (object ? JsonKind::Object : JsonKind::Array)) return Err{SqlError::invalid_value(message)};
  return finish_value(Value::integer(static_cast<std::int64_t>(d.size())), ctx);
}

// The new value of set/insert: TEXT is parsed as JSON text.
Result<JsonValue, SqlError> new_value_document(const Value& v, ValueDisplayFn display, InterruptContext* ctx) {
  // A TEXT value of 5 therefore becomes the number 5, and a JSON string must arrive with its own
  // double quotes. Text that does not parse fails the whole call.
  if (v.is(ValueTag::Text)) return parse_json(v.as_text(), ctx);
  return value_to_json(v, ctx, display);
}

// Reads document, path and new value in that order, so when several are bad the first one decides
// the error. All three are read before the tree is touched.
Result<Value, SqlError> set_or_insert(const Value& doc, const Value& path, const Value& new_value, bool insert_mode,
                                      bool flag, DataType type, ValueDisplayFn display, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const TextPath p = VIDU_TRY(read_path_argument(path, ctx));
  JsonValue nv = VIDU_TRY(new_value_document(new_value, display, ctx));
  // The edit below takes no context and cannot poll, so the flag is read directly before and after
  // it.
  VIDU_TRY(poll_flag(ctx));
  VIDU_TRY(set_or_insert_at_path(d, p, std::move(nv), insert_mode, flag));
  VIDU_TRY(poll_flag(ctx));
  return finish(std::move(d), type, ctx);
}

}  // namespace

// The source value becomes a document first and `type` matters only in `finish`, so the JSON and
// JSONB forms share one conversion.
Result<Value, SqlError> eval_to_json(const Value& v, DataType type, ValueDisplayFn display, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  return finish(VIDU_TRY(value_to_json(v, ctx, display)), type, ctx);
}

Result<Value, SqlError> eval_json_object(std::span<const Value> args, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  if (args.size() != 1 && args.size() != 2)
    return Err{SqlError::invalid_value("json_object requires 1 or 2 arguments")};
  JsonValue obj = JsonValue::object();
  if (args.size() == 1) {
    JsonValue arr = VIDU_TRY(value_as_json(args[0], ctx));
    if (arr.kind() != JsonKind::Array) return Err{SqlError::invalid_value("json_object expects text array")};
    auto& items = arr.items();
    // One flat array of alternating keys and values. The bound `i + 1 < size` keeps `items[i + 1]`
    // in range and also makes an empty array give an empty object.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      VIDU_TRY(poll_step(ctx));
      if (items[i].kind() != JsonKind::String) return Err{SqlError::invalid_value("json_object key must be string")};
      // `arr` is a local tree, so its strings and values can be moved out. `set` replaces on a
      // repeated key: ["a",1,"a",2] gives {"a":2}. Values keep their JSON kind here, unlike in the
      // two-list form.
      obj.set(std::move(items[i].text()), std::move(items[i + 1]));
    }
  } else {
    // Two parallel lists: `keys[i]` goes with `values[i]`, and each value becomes a JSON string,
    // even one that looks like a number.
    std::vector<std::string> keys = VIDU_TRY(read_key_list(args[0], ctx));
    std::vector<std::string> values = VIDU_TRY(read_key_list(args[1], ctx));
    if (keys.size() != values.size())
      return Err{SqlError::invalid_value("json_object: keys and values must be same length")};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      VIDU_TRY(poll_step(ctx));
      obj.set(std::move(keys[i]), JsonValue::string(std::move(values[i])));
    }
  }
  return finish(std::move(obj), DataType::of(ValueTag::Json), ctx);
}

Result<Value, SqlError> eval_jsonb_build_array(std::span<const Value> args, DataType type, ValueDisplayFn display,
                                               InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  JsonValue arr = JsonValue::array();
  arr.items().reserve(args.size());
  for (const Value& a : args) arr.push(VIDU_TRY(value_to_json(a, ctx, display)));
  return finish(std::move(arr), type, ctx);
}

Result<Value, SqlError> eval_jsonb_build_object(std::span<const Value> args, DataType type, ValueDisplayFn display,
                                                InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  if (args.size() % 2 != 0)
    return Err{SqlError::invalid_value("jsonb_build_object requires an even number of arguments")};
  JsonValue obj = JsonValue::object();
  for (std::size_t i = 0; i < args.size(); i += 2) {
    VIDU_TRY(poll_step(ctx));
    // A NULL key drops its pair before the value is converted, so that value cannot raise an
    // error. The arguments ('a', 1, NULL, 2) give {"a":1}.
    if (args[i].is_null()) continue;
    std::string key = VIDU_TRY(key_text(args[i], display));
    obj.set(std::move(key), VIDU_TRY(value_to_json(args[i + 1], ctx, display)));
  }
  return finish(std::move(obj), type, ctx);
}

Result<Value, SqlError> eval_json_valid(const Value& v, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  if (!v.is(ValueTag::Text) && !v.is(ValueTag::Json)) return finish_value(Value::boolean(false), ctx);
  // Only the outcome of the scan matters, so no document is built.
  auto parsed = scan_json_text(v.as_text(), ctx);
  if (!parsed) {
    // Only InvalidValue means "not JSON" and becomes false. Errors of other kinds are passed on,
    // since they say nothing about the text.
    if (parsed.error().kind() == SqlError::Kind::InvalidValue) return finish_value(Value::boolean(false), ctx);
    return Err{std::move(parsed.error())};
  }
  return finish_value(Value::boolean(true), ctx);
}

Result<Value, SqlError> eval_json_typeof(const Value& v, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  // Indexed by the numeric value of JsonbType, which has separate tags for true and false and for
  // integer and real; hence the doubled names. `kByKind` follows JsonKind instead. Reordering
  // either enum requires the same change in its table.
  static constexpr const char* kByHeader[] = {"null",   "boolean", "boolean", "number",
                                              "number", "string",  "array",   "object"};
  static constexpr const char* kByKind[] = {"null", "boolean", "number", "string", "array", "object"};
  if (v.is(ValueTag::Jsonb)) {
    // The outermost header already holds the type, so the payload is neither decoded nor checked.
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v.as_bytes()));
    return finish_value(Value::text(kByHeader[static_cast<int>(h.type)]), ctx);
  }
  const JsonValue d = VIDU_TRY(value_as_json(v, ctx));
  return finish_value(Value::text(kByKind[static_cast<int>(d.kind())]), ctx);
}

Result<Value, SqlError> eval_jsonb_array_length(const Value& v, InterruptContext* ctx) {
  return container_length(v, false, ctx);
}

Result<Value, SqlError> eval_jsonb_object_length(const Value& v, InterruptContext* ctx) {
  return container_length(v, true, ctx);
}

Result<Value, SqlError> eval_json_pretty(const Value& v, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  const JsonValue d = VIDU_TRY(value_as_json(v, ctx));
  return finish_value(Value::text(VIDU_TRY(render_json(d, true, ctx))), ctx);
}

Result<Value, SqlError> eval_json_extract(const Value& doc, const Value& path, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  // Tested before the document is read, so a path of the wrong type is reported even when the
  // document is malformed.
  if (!path.is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT path", fmt_data_type(type_of(path)))};
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const TextPath p = VIDU_TRY(parse_json_text_path(path.as_text(), ctx));
  // `found` points into `d`, which must stay alive until the text has been made.
  const JsonValue* found = VIDU_TRY(extract_path(d, p, ctx));
  if (!found) return finish_value(Value::null(), ctx);
  return finish_value(VIDU_TRY(json_value_as_text(*found, ctx)), ctx);
}

Result<Value, SqlError> eval_json_extract_path(std::span<const Value> args, DataType type, bool text_mode,
                                               ValueDisplayFn display, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  const JsonValue d = VIDU_TRY(value_as_json(args[0], ctx));
  // `cur` goes down one level per key and points into `d` throughout. With no keys it stays at the
  // root and the whole document is the result. `args` must hold at least the document.
  const JsonValue* cur = &d;
  for (std::size_t i = 1; i < args.size(); ++i) {
    VIDU_TRY(poll_step(ctx));
    if (args[i].is_null()) return finish_value(Value::null(), ctx);
    // The key is made into text before the kind of `cur` is known, so a key without a text form is
    // an error even where the result would be NULL.
    const std::string key = VIDU_TRY(key_text(args[i], display));
    if (cur->kind() == JsonKind::Array) {
      const auto pos = parse_i64_literal(key);
      // On an array a key that is not an integer is an error, while a position without an element
      // gives NULL. The same key on a scalar gives NULL.
      if (!pos) return Err{SqlError::invalid_value(fmt::format("array path key not integer: {}", key))};
      const auto at = resolve_position(*pos, cur->items().size());
      if (!at) return finish_value(Value::null(), ctx);
      cur = &cur->items()[*at];
    } else if (cur->kind() == JsonKind::Object) {
      cur = cur->find(key);
      if (!cur) return finish_value(Value::null(), ctx);
    } else {
      return finish_value(Value::null(), ctx);
    }
  }
  if (text_mode) return finish_value(VIDU_TRY(json_value_as_text(*cur, ctx)), ctx);
  // Copies the subtree, because `cur` points into the const tree `d`.
  return finish(*cur, type, ctx);
}

Result<void, SqlError> strip_json_nulls(JsonValue& doc, InterruptContext* ctx) {
  // Holds addresses of values inside the tree. They stay valid because each object is compacted
  // and resized before the addresses of its members are pushed, and handling a child changes only
  // that child's own lists.
  std::vector<JsonValue*> work{&doc};
  while (!work.empty()) {
    JsonValue* v = work.back();
    work.pop_back();
    VIDU_TRY(poll_step(ctx));
    if (v->kind() == JsonKind::Array) {
      for (JsonValue& e : v->items()) work.push_back(&e);
    } else if (v->kind() == JsonKind::Object) {
      auto& members = v->members();
      // Compacts in place and keeps the order, so members stay sorted by key. For
      // {"a":null,"b":1}, index 0 is skipped, index 1 moves to slot 0, `kept` ends at 1 and the
      // resize drops the rest. An interrupt in this loop leaves moved-from members behind, so
      // after an error the document must be discarded.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        VIDU_TRY(poll_step(ctx));
        if (members[i].value.is_null()) continue;
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
      members.resize(kept);
      // Runs after the nulls are gone. An object that becomes empty here stays: {"a":{"b":null}}
      // turns into {"a":{}}.
      for (JsonMember& m : members) work.push_back(&m.value);
    }
  }
  return {};
}

Result<Value, SqlError> eval_json_strip_nulls(const Value& v, DataType type, InterruptContext* ctx) {
  VIDU_TRY(poll_flag(ctx));
  JsonValue d = VIDU_TRY(value_as_json(v, ctx));
  VIDU_TRY(strip_json_nulls(d, ctx));
  return finish(std::move(d), type, ctx);
}

Result<void, SqlError> set_or_insert_at_path(JsonValue& doc, const TextPath& path, JsonValue new_value,
                                             bool insert_mode, bool flag) {
  if (path.empty()) return {};
  // Walks to the container that holds the last segment; the early return above makes `end() - 1`
  // valid. If that container is missing the document stays as it is: missing levels on the way are
  // not created.
  JsonValue* parent = walk_path(doc, TextPath(path.begin(), path.end() - 1));
  if (!parent) return {};
  const PathSegment& last = path.back();
  if (parent->kind() == JsonKind::Array && last.kind == PathSegment::Kind::Index) {
    auto& items = parent->items();
    const auto n = static_cast<std::int64_t>(items.size());
    std::int64_t i = last.index;
    // With n = 3, index -3 is the first element, but -4 gives -1 and lies before it. Insert then
    // always prepends, whatever `flag` says; set prepends only when it may create.
    if (i < 0 && n + i < 0) {  // before the first element; n + i never overflows
      if (!insert_mode && !flag) return {};
      items.insert(items.begin(), std::move(new_value));
      return {};
    }
    if (i < 0) i += n;
    // Positions past the end all become n: with n = 3, index 9 becomes 3, which is an append for
    // insert and "missing" for set.
    if (i > n) i = n;
    if (insert_mode) {
      // Inserting after element i means position i + 1. When i is already n there is no element to
      // follow, so it stays n and the iterator never passes the end.
      const std::int64_t at = (flag && i < n) ? i + 1 : i;
      items.insert(items.begin() + at, std::move(new_value));
    } else if (i < n) {
      items[static_cast<std::size_t>(i)] = std::move(new_value);
    } else if (flag) {
      items.push_back(std::move(new_value));
    }
    return {};
  }
  if (parent->kind() == JsonKind::Object && last.kind == PathSegment::Kind::Key) {
    const bool exists = parent->find(last.key) != nullptr;
    if (exists && insert_mode)
      return Err{SqlError::invalid_value("cannot replace existing key; jsonb_set replaces a key's value")};
    // Set replaces a present key and adds an absent one only with `flag`. Insert gets here only
    // for an absent key and adds it with either flag.
    if (exists || insert_mode || flag) parent->set(last.key, std::move(new_value));
  }
  // Also reached when the segment does not fit the container, such as a key on an array or an
  // index on an object: no change and no error.
  return {};
}

Result<Value, SqlError> eval_jsonb_set(const Value& doc, const Value& path, const Value& new_value,
                                       bool create_missing, DataType type, ValueDisplayFn display,
                                       InterruptContext* ctx) {
  return set_or_insert(doc, path, new_value, false, create_missing, type, display, ctx);
}

Result<Value, SqlError> eval_jsonb_insert(const Value& doc, const Value& path, const Value& new_value,
                                          bool insert_after, DataType type, ValueDisplayFn display,
                                          InterruptContext* ctx) {
  return set_or_insert(doc, path, new_value, true, insert_after, type, display, ctx);
}

}  // namespace viduvurar::sql
