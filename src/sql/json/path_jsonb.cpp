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

// One item's header at `p`, inside [p, end): checked as jsonb_read_header
// checks it (type tag, extended length bytes present, payload inside for
// the types that have one).
struct Header {
  JsonbType type;
  std::size_t header;
  std::size_t length;
};

inline bool read_header(const char* p, const char* end, Header& h) noexcept {
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (left == 0) return false;
  const unsigned b = static_cast<unsigned char>(*p);
  if (b >= 0x80) return false;
  h.type = static_cast<JsonbType>(b >> 4);
  const unsigned code = b & 15;
  std::uint64_t length = code;
  h.header = 1;
  if (code >= 12) {
    static constexpr int kExtra[4] = {1, 2, 4, 8};
    const int extra = kExtra[code - 12];
    if (left - 1 < static_cast<std::size_t>(extra)) return false;
    h.header = 1 + static_cast<std::size_t>(extra);
    length = path_jsonb_detail::read_le(p + 1, extra);
  }
  if (h.type <= JsonbType::False) length = 0;
  else if (h.type <= JsonbType::Real) length = 8;
  if (h.type >= JsonbType::Integer && length > left - h.header) return false;
  h.length = static_cast<std::size_t>(length);
  return true;
}

// The items of one container's payload [p, end), recursively (depth is
// bounded by kJsonbInPlaceDepth).
bool readable_items(const char* p, const char* end, bool object, int depth) noexcept {
  const char* last_key = nullptr;
  std::size_t last_key_len = 0;
  while (p < end) {
    Header h;
    if (object) {  // the key: a string above the previous one
      if (!read_header(p, end, h) || h.type != JsonbType::String) return false;
      const char* key = p + h.header;
      if (!valid_text(key, h.length)) return false;
      if (last_key && key_compare({last_key, last_key_len}, {key, h.length}) >= 0) return false;
      last_key = key;
      last_key_len = h.length;
      p = key + h.length;
    }
    if (!read_header(p, end, h)) return false;  // a key without its value fails here too
    const char* payload = p + h.header;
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
  Header h;
  if (!read_header(p, end, h)) return false;
  const char* payload = p + h.header;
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
    if (stored.size() == key.size() && key_compare(stored, key) == 0) return v;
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
