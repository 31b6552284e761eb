#include "sql/json/contains_needle.hpp"

#include <cstring>
#include <vector>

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
  return container.size() >= bytes_.size() &&
         ::memmem(container.data(), container.size(), bytes_.data(), bytes_.size()) != nullptr;
}

}  // namespace viduvurar::sql
