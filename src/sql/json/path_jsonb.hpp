// Reading a JSONB value in place while a SQL/JSON path is evaluated over it,
// instead of decoding it into a JsonValue first.
//
// `jsonb_readable_in_place` walks the bytes once, before evaluation, and
// accepts them only when reading them in place observes exactly what
// decoding them (`decode_jsonb`) would give:
// - every header is well formed and its item fits inside its container and
//   the value (no trailing bytes); every object key is a string item and is
//   followed by a value;
// - strings and keys are UTF-8 and reals finite (decoding refuses others);
// - the keys of each object are strictly ascending in unsigned byte order:
//   decoding sorts members and keeps the last of repeated keys, so only then
//   is the stored order the decoded order (the encoder always writes it so);
// - nesting is at most `kJsonbInPlaceDepth` containers deep.
// Bytes that fail any check are decoded as before, so their errors and
// results stay those of the decoder.
//
// `JsonbRef` is the first byte of one item inside accepted bytes. Its readers
// do no bounds checks: they rely on that walk. The bytes must outlive every
// reference (the caller's argument value does, for one evaluation).
//
// Number texts are those the decoder makes: an integer in decimal, a real in
// `append_json_float`'s form, so a compared or printed number is the same
// text either way.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/jsonb.hpp"

namespace viduvurar::sql {

inline constexpr int kJsonbInPlaceDepth = 64;

bool jsonb_readable_in_place(std::string_view bytes) noexcept;

// The same check limited to what a path with a root footprint
// (path_footprint.hpp: it observes a root object only through the members
// `keys`, ascending) can read: the root object's headers, keys and key order
// in full, and only the values of those members in depth. The decoding route
// of such a path decodes just those members, so bytes accepted here read in
// place exactly as that route decodes them. A root that is no object gets the
// full check (that route then decodes it whole).
bool jsonb_members_readable_in_place(std::string_view bytes, std::span<const std::string_view> keys) noexcept;

namespace path_jsonb_detail {

inline std::uint64_t read_le(const char* p, int n) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace path_jsonb_detail

// Unsigned byte order of keys (json_key_less), inline for the short keys
// of documents: <0, 0 or >0.
inline int key_compare(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

class JsonbRef {
 public:
  JsonbRef() = default;
  explicit JsonbRef(const char* p) noexcept : p_(p) {}
  const char* data() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  JsonbType type() const noexcept { return static_cast<JsonbType>(static_cast<unsigned char>(*p_) >> 4); }
  JsonKind kind() const noexcept {
    switch (type()) {
      case JsonbType::Null: return JsonKind::Null;
      case JsonbType::True:
      case JsonbType::False: return JsonKind::Boolean;
      case JsonbType::Integer:
      case JsonbType::Real: return JsonKind::Number;
      case JsonbType::String: return JsonKind::String;
      case JsonbType::Array: return JsonKind::Array;
      case JsonbType::Object: return JsonKind::Object;
    }
    return JsonKind::Null;
  }
  std::size_t header_size() const noexcept {
    const unsigned code = static_cast<unsigned char>(*p_) & 15;
    if (code < 12) return 1;
    static constexpr std::size_t kExtra[4] = {1, 2, 4, 8};
    return 1 + kExtra[code - 12];
  }
  std::size_t payload_size() const noexcept {
    const JsonbType t = type();
    if (t <= JsonbType::False) return 0;
    if (t <= JsonbType::Real) return 8;
    const unsigned code = static_cast<unsigned char>(*p_) & 15;
    if (code < 12) return code;
    static constexpr int kExtra[4] = {1, 2, 4, 8};
    return static_cast<std::size_t>(path_jsonb_detail::read_le(p_ + 1, kExtra[code - 12]));
  }
  std::size_t size() const noexcept { return header_size() + payload_size(); }
  const char* payload() const noexcept { return p_ + header_size(); }
  const char* end() const noexcept { return payload() + payload_size(); }
  std::string_view bytes() const noexcept { return {p_, size()}; }

  bool as_bool() const noexcept { return type() == JsonbType::True; }
  // A string's content.
  std::string_view text() const noexcept { return {payload(), payload_size()}; }
  // Replaces `out` with a number's text (integer or real), as decoded.
  void number_text(std::string& out) const;

  // Iteration over an array's elements: first() then next() until end().
  JsonbRef first() const noexcept { return JsonbRef(payload()); }
  JsonbRef next() const noexcept { return JsonbRef(p_ + size()); }
  // The value of an object's member, or a null reference.
  JsonbRef find(std::string_view key) const noexcept;

  // An owned copy (decodes the item).
  Result<JsonValue, SqlError> decode(InterruptContext* ctx = nullptr) const;

 private:
  const char* p_ = nullptr;
};

}  // namespace viduvurar::sql
