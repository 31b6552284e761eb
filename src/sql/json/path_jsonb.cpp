#include "sql/json/path_jsonb.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

// UTF-8 check with a word-at-a-time pass over ASCII first.
bool valid_text(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return is_valid_utf8(std::string_view(p + i, n - i));
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return is_valid_utf8(std::string_view(p + i, n - i));
  return true;
}

}  // namespace

namespace {

// One item's header at `p`, inside [p, end), checked as jsonb_read_header
// checks it.
inline bool read_header(const char* p, const char* end, JsonbHeader& h) noexcept {
  return jsonb_try_header(std::string_view(p, static_cast<std::size_t>(end - p)), h);
}

// The items of one container's payload [p, end), recursively (depth is
// bounded by kJsonbInPlaceDepth).
bool readable_items(const char* p, const char* end, bool object, int depth) noexcept {
  const char* last_key = nullptr;
  std::size_t last_key_len = 0;
  while (p < end) {
    JsonbHeader h;
    if (object) {  // the key: a string above the previous one
      if (!read_header(p, end, h) || h.type != JsonbType::String) return false;
      const char* key = p + h.header_size;
      if (!valid_text(key, h.length)) return false;
      if (last_key && key_compare({last_key, last_key_len}, {key, static_cast<std::size_t>(h.length)}) >= 0) return false;
      last_key = key;
      last_key_len = static_cast<std::size_t>(h.length);
      p = key + h.length;
    }
    if (!read_header(p, end, h)) return false;  // a key without its value fails here too
    const char* payload = p + h.header_size;
    switch (h.type) {
      case JsonbType::Real:
        if (!std::isfinite(std::bit_cast<double>(path_jsonb_detail::read_le(payload, 8)))) return false;
        break;
      case JsonbType::String:
        if (!valid_text(payload, h.length)) return false;
        break;
      case JsonbType::Array:
      case JsonbType::Object:
        if (depth + 1 >= kJsonbInPlaceDepth) return false;
        if (!readable_items(payload, payload + h.length, h.type == JsonbType::Object, depth + 1)) return false;
        break;
      default: break;
    }
    p = payload + h.length;
  }
  return true;
}

}  // namespace

bool jsonb_readable_in_place(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  JsonbHeader h;
  if (!read_header(p, end, h)) return false;
  const char* payload = p + h.header_size;
  if (payload + h.length != end) return false;  // trailing bytes
  switch (h.type) {
    case JsonbType::Real: return std::isfinite(std::bit_cast<double>(path_jsonb_detail::read_le(payload, 8)));
    case JsonbType::String: return valid_text(payload, h.length);
    case JsonbType::Array:
    case JsonbType::Object: return readable_items(payload, end, h.type == JsonbType::Object, 0);
    default: return true;
  }
}

void JsonbRef::number_text(std::string& out) const {
  out.clear();
  const std::uint64_t bits = path_jsonb_detail::read_le(payload(), 8);
  if (type() == JsonbType::Integer) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(bits));
    out.assign(buf, r.ptr);
    return;
  }
  append_json_float(out, std::bit_cast<double>(bits));
}

JsonbRef JsonbRef::find(std::string_view key) const noexcept {
  const char* stop = end();
  for (JsonbRef k = first(); k.data() < stop;) {
    const JsonbRef v = k.next();
    const std::string_view stored = k.text();
    if (json_key_equal(stored, key)) return v;
    if (key_compare(key, stored) < 0) break;  // keys ascend
    k = v.next();
  }
  return JsonbRef();
}

Result<JsonValue, SqlError> JsonbRef::decode(InterruptContext* ctx) const {
  std::size_t pos = 0;
  return decode_jsonb_value(bytes(), pos, ctx);
}

}  // namespace viduvurar::sql
