/*
 * Answers containment for one fixed constant by walking a node tree of it, built once, against the
 * raw bytes of each container. The tree holds offsets into the probe's own copy of the constant,
 * and testing only reads both. A test goes from contains to start, which settles scalar, empty and
 * mismatched pairs itself and hands two non-empty containers of one kind to object_walk or
 * array_walk; these choose candidates and call start again on each pair. Unsure climbs unchanged
 * from any depth to contains, which then puts the whole question to jsonb_bytes_contains.
 */
#include "sql/json/contains_probe.hpp"

#include <limits>

#include "sql/json/containment.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::sql {
namespace {

std::string_view payload_of(std::string_view item, const JsonbHeader& h) {
  return item.substr(h.header_size, static_cast<std::size_t>(h.length));
}

}  // namespace

std::optional<JsonbContainsProbe> JsonbContainsProbe::prepare(std::string_view contained) {
  JsonbHeader h;
  // Nodes hold 32-bit offsets and lengths. Children lie inside this item, so this one size test
  // covers the casts made for them too.
  if (!jsonb_try_header(contained, h) || h.item_size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  JsonbContainsProbe p;
  // Only the item: jsonb_bytes_contains reads nothing after it either.
  p.bytes_.assign(contained.substr(0, static_cast<std::size_t>(h.item_size())));
  p.nodes_.push_back(Node{h.type, 0, static_cast<std::uint32_t>(h.item_size()), static_cast<std::uint32_t>(h.length),
                          0, 0});
  if (!p.read_children(0, 1)) return std::nullopt;
  return p;
}

// Appends all direct children of a node before descending into any, which keeps siblings
// contiguous. For {"a":[1,2],"b":3} node 0 gets first 1 and count 2 (the array and the 3);
// descending into node 1 then appends its elements as nodes 3 and 4.
bool JsonbContainsProbe::read_children(std::uint32_t index, int depth) {
  // A copy, because push_back below may reallocate nodes_ and leave a reference dangling.
  const Node node = nodes_[index];
  if (node.type != JsonbType::Array && node.type != JsonbType::Object) return true;
  // The constant itself is depth 1. Scalars have already returned, so one may sit a level below
  // the deepest container allowed.
  if (depth > kMaxDepth) return false;
  const std::uint32_t header = node.item_len - node.payload_len;
  const std::uint32_t base = node.item_off + header;
  const std::string_view payload = std::string_view(bytes_).substr(base, node.payload_len);
  const auto first = static_cast<std::uint32_t>(nodes_.size());
  for (std::size_t at = 0; at < payload.size();) {
    std::uint32_t key_off = 0, key_len = 0;
    if (node.type == JsonbType::Object) {
      JsonbHeader kh;
      if (!jsonb_try_header(payload.substr(at), kh) || kh.type != JsonbType::String) return false;
      key_off = base + static_cast<std::uint32_t>(at + kh.header_size);
      key_len = static_cast<std::uint32_t>(kh.length);
      at += static_cast<std::size_t>(kh.item_size());
    }
    JsonbHeader vh;
    if (!jsonb_try_header(payload.substr(at), vh)) return false;
    nodes_.push_back(Node{vh.type, base + static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(vh.item_size()),
                          static_cast<std::uint32_t>(vh.length), key_off, key_len});
    at += static_cast<std::size_t>(vh.item_size());
  }
  nodes_[index].first = first;
  nodes_[index].count = static_cast<std::uint32_t>(nodes_.size()) - first;
  for (std::uint32_t i = first; i < first + nodes_[index].count; ++i)
    if (!read_children(i, depth + 1)) return false;
  return true;
}

Result<bool, SqlError> JsonbContainsProbe::contains(std::string_view container, InterruptContext* ctx) const {
  if (ctx && ctx->token) return jsonb_bytes_contains(container, bytes_, ctx);
  Item c;
  if (jsonb_try_header(container, c.h)) {
    // Bytes after the item are cut off, since start compares scalars by their whole encoding.
    c.bytes = container.substr(0, static_cast<std::size_t>(c.h.item_size()));
    const Answer a = start(c, nodes_[0]);
    if (a != Answer::Unsure) return a == Answer::True;
  }
  return jsonb_bytes_contains(container, bytes_, nullptr);  // names what it could not read
}

JsonbContainsProbe::Answer JsonbContainsProbe::start(const Item& c, const Node& d) const {
  if (c.h.type == JsonbType::Object) {
    if (d.type != JsonbType::Object) return Answer::False;
    // Tested before the container's own emptiness, so that {} contains {}.
    if (d.payload_len == 0) return Answer::True;
    if (c.h.length == 0) return Answer::False;
    return object_walk(c, d);
  }
  if (c.h.type == JsonbType::Array) {
    if (d.type == JsonbType::Object) return Answer::False;
    if (d.type == JsonbType::Array) {
      if (d.payload_len == 0) return Answer::True;
      if (c.h.length == 0) return Answer::False;
      return array_walk(c, d);
    }
    // A scalar against the array's elements.
    const std::string_view cp = payload_of(c.bytes, c.h), want = item_bytes(d);
    // Reached only for the constant as a whole, because both walks pair items of equal type before
    // calling start. So [1,2] contains 1, but {"a":[1]} does not contain {"a":1}.
    for (std::size_t at = 0; at < cp.size();) {
      JsonbHeader eh;
      const std::string_view e = cp.substr(at);
      if (!jsonb_try_header(e, eh)) [[unlikely]]
        return Answer::Unsure;
      const auto size = static_cast<std::size_t>(eh.item_size());
      if (e.substr(0, size) == want) return Answer::True;
      at += size;
    }
    return Answer::False;
  }
  return c.bytes == item_bytes(d) ? Answer::True : Answer::False;
}

// Members jsonb_short_member reads (nearly all) are stepped over inline;
// any other goes through jsonb_try_header. True with the value in `out`, False when
// no key is equal, Unsure at a header that cannot be read or a key that is
// not a string.
JsonbContainsProbe::Answer JsonbContainsProbe::first_member(std::string_view cp, std::string_view key, Item& out) {
  const char* p = cp.data();
  const char* const end = p + cp.size();
  while (p < end) {
    JsonbShortMember m;
    if (jsonb_find_short_member(p, end, key, m)) {
      out.bytes = m.value;
      out.h = m.value_header;
      return Answer::True;
    }
    if (p == end) break;
    JsonbHeader kh, vh;
    const std::string_view key_at(p, static_cast<std::size_t>(end - p));
    if (!jsonb_try_header(key_at, kh)) [[unlikely]]
      return Answer::Unsure;
    const std::string_view value_at = key_at.substr(static_cast<std::size_t>(kh.item_size()));
    // The value's header is read before the keys are compared, so an unreadable value gives Unsure
    // even under a key that is not wanted.
    if (!jsonb_try_header(value_at, vh) || kh.type != JsonbType::String) [[unlikely]]
      return Answer::Unsure;
    p = value_at.data() + vh.item_size();
    if (kh.length != key.size() || !json_key_equal(key_at.substr(kh.header_size, key.size()), key)) continue;
    out.bytes = value_at.substr(0, static_cast<std::size_t>(vh.item_size()));
    out.h = vh;
    return Answer::True;
  }
  return Answer::False;
}

JsonbContainsProbe::Answer JsonbContainsProbe::object_walk(const Item& c, const Node& d) const {
  // This walk searches c once per member of d; a large d goes to the walk
  // that passes over c once (jsonb_bytes_contains).
  if (d.count > kMaxWalkedChildren) return Answer::Unsure;
  const std::string_view cp = payload_of(c.bytes, c.h);
  for (std::uint32_t i = d.first; i < d.first + d.count; ++i) {
    const Node& dv = nodes_[i];
    // The first member with this key, every header before it read.
    Item found;
    const Answer where = first_member(cp, key_of(dv), found);
    if (where != Answer::True) return where;
    // The first member with the key decides; a later duplicate of another kind is not tried.
    if (found.h.type != dv.type) return Answer::False;
    const Answer a = start(found, dv);
    if (a != Answer::True) return a;
  }
  return Answer::True;
}

JsonbContainsProbe::Answer JsonbContainsProbe::array_walk(const Item& c, const Node& d) const {
  // Likewise: a large d goes to the walk that sorts c's scalars once.
  if (d.count > kMaxWalkedChildren) return Answer::Unsure;
  const std::string_view cp = payload_of(c.bytes, c.h);
  for (std::uint32_t i = d.first; i < d.first + d.count; ++i) {
    const Node& de = nodes_[i];
    // The first element of the same kind that contains it, in order.
    bool found = false;
    // Each element of d searches from the start again, so one element of c may serve several: [1]
    // contains [1,1].
    for (std::size_t at = 0; at < cp.size() && !found;) {
      Item e;
      const std::string_view here = cp.substr(at);
      if (!jsonb_try_header(here, e.h)) [[unlikely]]
        return Answer::Unsure;
      e.bytes = here.substr(0, static_cast<std::size_t>(e.h.item_size()));
      // Advanced before the type test, so that continue moves on to the next element.
      at += e.bytes.size();
      if (e.h.type != de.type) continue;
      const Answer a = start(e, de);
      // Unsure cannot count as a mismatch: a later element might match and hide the header that
      // could not be read.
      if (a == Answer::Unsure) return a;
      found = a == Answer::True;
    }
    if (!found) return Answer::False;
  }
  return Answer::True;
}

}  // namespace viduvurar::sql
