/*
 * Gives atoms, edges and attestations their JSON form in tool results, together with the schemas
 * that declare those forms and the resource links that go with atoms. An atom hit has two routes
 * to the client: a JsonValue tree, or text appended straight to a string. Both must yield the same
 * members in the same order, and the schemas must follow the builders. Links are made from hits
 * directly or by reading the ids back out of finished JSON. Nothing here keeps state between
 * calls.
 */
#include "mcp/memory/forms.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "mcp/memory/numbers.hpp"
#include "mcp/memory/schema.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::mcp {
namespace {

// The number is held as its decimal text, so large ids keep all their digits: 9007199254740993 is
// not rounded as it would be through a double.
JsonValue int_json(std::int64_t v) { return JsonValue::number(std::to_string(v)); }
JsonValue uint_json(std::uint64_t v) { return JsonValue::number(std::to_string(v)); }

// The id when the number's text is a plain signed 64-bit integer.
std::optional<std::int64_t> link_id(const JsonValue& element) {
  // Anything without a usable id gives nullopt instead of an error, including elements that are
  // not objects and an id sent as the string "7".
  if (element.kind() != sql::JsonKind::Object) return std::nullopt;
  const JsonValue* id = element.find("id");
  if (!id || id->kind() != sql::JsonKind::Number) return std::nullopt;
  const std::string& t = id->text();
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both tests are needed. An id too large for 64 bits sets the error code, while `7.0` parses as
  // 7 without an error and is caught only because parsing stopped at the point.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

JsonValue atom_object(const memory::AtomHit& hit) {
  JsonValue out = JsonValue::object();
  // Appended in ascending key order, which keeps the members sorted without
  // a search per member.
  auto& members = out.members();
  // The number of members appended below. A new member must go in at its sorted place, because
  // nothing here sorts afterwards, and it must be added to write_atom_object() as well.
  members.reserve(12);
  members.push_back({"confidence", f32_json(hit.confidence)});
  members.push_back({"created_at", int_json(hit.created_at)});
  // The test is whether a value is present, not whether it is zero: a distance of 0 stays a
  // number, and only a missing one becomes null. The other optional members work the same way, so
  // the key is there in either case.
  members.push_back({"distance", hit.distance ? f32_json(*hit.distance) : JsonValue::null()});
  members.push_back({"expires_at", hit.expires_at ? int_json(*hit.expires_at) : JsonValue::null()});
  members.push_back({"graph_depth", hit.graph_depth ? uint_json(*hit.graph_depth) : JsonValue::null()});
  members.push_back({"id", int_json(hit.id)});
  members.push_back({"immutable", JsonValue::boolean(hit.immutable)});
  members.push_back({"importance", f32_json(hit.importance)});
  members.push_back({"kind", str(hit.kind)});
  members.push_back({"payload", hit.payload});
  members.push_back({"relevance", hit.relevance ? f32_json(*hit.relevance) : JsonValue::null()});
  // Built from pointer and length, so a zero byte inside the text does not cut it short.
  members.push_back({"text", JsonValue::string(std::string(hit.text.data(), hit.text.size()))});
  return out;
}

namespace {

void write_int_text(std::int64_t v, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check. No terminator is written, hence the append up to
  // the returned end.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

void write_uint_text(std::uint64_t v, std::string& out) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// What f32_json's value writes as: its number, or null when not finite.
void write_f32_text(float v, std::string& out) {
  // JSON has no form for NaN or infinity, and writing one would make the whole document
  // unreadable.
  if (std::isfinite(v)) {
    out.append(f32_text(v));
  } else {
    out.append("null");
  }
}

// `"key":` then the value, or null when it is absent.
template <class T>
void write_atom_member(std::string_view key, const std::optional<T>& v, void (*write)(T, std::string&),
                       std::string& out) {
  // The key arrives as finished text with its leading comma, quotes and colon. It is appended
  // without escaping, so it must be a literal, and it cannot open an object.
  out.append(key);
  if (v) {
    write(*v, out);
  } else {
    out.append("null");
  }
}

}  // namespace

// The text twin of atom_object(), without building a tree. It appends and does not clear the
// output, so callers can write around it. The commas sit in the key literals: only the first
// member has none, so a new first member would have to change that.
void write_atom_object(const memory::AtomHit& hit, std::string& out) {
  out.append(R"({"confidence":)");
  write_f32_text(hit.confidence, out);
  out.append(R"(,"created_at":)");
  write_int_text(hit.created_at, out);
  write_atom_member<float>(R"(,"distance":)", hit.distance, write_f32_text, out);
  write_atom_member<std::int64_t>(R"(,"expires_at":)", hit.expires_at, write_int_text, out);
  write_atom_member<std::uint64_t>(R"(,"graph_depth":)", hit.graph_depth, write_uint_text, out);
  out.append(R"(,"id":)");
  write_int_text(hit.id, out);
  out.append(hit.immutable ? R"(,"immutable":true,"importance":)" : R"(,"immutable":false,"importance":)");
  write_f32_text(hit.importance, out);
  out.append(R"(,"kind":)");
  // Strings go through the JSON writer because quotes, backslashes and control characters must be
  // escaped. Only the fixed keys are appended raw.
  sql::write_json_string(hit.kind, out);
  out.append(R"(,"payload":)");
  sql::write_json_value(hit.payload, out);
  write_atom_member<float>(R"(,"relevance":)", hit.relevance, write_f32_text, out);
  out.append(R"(,"text":)");
  sql::write_json_string(std::string_view(hit.text.data(), hit.text.size()), out);
  out.push_back('}');
}

void write_atom_list(std::span<const memory::AtomHit> hits, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The comma goes before every element but the first, so no hits gives `[]` and there is no
    // trailing comma.
    if (i > 0) out.push_back(',');
    write_atom_object(hits[i], out);
  }
  out.push_back(']');
}

JsonValue atom_list(std::span<const memory::AtomHit> hits) {
  JsonValue out = JsonValue::array();
  // The hits keep the order they came in, and no hits gives an empty array.
  out.items().reserve(hits.size());
  for (const memory::AtomHit& h : hits) out.push(atom_object(h));
  return out;
}

JsonValue edge_object(std::int64_t src, std::int64_t dst, std::string_view kind, float weight,
                      const JsonValue* evidence) {
  JsonValue out = JsonValue::object();
  out.set("dst", int_json(dst));
  // A null pointer means there is no evidence and is written as null, so the member is present
  // either way, as edge_schema() requires.
  out.set("evidence", evidence ? *evidence : JsonValue::null());
  out.set("kind", str(kind));
  out.set("src", int_json(src));
  out.set("weight", f32_json(weight));
  return out;
}

JsonValue attestation_object(std::int64_t atom_id, std::string_view verdict, bool aad_bound,
                             std::optional<std::uint32_t> key_slot, std::optional<std::uint64_t> key_gen) {
  JsonValue out = JsonValue::object();
  out.set("aadBound", JsonValue::boolean(aad_bound));
  out.set("atomId", int_json(atom_id));
  // Slot and generation are tested for presence, so generation 0 is written as 0 and only a
  // missing one as null.
  out.set("keyGen", key_gen ? uint_json(*key_gen) : JsonValue::null());
  out.set("keySlot", key_slot ? uint_json(*key_slot) : JsonValue::null());
  out.set("verdict", str(verdict));
  return out;
}

JsonValue atom_schema() {
  // The bounds are the largest finite 32-bit floats, matching the float type these members are
  // written from.
  const auto ranged_number = [](std::string_view description) {
    return obj({{"type", str("number")},
                {"minimum", num("-3.4028235e+38")},
                {"maximum", num("3.4028235e+38")},
                {"description", str(description)}});
  };
  JsonValue properties = obj({
      {"id", atom_id_schema()},
      {"kind", obj({{"type", str("string")}})},
      {"text", obj({{"type", str("string")}})},
      {"importance", ranged_number("persisted atom importance, independent of query ranking")},
      {"confidence", obj({{"type", str("number")},
                          {"minimum", num("0")},
                          {"maximum", num("1")},
                          {"description", str("persisted confidence assigned when the atom was stored")}})},
      {"relevance",
       nullable(ranged_number("fused ranking relevance; null for unranked fetches and graph-only expansion hits"))},
      {"distance", nullable(ranged_number("vector distance from the query; null when no query ranking was performed"))},
      {"graph_depth",
       nullable(obj({{"type", str("integer")},
                     {"minimum", num("1")},
                     {"description", str("graph-expansion hop count; null for ranked seeds and unranked fetches")}}))},
      {"created_at",
       obj({{"type", str("integer")}, {"description", str("signed creation time in microseconds since the Unix epoch")}})},
      {"expires_at",
       nullable(obj({{"type", str("integer")},
                     {"minimum", num("0")},
                     {"description", str("expiration time in epoch microseconds; null when the atom does not expire")}}))},
      {"immutable", obj({{"type", str("boolean")}})},
      {"payload", obj({{"description", str("arbitrary JSON stored with the atom")}})},
      {"derived_from", obj({{"type", str("array")},
                            {"items", atom_id_schema()},
                            {"description", str("source atom ids (present when provenance requested)")}})},
      {"attestation", attestation_schema()},
  });
  // The twelve members the atom builders write are required, the nullable ones too: their key must
  // be there even when the value is null. `derived_from` and `attestation` stay optional, since
  // neither builder writes them.
  return object_schema(std::move(properties), {"id", "kind", "text", "importance", "confidence", "relevance",
                                               "distance", "graph_depth", "created_at", "expires_at", "immutable",
                                               "payload"});
}

JsonValue atom_list_schema() { return obj({{"type", str("array")}, {"items", atom_schema()}}); }

JsonValue attestation_schema() {
  // Mirrors attestation_object(), which passes its verdict through unchecked. Callers there must
  // use one of these five words for the result to fit the schema.
  JsonValue properties = obj({
      {"atomId", atom_id_schema()},
      {"verdict", obj({{"type", str("string")},
                       {"enum", strings({"authentic", "tampered", "key_erased", "missing", "plaintext_unattested"})}})},
      {"aadBound", obj({{"type", str("boolean")}})},
      {"keySlot", nullable_integer_schema()},
      {"keyGen", nullable_integer_schema()},
  });
  return object_schema(std::move(properties), {"atomId", "verdict", "aadBound", "keySlot", "keyGen"});
}

JsonValue edge_schema() {
  // The empty schema for `evidence` accepts any JSON value, including the null that edge_object()
  // writes when there is none.
  JsonValue properties = obj({
      {"src", atom_id_schema()},
      {"dst", atom_id_schema()},
      {"kind", obj({{"type", str("string")}, {"enum", edge_kind_list()}})},
      {"weight", finite_float_schema()},
      {"evidence", JsonValue::object()},
  });
  return object_schema(std::move(properties), {"src", "dst", "kind", "weight", "evidence"});
}

namespace {

ContentItem atom_link(std::int64_t id) {
  ContentItem item;
  item.type = ContentItem::Type::ResourceLink;
  item.uri = std::string(kAtomUriPrefix) + std::to_string(id);
  item.name = "atom " + std::to_string(id);
  item.mime_type = "application/json";
  return item;
}

}  // namespace

std::vector<ContentItem> atom_links(std::span<const JsonValue> elements) {
  std::vector<ContentItem> out;
  // Elements without a usable id are passed over, so there can be fewer links than elements. Order
  // and duplicates are kept.
  for (const JsonValue& e : elements) {
    if (const auto id = link_id(e)) out.push_back(atom_link(*id));
  }
  return out;
}

std::vector<ContentItem> atom_links_of_hits(std::span<const memory::AtomHit> hits) {
  std::vector<ContentItem> out;
  // A hit carries its id as an integer, so nothing needs parsing and each hit gets exactly one
  // link.
  out.reserve(hits.size());
  for (const memory::AtomHit& h : hits) out.push_back(atom_link(h.id));
  return out;
}

std::vector<ContentItem> atom_links_of(const JsonValue& result, std::string_view member) {
  const JsonValue* list = result.find(member);
  // A missing member or one that is not an array means no links, not an error, so a result of
  // another shape still goes out.
  if (!list || list->kind() != sql::JsonKind::Array) return {};
  return atom_links(list->items());
}

}  // namespace viduvurar::mcp
