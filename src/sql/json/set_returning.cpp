/*
 * Collects a set-returning call into memory and selects the items a text path reaches. The first
 * part drains a JsonRowCursor, copying each cell before the next step and starting over when the
 * cursor does. The second runs one template, select_items, over either parsed values (Tree) or
 * stored bytes (Bytes), so both forms follow the same selection rules. Selected items are pointers
 * or views into the document, which must outlive them.
 */
#include "sql/json/set_returning.hpp"

#include <fmt/format.h>

#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning_cursor.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
Result<JsonRowSet, SqlError> json_set_returning_function(std::string_view name, std::span<const Value> args,
                                                         InterruptContext* ctx) {
  JsonRowCursor rows = VIDU_TRY(JsonRowCursor::open(name, args, ctx));
  JsonRowSet out;
  for (std::string_view c : rows.columns()) out.columns.emplace_back(c);
  for (;;) {
    const JsonRowStep step = VIDU_TRY(rows.next());
    if (step == JsonRowStep::End) break;
    if (step == JsonRowStep::Restart) {
      // The rows so far came from a walk the cursor has given up; it hands out every row again
      // from the first, so keeping them would duplicate them.
      out.rows.clear();
      continue;
    }
    JsonRow& row = out.rows.emplace_back();
    row.reserve(rows.cells().size());
    // The copy has to happen here, because a cell's bytes are valid only until the next call of
    // next().
    for (const JsonCell& cell : rows.cells()) row.push_back(VIDU_TRY(json_cell_value(cell, ctx)));
  }
  return out;
}

bool is_json_set_returning_function(std::string_view upper_name) noexcept {
  // The match is exact, so a name that is not upper-cased answers false.
  return JsonRowCursor::columns_of(upper_name).has_value();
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

// Headers are read without a canonical check, so the caller must pass canonical bytes.
struct Bytes {
  using Item = std::string_view;
  static Result<int, SqlError> shape(Item v) {
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v));
    return h.type == JsonbType::Array ? 1 : h.type == JsonbType::Object ? 2 : 0;
  }
  static Result<void, SqlError> elements(Item v, std::vector<Item>& out) {
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(v));
    const std::string_view payload = v.substr(h.header_size, static_cast<std::size_t>(h.length));
    // Items lie back to back, each starting where the previous one ends: with items of 2 and 3
    // bytes, `at` goes 0, 2, 5 and stops.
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

// Breadth-first: `cur` holds the items that matched the path so far and each segment maps it to
// `next`, keeping their order. An item whose shape does not fit the segment drops out without an
// error, and an empty path gives the item itself.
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
          // `elements` is scratch for one array, cleared so that the position is resolved against
          // this array's size alone: -1 in three elements picks position 2.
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
  // One more level is opened after a last wildcard: over [[1,2],3] the loop leaves [1,2] and 3,
  // and this pass gives 1, 2, 3. Arrays nested deeper stay whole, and an empty array vanishes. The
  // empty() test must come first, since back() needs a segment.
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
