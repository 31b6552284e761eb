// JsonValue: the in-memory JSON document every JSON operation works on.
//
// Invariants:
// - Six kinds, tagged in this fixed order: null, boolean, number, string,
//   array, object.
// - A number holds its decimal text (ASCII), never a machine value; the text
//   never spells infinity or NaN. Consumers parse it as they need.
// - A string holds UTF-8 text and may contain U+0000.
// - An object's members are kept sorted by key in unsigned byte order (a
//   proper prefix sorts first) and keys are unique: `set` of a present key
//   replaces its value in place. Every traversal visits members in that order.
// - A document owns its whole tree. Copying, assigning and destroying walk
//   the tree with an explicit stack, so documents of any depth (built by
//   functions, not by parsing, which stops at 127 levels) never exhaust the
//   native stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viduvurar::sql {

enum class JsonKind : std::uint8_t { Null = 0, Boolean, Number, String, Array, Object };

struct JsonMember;

class JsonValue {
 public:
  // Defined below JsonMember, which the member lists need complete.
  JsonValue() noexcept;
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // The factories are defined below JsonMember: building a value needs the
  // member type complete.
  static JsonValue null();
  static JsonValue boolean(bool b);
  // The caller gives a valid number text (see the parser's rules).
  static JsonValue number(std::string text) { return with_text(JsonKind::Number, std::move(text)); }
  static JsonValue string(std::string text) { return with_text(JsonKind::String, std::move(text)); }
  static JsonValue array() { return with_kind(JsonKind::Array); }
  static JsonValue object() { return with_kind(JsonKind::Object); }

  JsonKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == JsonKind::Null; }
  bool is_scalar() const noexcept { return kind_ < JsonKind::Array; }
  bool as_bool() const noexcept { return flag_; }
  // The number's text or the string's content.
  const std::string& text() const noexcept { return text_; }
  std::string& text() noexcept { return text_; }

  // Array elements, in order.
  const std::vector<JsonValue>& items() const noexcept { return items_; }
  std::vector<JsonValue>& items() noexcept { return items_; }
  void push(JsonValue v) { items_.push_back(std::move(v)); }

  // Object members, sorted by key. Callers that edit `members()` directly
  // must keep the order and uniqueness (or call `normalize_members`).
  const std::vector<JsonMember>& members() const noexcept { return members_; }
  std::vector<JsonMember>& members() noexcept { return members_; }
  // Inserts or replaces the member with this key.
  void set(std::string key, JsonValue v);
  // The member's value, or null when absent.
  const JsonValue* find(std::string_view key) const noexcept;
  // Sorts members appended in any order by key; of repeated keys the last
  // appended wins.
  void normalize_members();

  // Number of elements or members; 0 for scalars.
  std::size_t size() const noexcept;

 private:
  static JsonValue with_kind(JsonKind k);
  static JsonValue with_text(JsonKind k, std::string text);
  void release_children() noexcept;

  JsonKind kind_ = JsonKind::Null;
  bool flag_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonValue::JsonValue() noexcept = default;
inline JsonValue::JsonValue(JsonValue&& other) noexcept = default;

inline JsonValue JsonValue::with_kind(JsonKind k) {
  JsonValue v;
  v.kind_ = k;
  return v;
}
inline JsonValue JsonValue::with_text(JsonKind k, std::string text) {
  JsonValue v = with_kind(k);
  v.text_ = std::move(text);
  return v;
}
inline JsonValue JsonValue::null() { return JsonValue(); }
inline JsonValue JsonValue::boolean(bool b) {
  JsonValue v = with_kind(JsonKind::Boolean);
  v.flag_ = b;
  return v;
}

// Unsigned byte order of keys: the order of object members.
inline bool json_key_less(std::string_view a, std::string_view b) noexcept { return a < b; }

// Byte equality of two keys, without a library call for the short keys
// objects mostly have.
inline bool json_key_equal(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 8) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 4) {
    std::uint32_t a0, b0, a1, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Structural equality: same kinds; numbers and strings compare texts byte for
// byte ("1" differs from "1.0"); arrays by position; objects member by member
// in key order. Walks with an explicit stack.
bool json_value_eq(const JsonValue& a, const JsonValue& b);

}  // namespace viduvurar::sql
