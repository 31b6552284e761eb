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

bool readable_items(const char* p, const char* end, bool object, int depth) noexcept;

// One item's payload, its header `h` read and fitting; containers at
// `depth` (bounded by kJsonbInPlaceDepth).
bool readable_payload(const JsonbHeader& h, const char* payload, int depth) noexcept {
  switch (h.type) {
    case JsonbType::Real: return std::isfinite(std::bit_cast<double>(path_jsonb_detail::read_le(payload, 8)));
    case JsonbType::String: return valid_text(payload, h.length);
    case JsonbType::Array:
    case JsonbType::Object:
      if (depth >= kJsonbInPlaceDepth) return false;
      return readable_items(payload, payload + h.length, h.type == JsonbType::Object, depth);
    default: return true;
  }
}

// An object's key at `p`: a string item above the previous key (`last`,
// null for the first), UTF-8. Moves `p` past it and `last` onto it.
bool readable_key(const char*& p, const char* end, std::string_view& last, bool first) noexcept {
  JsonbHeader h;
  if (!read_header(p, end, h) || h.type != JsonbType::String) return false;
  const std::string_view key(p + h.header_size, static_cast<std::size_t>(h.length));
  if (!valid_text(key.data(), key.size())) return false;
  if (!first && key_compare(last, key) >= 0) return false;
  last = key;
  p = key.data() + key.size();
  return true;
}

// The items of one container's payload [p, end), recursively.
bool readable_items(const char* p, const char* end, bool object, int depth) noexcept {
  std::string_view last_key;
  for (bool first = true; p < end; first = false) {
    if (object && !readable_key(p, end, last_key, first)) return false;
    JsonbHeader h;
    if (!read_header(p, end, h)) return false;  // a key without its value fails here too
    const char* payload = p + h.header_size;
    if (!readable_payload(h, payload, depth + 1)) return false;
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
  return readable_payload(h, payload, 0);
}

bool jsonb_members_readable_in_place(std::string_view bytes, std::span<const std::string_view> keys) noexcept {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  JsonbHeader h;
  if (!read_header(p, end, h)) return false;
  if (h.type != JsonbType::Object) return jsonb_readable_in_place(bytes);
  p += h.header_size;
  if (p + h.length != end) return false;  // trailing bytes
  std::string_view last_key;
  for (bool first = true; p < end; first = false) {
    if (!readable_key(p, end, last_key, first)) return false;
    if (!read_header(p, end, h)) return false;
    const char* payload = p + h.header_size;
    bool read = false;
    for (const std::string_view want : keys) read = read || want == last_key;
    if (read && !readable_payload(h, payload, 1)) return false;
    p = payload + h.length;
  }
  return true;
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
    const std::string_view stored = k.text();
    const JsonbRef v(stored.data() + stored.size());
    // Most keys differ from the wanted one in their first byte.
    if (!key.empty() && !stored.empty() && key[0] != stored[0]) {
      if (static_cast<unsigned char>(key[0]) < static_cast<unsigned char>(stored[0])) break;  // keys ascend
      k = v.next();
      continue;
    }
    const int c = key_compare(key, stored);
    if (c == 0) return v;
    if (c < 0) break;
    k = v.next();
  }
  return JsonbRef();
}

Result<JsonValue, SqlError> JsonbRef::decode(InterruptContext* ctx) const {
  std::size_t pos = 0;
  return decode_jsonb_value(bytes(), pos, ctx);
}

}  // namespace viduvurar::sql
