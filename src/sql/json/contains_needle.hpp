// JsonbContainsNeedle: bytes that every JSONB item containing a given
// constant (`item @> constant`) holds somewhere in its encoding, taken once
// from the constant, so that a scan turns most non-containing items away
// with one byte search instead of a walk.
//
// Why the bytes must be there: jsonb_bytes_contains answers true only when
// each scalar of the constant equals a scalar item of the container encoding
// for encoding (header and payload), and each key of the constant equals a
// key's payload in the container byte for byte. So an item that lacks the
// full encoding of one of the constant's scalars, or the bytes of one of its
// keys, does not contain the constant.
//
// Invariant: may_contain(c) false implies jsonb_bytes_contains(c, constant)
// is false or fails; for a well-formed item (every JSONB value this engine
// builds: the encoder's output and parts of it) it is false. A caller that
// must report the failure of damaged bytes tests them by the walk instead.
//
// The needle kept is one: the longest string or number item among the
// constant's scalars (null, true and false items are one common byte); else
// the longest non-empty key. A constant with neither (`{}`, `[]`, `[null]`,
// `{"":[true]}`) or that is not a well-formed item prepares none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace viduvurar::sql {

class JsonbContainsNeedle {
 public:
  static std::optional<JsonbContainsNeedle> prepare(std::string_view contained);

  bool may_contain(std::string_view container) const noexcept;

  std::string_view bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;  // never empty
};

}  // namespace viduvurar::sql
