/*
 * Turns SQL arguments into paths or key lists and follows a path through a parsed JSON document.
 * An argument is dispatched on its value tag and, for text, on its first characters; the parsers
 * then build segments that own their keys, so a path outlives the text it came from. The walkers
 * share one stepping routine and return pointers into the caller's document, which must stay alive
 * and unchanged while they are used. A parse or poll error travels up as a Result, while a step
 * that finds nothing is a null pointer.
 */
#include "sql/json/text_path.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {
// Strips every repeat of `c` from each end independently, with no pairing: `""a"` gives `a`, and a
// piece made only of quotes becomes empty. The result is a view into `s`.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

Result<std::string, SqlError> copy_key(std::string_view s, InterruptContext* ctx) {
  return chunked_copy(s, ctx);
}

// Splits the text between the braces at commas. `{}` gives an empty path, which addresses the
// document itself, but an empty piece is still a segment: `{a,}` gives the key `a` and then an
// empty key.
Result<TextPath, SqlError> parse_brace_form(std::string_view inner, InterruptContext* ctx) {
  TextPath path;
  if (inner.empty()) return path;
  std::size_t start = 0;
  while (true) {
    VIDU_TRY(poll_step(ctx));
    const std::size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
    // White space goes first so that the quotes are at the ends. The literal test comes after, so
    // `"1"` in quotes is an index just like a bare 1.
    piece = strip_char(trim_unicode_white_space(piece), '"');
    if (auto i = parse_i64_literal(piece))
      path.push_back(PathSegment::make_index(*i));
    else
      path.push_back(PathSegment::make_key(VIDU_TRY(copy_key(piece, ctx))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return path;
}

}  // namespace

std::optional<std::int64_t> parse_i64_literal(std::string_view t) noexcept {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned; the limit of a negative is 2^63.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t mag = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests mag * 10 + d > limit without computing the product, which could wrap. For a positive
    // literal with mag 922337203685477580, the digit 7 passes (the quotient is the same number)
    // and 8 is refused (the quotient is one less).
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  if (negative) return static_cast<std::int64_t>(0 - mag);  // two's complement: 2^63 gives INT64_MIN
  return static_cast<std::int64_t>(mag);
}

// With three elements, -1 gives 2, while -4 gives -1 and is refused, as is 3. An empty array has
// no valid position.
std::optional<std::size_t> resolve_position(std::int64_t position, std::size_t n) noexcept {
  const auto count = static_cast<std::int64_t>(n);  // sizes fit i64
  // n + position for a negative position never overflows: count >= 0.
  const std::int64_t at = position < 0 ? count + position : position;
  if (at < 0 || at >= count) return std::nullopt;
  return static_cast<std::size_t>(at);
}

Result<TextPath, SqlError> parse_json_text_path(std::string_view text, InterruptContext* ctx) {
  std::string_view s = trim_unicode_white_space(text);
  TextPath path;
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  std::size_t p = 0;
  while (p < s.size()) {
    VIDU_TRY(poll_step(ctx));
    const char c = s[p];
    if (c == '[') {
      // The first `]` ends the step, even inside quotes, so a bracketed key cannot contain one.
      const std::size_t close = s.find(']', p + 1);
      if (close == std::string_view::npos) return Err{SqlError::invalid_value("unterminated index")};
      const std::string_view content = s.substr(p + 1, close - p - 1);
      if (trim_unicode_white_space(content) == "*") {
        path.push_back(PathSegment::wildcard());
      } else if (auto i = parse_i64_literal(content)) {
        // The content is not trimmed for the literal, so `[1]` is an index but `[ 1 ]` is the key
        // " 1 ".
        path.push_back(PathSegment::make_index(*i));
      } else {
        // The order matters: `"'a'"` loses both kinds of quote, while `'"a"'` loses only the
        // apostrophes and keeps its double quotes.
        const std::string_view key = strip_char(strip_char(content, '"'), '\'');
        path.push_back(PathSegment::make_key(VIDU_TRY(copy_key(key, ctx))));
      }
      p = close + 1;
    } else if (c == '.' && p + 1 < s.size()) {
      std::size_t end = p + 1;
      while (end < s.size() && s[end] != '.' && s[end] != '[') ++end;
      // An empty name adds no segment, so `$..a` is the same as `$.a`. `end` is at least p + 1, so
      // the loop moves on either way.
      if (end > p + 1) path.push_back(PathSegment::make_key(VIDU_TRY(copy_key(s.substr(p + 1, end - p - 1), ctx))));
      p = end;
    } else {
      // Also takes a dot that ends the text. In `a.b` the `a` is skipped here and the path is just
      // the key `b`.
      ++p;
    }
  }
  return path;
}

Result<TextPath, SqlError> read_path_argument(const Value& v, InterruptContext* ctx) {
  switch (v.tag()) {
    case ValueTag::Integer: return TextPath{PathSegment::make_index(v.as_int())};
    case ValueTag::Text: {
      const std::string_view t = v.as_text();
      if (!t.empty() && t.front() == '$') return parse_json_text_path(t, ctx);
      // The size test keeps a lone `{` out, for which size - 2 would wrap; it becomes a key
      // instead.
      if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return parse_brace_form(t.substr(1, t.size() - 2), ctx);
      return TextPath{PathSegment::make_key(VIDU_TRY(copy_key(t, ctx)))};
    }
    case ValueTag::Json:
    case ValueTag::Jsonb: {
      JsonValue doc = VIDU_TRY(value_as_json(v, ctx));
      if (doc.kind() != JsonKind::Array) return Err{SqlError::invalid_value("path must be a JSON array")};
      TextPath path;
      path.reserve(doc.items().size());
      for (JsonValue& e : doc.items()) {
        VIDU_TRY(poll_step(ctx));
        if (e.kind() == JsonKind::String) {
          // `doc` is local to this call, so its strings can be moved out. A string such as "1"
          // stays a key here, unlike in the brace form.
          path.push_back(PathSegment::make_key(std::move(e.text())));
        } else if (e.kind() == JsonKind::Number) {
          // The number's own text is parsed, so 1.0 and 1e2 are refused along with integers beyond
          // 64 bits.
          auto i = parse_i64_literal(e.text());
          if (!i) return Err{SqlError::invalid_value("path index out of range")};
          path.push_back(PathSegment::make_index(*i));
        } else {
          return Err{SqlError::invalid_value("path segments must be strings or integers")};
        }
      }
      return path;
    }
    default: return Err{SqlError::type_mismatch("TEXT or path array", fmt_data_type(type_of(v)))};
  }
}

Result<std::vector<std::string>, SqlError> read_key_list(const Value& v, InterruptContext* ctx) {
  switch (v.tag()) {
    case ValueTag::Text: {
      std::vector<std::string> keys;
      // The text is one key as it stands: braces and commas in it are not split.
      keys.push_back(VIDU_TRY(copy_key(v.as_text(), ctx)));
      return keys;
    }
    case ValueTag::Json:
    case ValueTag::Jsonb: {
      JsonValue doc = VIDU_TRY(value_as_json(v, ctx));
      if (doc.kind() != JsonKind::Array) return Err{SqlError::invalid_value("expected JSON text array")};
      std::vector<std::string> keys;
      keys.reserve(doc.items().size());
      for (JsonValue& e : doc.items()) {
        VIDU_TRY(poll_step(ctx));
        if (e.kind() != JsonKind::String) return Err{SqlError::invalid_value("array elements must be strings")};
        keys.push_back(std::move(e.text()));
      }
      return keys;
    }
    default: return Err{SqlError::type_mismatch("TEXT array or JSON array", fmt_data_type(type_of(v)))};
  }
}

Result<std::string, SqlError> path_argument_text(const Value& v, InterruptContext* ctx) {
  if (v.tag() == ValueTag::Text || v.tag() == ValueTag::Json) return chunked_copy(v.as_text(), ctx);
  return Err{SqlError::type_mismatch("TEXT path", fmt_data_type(type_of(v)))};
}

namespace {
// Takes one step down from `cur`, or gives null. A template so that the mutable and const walks
// share the same rules; `key_as_index` matters only on arrays, so an object still looks up "0" as
// a key.
template <class J>
J* step(J& cur, const PathSegment& seg, bool key_as_index) noexcept {
  if (cur.kind() == JsonKind::Object) {
    if (seg.kind != PathSegment::Kind::Key) return nullptr;
    auto& members = cur.members();
    // The binary search relies on members being sorted by `json_key_less`. It gives the first
    // member not less than the key, so equality must still be checked.
    auto it = std::lower_bound(members.begin(), members.end(), seg.key,
                               [](const JsonMember& m, const std::string& k) { return json_key_less(m.key, k); });
    if (it == members.end() || it->key != seg.key) return nullptr;
    return &it->value;
  }
  if (cur.kind() == JsonKind::Array) {
    std::optional<std::int64_t> pos;
    if (seg.kind == PathSegment::Kind::Index) pos = seg.index;
    else if (seg.kind == PathSegment::Kind::Key && key_as_index) pos = parse_i64_literal(seg.key);
    if (!pos) return nullptr;
    auto at = resolve_position(*pos, cur.items().size());
    if (!at) return nullptr;
    return &cur.items()[*at];
  }
  return nullptr;
}

}  // namespace

JsonValue* walk_path(JsonValue& doc, const TextPath& path) noexcept {
  JsonValue* cur = &doc;
  for (const PathSegment& seg : path) {
    cur = step(*cur, seg, false);
    if (!cur) return nullptr;
  }
  return cur;
}

const JsonValue* walk_path(const JsonValue& doc, const TextPath& path) noexcept {
  const JsonValue* cur = &doc;
  for (const PathSegment& seg : path) {
    cur = step(*cur, seg, false);
    if (!cur) return nullptr;
  }
  return cur;
}

// Success may hold a null pointer, meaning that nothing was found; an error comes only from
// polling. Callers must test both. With three elements, the key "-1" selects the last one.
Result<const JsonValue*, SqlError> extract_path(const JsonValue& doc, const TextPath& path, InterruptContext* ctx) {
  const JsonValue* cur = &doc;
  for (const PathSegment& seg : path) {
    VIDU_TRY(poll_step(ctx));
    cur = step(*cur, seg, true);
    if (!cur) return cur;
  }
  return cur;
}

std::optional<JsonValue> extract_path_clone(const JsonValue& doc, const TextPath& path) {
  auto found = extract_path(doc, path, nullptr);
  if (!found || !*found) return std::nullopt;
  // Copies the value found, so the result does not depend on `doc` staying alive.
  return **found;
}

SqlError json_render_error(std::string_view message) {
  return SqlError::invalid_value(fmt::format("JSON render: {}", message));
}

}  // namespace viduvurar::sql
