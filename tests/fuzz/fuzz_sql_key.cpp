// Fuzz target: order-preserving keys as they are read back from index and
// table pages.
//
// Input: key bytes. They are decoded as one value, as a sequence of values,
// as a bare integer form and as an escaped byte string.
//
// Oracles: a decoded value re-encodes to a canonical key that decodes to the
// same value and consumes itself exactly (the canonical form is a fixed
// point); the sequence decoder agrees with value-by-value decoding; and for
// the kinds whose key order is their value order, two decoded values compare
// as their canonical keys do.
#include <cmath>
#include <compare>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sql/encoding/key.hpp"
#include "sql/types/compare.hpp"

namespace viduvurar::sql {
namespace {

ByteBuffer canonical(const Value& v) {
  ByteBuffer out;
  encode_key_value(v, out);
  return out;
}

// The canonical key of a decoded value decodes to the same value and is its own canonical key.
void check_fixed_point(const Value& v) {
  const ByteBuffer once = canonical(v);
  const auto back = decode_key_value(once);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->used == once.size());
  FUZZ_CHECK(back->value.identical(v));
  FUZZ_CHECK(canonical(back->value) == once);
}

bool order_follows_value(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Integer:
    case ValueTag::Text:
    case ValueTag::Blob:
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: return true;
    case ValueTag::Real: return !std::isnan(v.as_real());
    default: return false;
  }
}

// Within one of these kinds, byte order of the keys is the value order.
void check_order(const Value& a, const Value& b) {
  if (a.tag() != b.tag() || !order_follows_value(a) || !order_follows_value(b)) return;
  const ByteBuffer ka = canonical(a);
  const ByteBuffer kb = canonical(b);
  const std::weak_ordering by_value = compare_values(a, b);
  const auto by_key = ka <=> kb;
  if (by_value < 0) FUZZ_CHECK(by_key < 0);
  if (by_value > 0) FUZZ_CHECK(by_key > 0);
  if (by_key == 0) FUZZ_CHECK(by_value == 0);
}

}  // namespace
}  // namespace viduvurar::sql

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::sql;
  const ByteView key(data, size);

  // Value by value, as far as the bytes decode.
  std::vector<Value> values;
  ByteView rest = key;
  bool failed = false;
  while (!rest.empty() && values.size() < 64) {
    const auto d = decode_key_value(rest);
    if (!d.ok()) {
      failed = true;
      break;
    }
    FUZZ_CHECK(d->used >= 1 && d->used <= rest.size());
    check_fixed_point(d->value);
    rest = rest.subspan(d->used);
    values.push_back(d->value);
  }
  if (rest.empty() && !failed) FUZZ_CHECK(!decode_key_value(rest).ok());

  const auto all = decode_key_values(key, values.size());
  FUZZ_CHECK(all.ok() && all->size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) FUZZ_CHECK((*all)[i].identical(values[i]));
  if (failed || (rest.empty() && values.size() < 64))
    FUZZ_CHECK(!decode_key_values(key, values.size() + 1).ok());

  // The concatenated canonical keys decode to the same sequence.
  ByteBuffer joined;
  for (const Value& v : values) encode_key_value(v, joined);
  const auto rejoined = decode_key_values(joined, values.size());
  FUZZ_CHECK(rejoined.ok());
  for (std::size_t i = 0; i < values.size(); ++i) FUZZ_CHECK((*rejoined)[i].identical(values[i]));

  for (std::size_t i = 1; i < values.size(); ++i) check_order(values[i - 1], values[i]);

  // A bare integer form (no key tag).
  const auto n = decode_key_int(key);
  if (n.ok()) {
    FUZZ_CHECK(n->used >= 1 && n->used <= 9 && n->used <= key.size());
    ByteBuffer form;
    encode_key_int(KeyTag::Integer, n->value, form);
    const auto again = decode_key_int(ByteView(form).subspan(1));
    FUZZ_CHECK(again.ok() && again->value == n->value && again->used == form.size() - 1);
  }

  // An escaped byte string.
  std::string scratch;
  const auto s = decode_escaped_bytes(key, scratch);
  if (s.ok()) {
    FUZZ_CHECK(s->used >= 1 && s->used <= key.size() && key[s->used - 1] == 0);
    const std::string content(s->value);
    ByteBuffer escaped;
    encode_key_bytes(KeyTag::Blob, as_bytes_of(content), escaped);
    std::string scratch2;
    const auto again = decode_escaped_bytes(ByteView(escaped).subspan(1), scratch2);
    FUZZ_CHECK(again.ok() && again->value == content && again->used == escaped.size() - 1);
  }
  return 0;
}
