#include "sql/json/contains_needle.hpp"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sql/json/jsonb.hpp"

namespace viduvurar::sql {

std::optional<JsonbContainsNeedle> JsonbContainsNeedle::prepare(std::string_view contained) {
  // The items in encoding order: a container's header, then its members'
  // keys and values or its elements, each container's end kept on a stack.
  struct Open {
    std::size_t end;
    bool object;
    bool key_next;
  };
  std::vector<Open> open;
  std::string_view value, key;
  JsonbHeader root;
  if (!jsonb_try_header(contained, root)) return std::nullopt;
  const std::size_t total = static_cast<std::size_t>(root.item_size());
  for (std::size_t at = 0; at < total || !open.empty();) {
    while (!open.empty() && at == open.back().end) open.pop_back();
    if (open.empty() && at == total) break;
    const std::size_t end = open.empty() ? total : open.back().end;
    JsonbHeader h;
    const std::string_view here = contained.substr(at, end - at);
    if (!jsonb_try_header(here, h)) return std::nullopt;
    const auto size = static_cast<std::size_t>(h.item_size());
    if (!open.empty() && open.back().object) {
      Open& o = open.back();
      o.key_next = !o.key_next;
      if (!o.key_next) {  // this item is a key
        if (h.type != JsonbType::String) return std::nullopt;
        if (h.length > key.size()) key = here.substr(h.header_size, static_cast<std::size_t>(h.length));
        at += size;
        continue;
      }
    }
    if (h.type == JsonbType::Array || h.type == JsonbType::Object) {
      open.push_back(Open{at + size, h.type == JsonbType::Object, true});
      at += h.header_size;
      continue;
    }
    if ((h.type == JsonbType::String || h.type == JsonbType::Integer || h.type == JsonbType::Real) &&
        size > value.size())
      value = here.substr(0, size);
    at += size;
  }
  const std::string_view kept = value.size() > 1 ? value : key;
  if (kept.empty()) return std::nullopt;
  JsonbContainsNeedle n;
  n.bytes_.assign(kept);
  return n;
}

bool JsonbContainsNeedle::may_contain(std::string_view container) const noexcept {
  const std::size_t n = bytes_.size();
  if (container.size() < n) return false;
  if (n == 1) return std::memchr(container.data(), bytes_[0], container.size()) != nullptr;
#if defined(__SSE2__)
  // Sixteen starts at a time: a start is a candidate when the needle's first
  // and last bytes are in place, and only candidates compare the bytes
  // between (libc's memmem reads short needles a byte at a time).
  const char* const s = container.data();
  const char* const want = bytes_.data();
  const std::size_t starts = container.size() - n + 1;
  const __m128i first = _mm_set1_epi8(want[0]), last = _mm_set1_epi8(want[n - 1]);
  std::size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + at + 1, want + 1, n - 2) == 0) return true;
    }
  }
  for (; i < starts; ++i)
    if (s[i] == want[0] && s[i + n - 1] == want[n - 1] && std::memcmp(s + i + 1, want + 1, n - 2) == 0) return true;
  return false;
#else
  return ::memmem(container.data(), container.size(), bytes_.data(), n) != nullptr;
#endif
}

}  // namespace viduvurar::sql
