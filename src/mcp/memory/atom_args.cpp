/*
 * Turns decoded tool arguments into a memory::NewAtom, supplies the matching input schema, and
 * checks keys, id lists and texts. The decoder works from kAtomArgs and into_new_atom then reads
 * the values by position, so the field table and the AtomField enum form one contract. Type errors
 * belong to the decoder; the checks here judge values and return the first failure as text.
 */
#include "mcp/memory/atom_args.hpp"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "mcp/memory/schema.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::mcp {
namespace {

// Row order must match AtomField: a row added or moved here alone makes into_new_atom read another
// member's value.
constexpr FieldSpec kAtomFields[] = {
    {"text", FieldType::String, true, Naming::Detailed},
    {"kind", FieldType::String, false, Naming::Detailed},
    {"payload", FieldType::Json, false, Naming::Detailed},
    {"importance", FieldType::OptF32, false, Naming::Detailed},
    {"confidence", FieldType::OptF32, false, Naming::Detailed},
    {"expires_at", FieldType::OptInteger, false, Naming::Detailed},
    {"created_at", FieldType::OptInteger, false, Naming::Detailed},
    {"immutable", FieldType::Bool, false, Naming::Detailed},
};
enum AtomField { kText, kKind, kPayload, kImportance, kConfidence, kExpiresAt, kCreatedAt, kImmutable };

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which equals the number of
// characters in valid UTF-8: "é" is C3 A9 and counts once.
std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

const RecordSpec kAtomArgs{kAtomFields, UnknownFields::Unlisted};

bool is_blank(std::string_view text) noexcept { return sql::trim_unicode_white_space(text).empty(); }

Result<void, std::string> check_not_blank(std::string_view name, std::string_view text) {
  if (is_blank(text)) return Err{fmt::format("{} must not be empty", name)};
  return {};
}

// Expects values decoded with kAtomArgs. The checks all come before the atom is made, and members
// that were not present leave what NewAtom::make set.
Result<memory::NewAtom, std::string> into_new_atom(const Decoded& a) {
  const std::string_view text = a[kText].text;
  // The default stands in only for an absent kind; a kind sent as "" or as spaces is refused
  // below.
  const std::string_view kind = a[kKind].present ? a[kKind].text : std::string_view("fact");
  if (is_blank(text)) return Err{std::string("text must not be empty")};
  if (is_blank(kind)) return Err{std::string("kind must not be empty")};
  // Importance has no range, so -2.5 passes; only infinities and NaN are refused.
  if (a[kImportance].present && !std::isfinite(a[kImportance].f32))
    return Err{std::string("importance must be finite")};
  if (a[kConfidence].present) {
    const float c = a[kConfidence].f32;
    // The finite test is needed beside the bounds because NaN compares false with both; 0 and 1
    // themselves pass.
    if (!std::isfinite(c) || c < 0.0f || c > 1.0f)
      return Err{std::string("confidence must be finite and between 0 and 1")};
  }
  // Zero is accepted. created_at has no such check, since a negative value is a time before the
  // Unix epoch.
  if (a[kExpiresAt].present && a[kExpiresAt].integer < 0) return Err{std::string("expires_at must be non-negative")};
  memory::NewAtom atom = memory::NewAtom::make(std::string(kind), std::string(text));
  // The decoder reports a null payload as not present, so the pointer is set whenever this branch
  // runs.
  if (a[kPayload].present) atom.payload = *a[kPayload].json;
  if (a[kImportance].present) atom.importance = a[kImportance].f32;
  if (a[kConfidence].present) atom.confidence = a[kConfidence].f32;
  if (a[kExpiresAt].present) atom.expires_at = a[kExpiresAt].integer;
  if (a[kCreatedAt].present) atom.created_at = a[kCreatedAt].integer;
  atom.immutable = a[kImmutable].present && a[kImmutable].flag;
  return atom;
}

JsonValue atom_input_properties() {
  // Works on its own copy of the schema, so the description lands inside the value schema before
  // nullable wraps it.
  const auto described = [](JsonValue schema, std::string_view description) {
    schema.set("description", str(description));
    return schema;
  };
  return obj({
      {"text", obj({{"type", str("string")}, {"minLength", num("1")}, {"description", str("the content to remember")}})},
      {"kind",
       obj({{"type", str("string")}, {"minLength", num("1")}, {"description", str("atom kind (default 'fact')")}})},
      {"payload", obj({{"description", str("arbitrary JSON stored with the atom")}})},
      {"importance", nullable(finite_float_schema())},
      {"confidence", nullable(obj({{"type", str("number")},
                                   {"minimum", num("0")},
                                   {"maximum", num("1")},
                                   {"description", str("confidence 0..1 (default 1)")}}))},
      {"expires_at", nullable(described(
                         obj({{"type", str("integer")}, {"minimum", num("0")}, {"maximum", num("9007199254740991")}}),
                         "TTL: epoch micros after which the atom is stale"))},
      {"created_at",
       nullable(described(obj({{"type", str("integer")},
                               {"minimum", num("-9007199254740991")},
                               {"maximum", num("9007199254740991")}}),
                          "signed event time in Unix epoch micros (default: current time)"))},
      {"immutable", obj({{"type", str("boolean")},
                         {"description", str("protect from eviction except purge_region (default false)")}})},
  });
}

Result<void, std::string> check_idempotency_key(std::string_view key) {
  if (is_blank(key)) return Err{std::string("idempotency_key must not be empty")};
  // The limit is in characters, not bytes: 256 times "é" is 512 bytes and passes.
  if (scalar_count(key) > 256) return Err{std::string("idempotency_key must be at most 256 characters")};
  return {};
}

// The size limit comes before any walk over the ids, so an overlong list is refused without
// building the set.
Result<void, std::string> check_id_list(std::span<const std::int64_t> ids, std::size_t max,
                                        std::string_view duplicate) {
  if (ids.empty()) return Err{std::string("ids must not be empty")};
  if (ids.size() > max) return Err{fmt::format("ids must contain at most {} entries", max)};
  for (const std::int64_t id : ids)
    if (id < 1) return Err{std::string("atom ids must be positive integers")};
  // The set drops repeats, so a smaller size reveals them: 3, 5, 3 leaves two entries for three
  // ids.
  std::unordered_set<std::int64_t> seen(ids.begin(), ids.end());
  if (seen.size() != ids.size()) return Err{std::string(duplicate)};
  return {};
}

}  // namespace viduvurar::mcp
