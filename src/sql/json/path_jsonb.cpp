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

// One item at `p` (p < end): its type, payload and payload length, checked
// as jsonb_try_header checks a header (well formed, payload inside [p, end)).
struct JsonbItem {
  JsonbType type;
  const char* payload;
  std::uint64_t length;
};

inline bool item_at(const char* p, const char* end, JsonbItem& it) noexcept {
  const unsigned b = static_cast<unsigned char>(*p);
  if (b >= 0x80) return false;
  const auto type = static_cast<JsonbType>(b >> 4);
  const unsigned code = b & 15;
  const char* payload = p + 1;
  std::uint64_t n = code;
  if (code >= 12) [[unlikely]] {
    static constexpr int kExtra[4] = {1, 2, 4, 8};
    const int extra = kExtra[code - 12];
    if (end - payload < extra) return false;
    n = path_jsonb_detail::read_le(payload, extra);
    payload += extra;
  }
  if (type <= JsonbType::False) n = 0;
  else if (type <= JsonbType::Real) n = 8;
  if (type >= JsonbType::Integer && n > static_cast<std::uint64_t>(end - payload)) return false;
  it = JsonbItem{type, payload, n};
  return true;
}

// A key's UTF-8 check: most keys are short ASCII, tested with one 8-byte
// load when the value's bytes extend that far (bytes past the key masked off).
inline bool valid_key_text(const char* p, std::size_t n, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (n <= 8 && end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
      if ((w & mask & 0x8080808080808080ULL) == 0) return true;
      return is_valid_utf8(std::string_view(p, n));
    }
  }
  return valid_text(p, n);
}

// key_compare(a, b) < 0, deciding on the first bytes when they differ.
inline bool key_below(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return key_compare(a, b) < 0;
}

// An object's key at `p` (p < end): a UTF-8 string item above the previous
// key (`last`, null before the first). Moves `p` past it, `last` onto it.
inline bool readable_key(const char*& p, const char* end, const char*& last, std::size_t& last_len) noexcept {
  JsonbItem k;
  if (!item_at(p, end, k) || k.type != JsonbType::String) return false;
  const auto n = static_cast<std::size_t>(k.length);
  if (!valid_key_text(k.payload, n, end)) return false;
  if (last && !key_below({last, last_len}, {k.payload, n})) return false;
  last = k.payload;
  last_len = n;
  p = k.payload + n;
  return true;
}

bool readable_items(const char* p, const char* end, bool object, int depth) noexcept;

// One item's payload; containers at `depth` (bounded by kJsonbInPlaceDepth).
inline bool readable_payload(const JsonbItem& it, int depth) noexcept {
  switch (it.type) {
    case JsonbType::Real: return std::isfinite(std::bit_cast<double>(path_jsonb_detail::read_le(it.payload, 8)));
    case JsonbType::String: return valid_text(it.payload, static_cast<std::size_t>(it.length));
    case JsonbType::Array:
    case JsonbType::Object:
      if (depth >= kJsonbInPlaceDepth) return false;
      return readable_items(it.payload, it.payload + it.length, it.type == JsonbType::Object, depth);
    default: return true;
  }
}

// The items of one container's payload [p, end), recursively.
bool readable_items(const char* p, const char* end, bool object, int depth) noexcept {
  const char* last_key = nullptr;
  std::size_t last_len = 0;
  while (p < end) {
    if (object && (!readable_key(p, end, last_key, last_len) || p >= end)) return false;  // a key needs its value
    JsonbItem it;
    if (!item_at(p, end, it) || !readable_payload(it, depth + 1)) return false;
    p = it.payload + it.length;
  }
  return true;
}

}  // namespace

bool jsonb_readable_in_place(std::string_view bytes) noexcept {
  if (bytes.empty()) return false;
  const char* end = bytes.data() + bytes.size();
  JsonbItem it;
  if (!item_at(bytes.data(), end, it)) return false;
  if (it.payload + it.length != end) return false;  // trailing bytes
  return readable_payload(it, 0);
}

bool jsonb_members_readable_in_place(std::string_view bytes, std::span<const std::string_view> keys) noexcept {
  if (bytes.empty()) return false;
  const char* end = bytes.data() + bytes.size();
  JsonbItem root;
  if (!item_at(bytes.data(), end, root)) return false;
  if (root.type != JsonbType::Object) return jsonb_readable_in_place(bytes);
  if (root.payload + root.length != end) return false;  // trailing bytes
  const char* p = root.payload;
  const char* last_key = nullptr;
  std::size_t last_len = 0;
  // Stored keys ascend strictly (readable_key checks it) and so do `keys`:
  // one merge finds the members read.
  std::size_t next = 0;
  constexpr unsigned kShortKey = static_cast<unsigned>(JsonbType::String) << 4;
  while (p < end) {
    const unsigned kb = static_cast<unsigned char>(*p);
    if ((kb & 0xF0) == kShortKey && (kb & 15) < 12) {
      // The common key: a string of fewer than 12 bytes with a one-byte
      // header, checked inline as readable_key checks it.
      const std::size_t n = kb & 15;
      const char* k = p + 1;
      if (static_cast<std::size_t>(end - k) <= n) return false;  // the key and its value's header
      if (!valid_key_text(k, n, end)) return false;
      if (last_key && !key_below({last_key, last_len}, {k, n})) return false;
      last_key = k;
      last_len = n;
      p = k + n;
    } else if (!readable_key(p, end, last_key, last_len) || p >= end) {
      return false;
    }
    JsonbItem it;
    if (!item_at(p, end, it)) return false;
    bool read = false;
    if (next < keys.size()) {
      const std::string_view key(last_key, last_len);
      while (next < keys.size() && key_below(keys[next], key)) ++next;
      read = next < keys.size() && keys[next] == key;
    }
    if (read && !readable_payload(it, 1)) return false;
    p = it.payload + it.length;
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
