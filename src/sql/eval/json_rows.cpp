/*
 * Turns JSON into rows of SQL values in two ways. Population walks a table's columns, looks each
 * one up in an object and converts the member it finds. JSON_TABLE works in `table_rows`, a
 * template that calls itself for NESTED columns and reaches items only through `TreeItems` or
 * `BytesItems`, so a parsed document and JSONB bytes share one row-building algorithm.
 * `leaf_count`, `json_table_column_names` and `table_rows` must agree on the depth-first order of
 * leaf columns, because a row carries its values by position alone. Parsed column paths are kept
 * in a per-thread cache.
 */
#include "sql/eval/json_rows.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "sql/convert/cast.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::eval {
namespace {

using sql::DataType;
using sql::InterruptContext;
using sql::JsonKind;
using sql::JsonTableColumn;
using sql::JsonValue;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

// The value population converts with CAST.
Result<Value, SqlError> intermediate_value(const JsonValue& v, InterruptContext* ctx) {
  switch (v.kind()) {
    case JsonKind::Null: return Value::null();
    case JsonKind::Boolean: return Value::boolean(v.as_bool());
    case JsonKind::Number: {
      // The integer reading is tried first, so 42 becomes INTEGER and not REAL; 1.5 fails it and
      // goes on to the double, and 1e400, beyond the range of a double, ends as NULL instead of an
      // error.
      if (auto i = sql::parse_i64_literal(v.text())) return Value::integer(*i);
      auto d = sql::json_number_as_f64(v.text());
      if (d && std::isfinite(*d)) return Value::real(*d);
      return Value::null();
    }
    case JsonKind::String: return Value::text(VIDU_TRY(sql::chunked_copy(v.text(), ctx)));
    default: return Value::text(VIDU_TRY(sql::render_json(v, false, ctx)));
  }
}

// Number of output positions a column list takes. A NESTED column has no position of its own and
// counts as the sum of its children: a, NESTED(b, c), d gives 1 + 2 + 1 = 4.
std::size_t leaf_count(std::span<const JsonTableColumn> columns) {
  std::size_t n = 0;
  for (const JsonTableColumn& c : columns)
    n += c.kind == JsonTableColumn::Kind::Nested ? leaf_count(c.columns) : 1;
  return n;
}

// Where a value of JSON text becomes the column's type: only where text
// converts implicitly (dates, times, intervals, JSON); a number, boolean or
// structure never comes from text.
Result<Value, SqlError> json_table_text_value(Value text, DataType ty) {
  if (ty.tag == ValueTag::Text) return text;
  // INTEGER, REAL and BOOLEAN skip the coercion and go straight to the error, so the string "5" is
  // refused for an INTEGER column although a cast might accept it.
  if (ty.tag != ValueTag::Integer && ty.tag != ValueTag::Real && ty.tag != ValueTag::Boolean) {
    if (auto c = sql::coerce_value(std::move(text), ty)) return std::move(*c);
  }
  return Err{SqlError::invalid_value(fmt::format("JSON_TABLE: cannot coerce value to {}", sql::fmt_data_type(ty)))};
}

// The value of a named column from the first item its path selected.
Result<Value, SqlError> json_table_value(const JsonValue& v, DataType ty, InterruptContext* ctx) {
  // Tested before the column type, so JSON null gives NULL for a JSON or JSONB column too, not a
  // document holding null.
  if (v.is_null()) return Value::null();
  switch (ty.tag) {
    case ValueTag::Integer:
      if (v.kind() == JsonKind::Number) {
        auto i = sql::parse_i64_literal(v.text());
        // A number that does not fit the column is an error here, unlike in `intermediate_value`,
        // which falls back to REAL or NULL.
        if (!i) return Err{SqlError::invalid_value("JSON_TABLE: number not i64")};
        return Value::integer(*i);
      }
      // A kind that does not match the type leaves the switch and is tried as text below; for
      // INTEGER, REAL and BOOLEAN that always ends in the coercion error.
      break;
    case ValueTag::Real:
      if (v.kind() == JsonKind::Number) {
        auto d = sql::json_number_as_f64(v.text());
        if (!d || !std::isfinite(*d)) return Err{SqlError::invalid_value("JSON_TABLE: number not f64")};
        return Value::real(*d);
      }
      break;
    case ValueTag::Text:
      if (v.kind() == JsonKind::String) return Value::text(VIDU_TRY(sql::chunked_copy(v.text(), ctx)));
      break;
    case ValueTag::Boolean:
      if (v.kind() == JsonKind::Boolean) return Value::boolean(v.as_bool());
      break;
    case ValueTag::Json:
    case ValueTag::Jsonb: return sql::json_to_sql_value(v, ty, ctx);
    default: break;
  }
  // A string gives its bare characters and anything else its rendered JSON, so a TEXT column
  // receives true or an array as JSON text.
  Value text = v.kind() == JsonKind::String ? Value::text(VIDU_TRY(sql::chunked_copy(v.text(), ctx)))
                                            : Value::text(VIDU_TRY(sql::render_json(v, false, ctx)));
  return json_table_text_value(std::move(text), ty);
}

// `json_table_value` of the decoded item, read from one item of canonical
// JSONB bytes: a number's text is the one decoding would give.
Result<Value, SqlError> jsonb_table_value(std::string_view item, DataType ty, InterruptContext* ctx) {
  const sql::JsonbHeader h = VIDU_TRY(sql::jsonb_read_header(item));
  // The payload is a view into the item and nothing is copied yet; for a string it is the
  // characters themselves, without quotes.
  const std::string_view payload = item.substr(h.header_size, static_cast<std::size_t>(h.length));
  using sql::JsonbType;
  if (h.type == JsonbType::Null) return Value::null();
  std::string number;  // a number's decoded text
  if (h.type == JsonbType::Integer || h.type == JsonbType::Real) {
    std::uint64_t bits = 0;
    // Puts the eight payload bytes together lowest first, whatever the byte order of the machine:
    // bytes 01 02 followed by six zeros give 0x0201 = 513.
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(payload[k])) << (8 * k);
    if (h.type == JsonbType::Integer) {
      number = std::to_string(static_cast<std::int64_t>(bits));
    } else {
      double d;
      // Copies the bit pattern into the double; a numeric cast would convert the integer's value
      // instead.
      std::memcpy(&d, &bits, 8);
      number = sql::json_float_text(d);
    }
  }
  // The text doubles as the flag for a number, since it is filled only for the Integer and Real
  // types. Going through text lets the cases below apply the same parsers as `json_table_value`,
  // so both readers accept and refuse the same numbers.
  const bool is_number = !number.empty();
  switch (ty.tag) {
    case ValueTag::Integer:
      if (is_number) {
        auto i = sql::parse_i64_literal(number);
        if (!i) return Err{SqlError::invalid_value("JSON_TABLE: number not i64")};
        return Value::integer(*i);
      }
      break;
    case ValueTag::Real:
      if (is_number) {
        auto d = sql::json_number_as_f64(number);
        if (!d || !std::isfinite(*d)) return Err{SqlError::invalid_value("JSON_TABLE: number not f64")};
        return Value::real(*d);
      }
      break;
    case ValueTag::Text:
      if (h.type == JsonbType::String) return Value::text(VIDU_TRY(sql::chunked_copy(payload, ctx)));
      break;
    case ValueTag::Boolean:
      if (h.type == JsonbType::True || h.type == JsonbType::False) return Value::boolean(h.type == JsonbType::True);
      break;
    // The whole item is copied, header included, because the column value must be a complete JSONB
    // document and not just its payload.
    case ValueTag::Jsonb: return Value::jsonb(VIDU_TRY(sql::chunked_copy(item, ctx)));
    default: break;
  }
  // A JSON column is left out here because it needs the string as JSON text, quoted and escaped,
  // which the rendering below produces; other types want the bare characters.
  if (h.type == JsonbType::String && ty.tag != ValueTag::Json)
    return json_table_text_value(Value::text(VIDU_TRY(sql::chunked_copy(payload, ctx))), ty);
  std::string out;  // the compact text
  if (!VIDU_TRY(sql::jsonb_to_text(item, out, ctx, true))) return Err{SqlError::invalid_value("JSONB item changed")};
  if (ty.tag == ValueTag::Json) return Value::json(out);
  return json_table_text_value(Value::text(out), ty);
}

// How the rows read items: a parsed document, or canonical JSONB bytes.
struct TreeItems {
  using Item = const JsonValue*;
  // Items are pointers to parsed values, so the document must outlive the row building.
  static Result<std::vector<Item>, SqlError> select(Item item, const sql::TextPath& path, InterruptContext* ctx) {
    return sql::select_path_items(*item, path, ctx);
  }
  static Result<Value, SqlError> value(Item item, DataType ty, InterruptContext* ctx) {
    return json_table_value(*item, ty, ctx);
  }
};
// Same interface as `TreeItems`, with each item a view into the JSONB bytes; those bytes must stay
// in place while rows are built.
struct BytesItems {
  using Item = std::string_view;
  static Result<std::vector<Item>, SqlError> select(Item item, const sql::TextPath& path, InterruptContext* ctx) {
    return sql::jsonb_select_path_items(item, path, ctx);
  }
  static Result<Value, SqlError> value(Item item, DataType ty, InterruptContext* ctx) {
    return jsonb_table_value(item, ty, ctx);
  }
};

// A column's path, parsed once per text (the parse is a function of the
// text alone); failures are not kept and are reported again. The pointer is
// valid until the next call.
Result<const sql::TextPath*, SqlError> column_path(const std::string& text, InterruptContext* ctx) {
  // One cache per thread, so no lock is needed. The search is linear, which the limit of 64
  // entries keeps short.
  thread_local std::vector<std::pair<std::string, sql::TextPath>> cache;
  for (const auto& [t, p] : cache)
    if (t == text) return &p;
  sql::TextPath parsed = VIDU_TRY(sql::parse_json_text_path(text, ctx));
  // The 65th distinct path empties the cache before it is added. This, or a reallocation in
  // `emplace_back`, is what ends the life of pointers handed out earlier.
  if (cache.size() >= 64) cache.clear();
  cache.emplace_back(text, std::move(parsed));
  return &cache.back().second;
}

// Declared ahead because the public entry points below call it before its definition, which stands
// in the reopened unnamed namespace.
template <class Items>
Result<void, SqlError> table_rows(typename Items::Item item, std::span<const JsonTableColumn> columns,
                                  std::int64_t ordinality, std::vector<JsonRow>& rows, InterruptContext* ctx);

}  // namespace

// Only builds the error. `json_populate_record` does not raise it, so a caller that wants a
// non-object refused has to check the kind itself.
SqlError populate_record_requires_object() {
  return SqlError::invalid_value("jsonb_populate_record requires JSON object");
}
SqlError populate_recordset_requires_array() {
  return SqlError::invalid_value("jsonb_populate_recordset requires JSON array");
}

Result<JsonRow, SqlError> json_populate_record(const JsonValue& object, std::span<const sql::ColumnDef> columns,
                                               InterruptContext* ctx) {
  VIDU_TRY(sql::poll_flag(ctx));
  JsonRow row;
  row.reserve(columns.size());
  for (const sql::ColumnDef& col : columns) {
    VIDU_TRY(sql::poll_step(ctx));
    // A value that is not an object has no members, so every column of the row becomes NULL.
    const JsonValue* m = object.kind() == JsonKind::Object ? object.find(col.name) : nullptr;
    if (!m || m->is_null()) {
      row.push_back(Value::null());
      continue;
    }
    const ValueTag tag = col.data_type.tag;
    if (tag == ValueTag::Text && m->kind() == JsonKind::String) {
      row.push_back(Value::text(VIDU_TRY(sql::chunked_copy(m->text(), ctx))));
    } else if (tag == ValueTag::Json || tag == ValueTag::Jsonb) {
      row.push_back(VIDU_TRY(sql::json_to_sql_value(*m, col.data_type, ctx)));
    } else {
      // A TEXT column given a number also comes this way, so its text is what the cast makes of
      // the INTEGER or REAL, not the spelling in the document.
      const Value mid = VIDU_TRY(intermediate_value(*m, ctx));
      row.push_back(VIDU_TRY(sql::cast_value(mid, col.data_type)));
      // `cast_value` takes no context, so the flag is read as soon as it returns.
      VIDU_TRY(sql::poll_flag(ctx));
    }
  }
  VIDU_TRY(sql::poll_flag(ctx));
  return row;
}

// All or nothing: one element that is not an object, null included, fails the call and the rows
// already built are dropped.
Result<std::vector<JsonRow>, SqlError> populate_recordset_rows(std::span<const JsonValue> elements,
                                                               std::span<const sql::ColumnDef> columns,
                                                               InterruptContext* ctx) {
  std::vector<JsonRow> rows;
  rows.reserve(elements.size());
  for (const JsonValue& e : elements) {
    VIDU_TRY(sql::poll_step(ctx));
    if (e.kind() != JsonKind::Object)
      return Err{SqlError::invalid_value("jsonb_populate_recordset array elements must be objects")};
    rows.push_back(VIDU_TRY(json_populate_record(e, columns, ctx)));
  }
  return rows;
}

// Gives the names in the order of the row positions. Nested names are spliced in where their
// NESTED column stands, so a, NESTED(b, c), d yields a, b, c, d.
std::vector<std::string> json_table_column_names(std::span<const JsonTableColumn> columns) {
  std::vector<std::string> names;
  for (const JsonTableColumn& c : columns) {
    if (c.kind == JsonTableColumn::Kind::Nested) {
      auto inner = json_table_column_names(c.columns);
      names.insert(names.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    } else {
      names.push_back(c.name);
    }
  }
  return names;
}

Result<void, SqlError> json_table_rows(const JsonValue& item, std::span<const JsonTableColumn> columns,
                                       std::int64_t ordinality, std::vector<JsonRow>& rows, InterruptContext* ctx) {
  return table_rows<TreeItems>(&item, columns, ordinality, rows, ctx);
}

Result<void, SqlError> jsonb_table_rows(std::string_view item, std::span<const JsonTableColumn> columns,
                                        std::int64_t ordinality, std::vector<JsonRow>& rows, InterruptContext* ctx) {
  return table_rows<BytesItems>(item, columns, ordinality, rows, ctx);
}

namespace {

// Works in two phases: first each column is evaluated on its own into an `Entry`, then the entries
// are combined into full rows. A successful call appends at least one row, and `rows` is touched
// only once nothing more can fail with an error, which lets callers rely on a failure leaving it
// unchanged.
template <class Items>
Result<void, SqlError> table_rows(typename Items::Item item, std::span<const JsonTableColumn> columns,
                                  std::int64_t ordinality, std::vector<JsonRow>& rows, InterruptContext* ctx) {
  struct Entry {
    // Position of the entry's first value in the row. For a, NESTED(b, c), d the entries start at
    // 0, 1 and 3, and the width is 4.
    std::size_t start = 0;
    bool nested = false;
    Value scalar;
    std::vector<JsonRow> nested_rows;
  };
  std::vector<Entry> entries;
  entries.reserve(columns.size());
  std::size_t width = 0;
  for (const JsonTableColumn& c : columns) {
    VIDU_TRY(sql::poll_step(ctx));
    Entry e;
    e.start = width;
    if (c.kind == JsonTableColumn::Kind::Ordinality) {
      e.scalar = Value::integer(ordinality);
      width += 1;
    } else if (c.kind == JsonTableColumn::Kind::Named) {
      const sql::TextPath* path = VIDU_TRY(column_path(c.path, ctx));
      const auto found = VIDU_TRY(Items::select(item, *path, ctx));
      // EXISTS asks only whether the path selected something, so the value is not converted and
      // cannot fail on its type.
      if (c.exists) e.scalar = Value::boolean(!found.empty());
      else if (!found.empty()) e.scalar = VIDU_TRY(Items::value(found.front(), c.ty, ctx));
      width += 1;
    } else {
      e.nested = true;
      const std::size_t w = leaf_count(c.columns);
      const sql::TextPath* path = VIDU_TRY(column_path(c.path, ctx));
      // The path is used up here, before the recursion below calls `column_path` again and may
      // invalidate the pointer.
      const auto found = VIDU_TRY(Items::select(item, *path, ctx));
      for (std::size_t j = 0; j < found.size(); ++j) {
        VIDU_TRY(sql::poll_step(ctx));
        // Ordinality starts again at 1 for each parent item and counts the items this path
        // selected.
        VIDU_TRY(table_rows<Items>(found[j], c.columns, static_cast<std::int64_t>(j + 1), e.nested_rows, ctx));
      }
      // Keeps the list from being empty; an empty one would leave `pick` nothing to index in the
      // product below.
      if (e.nested_rows.empty()) e.nested_rows.push_back(JsonRow(w, Value::null()));
      width += w;
    }
    entries.push_back(std::move(e));
  }
  std::vector<std::size_t> nested_at;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].nested) nested_at.push_back(i);
  JsonRow base(width, Value::null());
  for (const Entry& e : entries)
    if (!e.nested) base[e.start] = e.scalar;
  // This return is also what lets the loop below end: with no nested list its inner loop would
  // never run and never reach the return.
  if (nested_at.empty()) {
    rows.push_back(std::move(base));
    return {};
  }
  // The cross product of the nested row lists, last list fastest.
  std::vector<JsonRow> out;
  std::vector<std::size_t> pick(nested_at.size(), 0);
  while (true) {
    VIDU_TRY(sql::poll_step(ctx));
    JsonRow row = base;
    for (std::size_t k = 0; k < nested_at.size(); ++k) {
      const Entry& e = entries[nested_at[k]];
      const JsonRow& chosen = e.nested_rows[pick[k]];
      // Each nested row is exactly as wide as its `leaf_count`, so the copy stays within the
      // positions reserved for this entry.
      for (std::size_t x = 0; x < chosen.size(); ++x) row[e.start + x] = chosen[x];
    }
    out.push_back(std::move(row));
    // Advances `pick` like an odometer. With lists of 2 and 3 rows it runs (0,0), (0,1), (0,2),
    // (1,0), (1,1), (1,2), six rows in all; then both positions wrap, and a wrap at position 0
    // means every combination is done.
    std::size_t k = nested_at.size();
    while (k > 0) {
      --k;
      if (++pick[k] < entries[nested_at[k]].nested_rows.size()) break;
      pick[k] = 0;
      if (k == 0) {
        rows.insert(rows.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
        return {};
      }
    }
  }
}

}  // namespace

}  // namespace viduvurar::eval
