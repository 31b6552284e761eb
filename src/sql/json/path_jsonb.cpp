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

bool jsonb_readable_in_place(std::string_view bytes) noexcept {
  // Each open container: the end of its payload; an object also keeps its
  // previous key and whether a value is due.
  struct Open {
    std::size_t end;
    const char* key;
    std::size_t key_len;
    bool object;
    bool value_due;
    bool has_key;
  };
  Open open[kJsonbInPlaceDepth];
  int depth = 0;
  const char* const base = bytes.data();
  std::size_t pos = 0;
  bool root_done = false;
  while (true) {
    std::size_t bound;
    if (depth > 0) {
      Open& o = open[depth - 1];
      if (pos == o.end) {
        if (o.value_due) return false;  // a key without its value
        --depth;
        continue;
      }
      bound = o.end;
    } else {
      if (root_done) return pos == bytes.size();
      bound = bytes.size();
    }
    // The header, checked as jsonb_read_header checks it.
    const std::size_t left = bound - pos;
    if (left == 0) return false;
    const unsigned b = static_cast<unsigned char>(base[pos]);
    if (b >= 0x80) return false;
    const auto type = static_cast<JsonbType>(b >> 4);
    const unsigned code = b & 15;
    std::size_t header = 1;
    std::uint64_t length = code;
    if (code >= 12) {
      static constexpr int kExtra[4] = {1, 2, 4, 8};
      const int extra = kExtra[code - 12];
      if (left - 1 < static_cast<std::size_t>(extra)) return false;
      header = 1 + static_cast<std::size_t>(extra);
      length = path_jsonb_detail::read_le(base + pos + 1, extra);
    }
    if (type <= JsonbType::False) length = 0;
    else if (type <= JsonbType::Real) length = 8;
    if (type >= JsonbType::Integer && length > left - header) return false;
    const std::size_t payload = pos + header;
    const auto len = static_cast<std::size_t>(length);
    const bool in_object = depth > 0 && open[depth - 1].object;
    if (in_object) {
      Open& o = open[depth - 1];
      if (!o.value_due) {  // a key
        if (type != JsonbType::String) return false;
        const std::string_view key(base + payload, len);
        if (o.has_key && !(std::string_view(o.key, o.key_len) < key)) return false;
        o.key = base + payload;
        o.key_len = len;
        o.has_key = true;
        o.value_due = true;
      } else {
        o.value_due = false;
      }
    }
    if (depth == 0) root_done = true;
    switch (type) {
      case JsonbType::Real:
        if (!std::isfinite(std::bit_cast<double>(path_jsonb_detail::read_le(base + payload, 8)))) return false;
        break;
      case JsonbType::String:
        if (!valid_text(base + payload, len)) return false;
        break;
      case JsonbType::Array:
      case JsonbType::Object:
        if (depth == kJsonbInPlaceDepth) return false;
        open[depth++] = Open{payload + len, nullptr, 0, type == JsonbType::Object, false, false};
        pos = payload;
        continue;
      default: break;
    }
    pos = payload + len;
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
    if (stored == key) return v;
    if (key < stored) break;  // keys ascend
    k = v.next();
  }
  return JsonbRef();
}

Result<JsonValue, SqlError> JsonbRef::decode(InterruptContext* ctx) const {
  std::size_t pos = 0;
  return decode_jsonb_value(bytes(), pos, ctx);
}

}  // namespace viduvurar::sql
