// Fuzz target: what the memory store reads out of a sealed atom row: the
// SealedAtom framing, the key reference beside it, and the payload
// containment test that stands in for SQL's @> on sealed payloads.
//
// Input: the first byte picks the reader (its value mod 3; the seeds use the
// ASCII digits '0', '1', '2'):
//   0  the rest is a SealedAtom plaintext for decode_sealed_atom;
//   1  the rest is an atom id (8 bytes) and two SQL values (key_slot,
//      key_gen), each a tag byte (mod 3: 0 NULL, 1 INTEGER of 8 bytes,
//      2 TEXT of a length byte and that many bytes) for decode_atom_key_ref;
//   2  the rest is two JSON texts separated by the first NUL byte, for
//      json_contains.
//
// Oracles: a plaintext that decodes re-encodes to exactly its bytes, and the
// views lie inside it; the key reference is accepted exactly when its
// values are in range, and then holds them; json_contains agrees with a
// naive recursive model of the containment rule, every value contains
// itself, and an empty array or object is contained in any array or object.
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "memory/sealed_atom.hpp"
#include "sql/json/parse.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_sealed_atom {
namespace {

using namespace viduvurar;
using namespace viduvurar::memory;
using sql::JsonKind;
using sql::JsonValue;

void framing(std::span<const std::uint8_t> bytes) {
  const auto view = decode_sealed_atom(bytes);
  if (!view.ok()) {
    const std::string m = view.error().message();
    FUZZ_CHECK(m == "sealed atom blob is truncated" || m == "sealed atom blob has trailing bytes");
    return;
  }
  const std::vector<float> vector = sealed_vector(*view);
  FUZZ_CHECK(vector.size() == view->dim);
  const SecretByteVector again = encode_sealed_atom(vector, view->text, view->payload);
  // Floats go through their bits, so a NaN payload keeps its bytes too.
  FUZZ_CHECK(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

sql::Value read_value(fuzz::Input& in) {
  switch (in.u8() % 3) {
    case 0: return sql::Value::null();
    case 1: return sql::Value::integer(static_cast<std::int64_t>(in.u64()));
    default: {
      const auto b = in.bytes(in.u8());
      return sql::Value::text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }
}

void key_ref(fuzz::Input& in) {
  const auto id = static_cast<std::int64_t>(in.u64());
  const sql::Value slot = read_value(in);
  const sql::Value gen = read_value(in);
  const auto ref = decode_atom_key_ref(id, slot, gen);
  const bool in_range = slot.is(sql::ValueTag::Integer) && slot.as_int() >= 0 && slot.as_int() <= 0xFFFFFFFFll &&
                        id >= 0 && gen.is(sql::ValueTag::Integer) && gen.as_int() >= 0;
  FUZZ_CHECK(ref.ok() == in_range);
  if (!ref.ok()) return;
  FUZZ_CHECK(ref->atom_id == static_cast<std::uint64_t>(id));
  FUZZ_CHECK(ref->slot == static_cast<std::uint32_t>(slot.as_int()));
  FUZZ_CHECK(ref->generation == static_cast<std::uint64_t>(gen.as_int()));
}

bool naive_eq(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Boolean: return a.as_bool() == b.as_bool();
    case JsonKind::Number:
    case JsonKind::String: return a.text() == b.text();
    case JsonKind::Array:
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!naive_eq(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case JsonKind::Object:
      if (a.members().size() != b.members().size()) return false;
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        if (a.members()[i].key != b.members()[i].key || !naive_eq(a.members()[i].value, b.members()[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

bool naive_contains(const JsonValue& container, const JsonValue& contained) {
  if (container.kind() == JsonKind::Array) {
    if (contained.kind() == JsonKind::Array) {
      for (const JsonValue& e : contained.items()) {
        bool matched = false;
        for (const JsonValue& c : container.items()) {
          const bool both_nested = (c.kind() == JsonKind::Array && e.kind() == JsonKind::Array) ||
                                   (c.kind() == JsonKind::Object && e.kind() == JsonKind::Object);
          if (both_nested ? naive_contains(c, e) : naive_eq(c, e)) {
            matched = true;
            break;
          }
        }
        if (!matched) return false;
      }
      return true;
    }
    if (contained.kind() == JsonKind::Object) return false;
    for (const JsonValue& c : container.items()) {
      if (naive_eq(c, contained)) return true;
    }
    return false;
  }
  if (container.kind() == JsonKind::Object && contained.kind() == JsonKind::Object) {
    for (const auto& m : contained.members()) {
      const JsonValue* v = container.find(m.key);
      if (!v || v->kind() != m.value.kind() || !naive_contains(*v, m.value)) return false;
    }
    return true;
  }
  return naive_eq(container, contained);
}

int depth(const JsonValue& v) {
  int d = 0;
  for (const JsonValue& i : v.items()) d = std::max(d, depth(i));
  for (const auto& m : v.members()) d = std::max(d, depth(m.value));
  return d + 1;
}

void containment(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return;
  auto a = sql::parse_json(text.substr(0, nul));
  auto b = sql::parse_json(text.substr(nul + 1));
  if (!a.ok() || !b.ok()) return;
  if (depth(*a) > 64 || depth(*b) > 64) return;  // the naive model recurses
  FUZZ_CHECK(json_contains(*a, *b) == naive_contains(*a, *b));
  FUZZ_CHECK(json_contains(*a, *a) && json_contains(*b, *b));
  if (a->kind() == JsonKind::Array) FUZZ_CHECK(json_contains(*a, JsonValue::array()));
  if (a->kind() == JsonKind::Object) FUZZ_CHECK(json_contains(*a, JsonValue::object()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: framing(rest); break;
    case 1: {
      fuzz::Input in(rest.data(), rest.size());
      key_ref(in);
      break;
    }
    default: containment(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}

}  // namespace fuzz_sealed_atom
