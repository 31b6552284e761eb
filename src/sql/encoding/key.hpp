// Order-preserving key encoding. Each value becomes a self-delimiting piece
// that opens with its key tag; a composite key is the plain concatenation of
// its pieces, and comparing keys byte by byte (unsigned, shorter prefix first)
// orders them part by part.
//
// Within one kind the byte order is the value order, except: REAL keys follow
// the IEEE total order (-0.0 and +0.0, NaNs differ), plain INTERVAL keys order
// field by field, VECTOR keys keep equality only. Across kinds keys sort by
// key tag (BLOB and TEXT first, every INTEGER before every REAL). Under the
// NoCase, Rtrim and IntervalLength collations the normalised keys follow the
// value order of that collation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Whether the keys of a column of this type sort in its ascending value
// order, so that a walk in key order reads the rows as ORDER BY it does. Not
// for REAL (a NaN with the sign bit set sorts below -infinity, the value
// order puts every NaN last), INTERVAL (plain keys order field by field),
// ARRAY and VECTOR.
bool keys_sort_as_values(ValueTag t) noexcept;

// Whether a key part (the bytes from its key tag on) is a REAL NaN: above
// +infinity (sign bit clear) or below -infinity (sign bit set).
bool key_part_is_nan(ByteView part) noexcept;

// Appends the encoding of one value. Never fails.
void encode_key_value(const Value& v, ByteBuffer& out);
// The tag byte and the integer form of v (INTEGER, TIME, DATE, TIMESTAMP keys).
void encode_key_int(KeyTag tag, std::int64_t v, ByteBuffer& out);
// The tag byte, then the bytes in escaped form with the terminator.
void encode_key_bytes(KeyTag tag, ByteView bytes, ByteBuffer& out);
// The concatenated encodings of a sequence of values.
ByteBuffer encode_key_value_new(std::span<const Value> values);
// The encoding under a collation: TEXT normalised, INTERVAL put in normal form
// (IntervalLength); everything else plain.
void encode_key_value_collated(const Value& v, Collation collation, ByteBuffer& out);

// The text as a collation keys it: NoCase folds A-Z (into `storage`), Rtrim
// drops trailing U+0020; Binary and IntervalLength return the text itself.
std::string_view collation_normalize_text(Collation collation, std::string_view text, std::string& storage);
// The value as a collation keys and groups it (TEXT under NoCase/Rtrim,
// INTERVAL under IntervalLength); other combinations unchanged.
Value collate_key_value(Value v, Collation collation);
// The canonical interval of the same length whose field-by-field order is the
// order of lengths (30-day months, 24-hour days).
Interval interval_normal_form(Interval iv) noexcept;

// Decoders refuse arrays nested deeper than this ("array nesting too deep"),
// so damaged bytes cannot exhaust the stack.
inline constexpr int kMaxArrayNesting = 256;

template <class T>
struct Decoded {
  T value;
  std::size_t used;  // bytes consumed
};

Result<Decoded<Value>, SqlError> decode_key_value(ByteView key);
// The first n values of a key; bytes after them are ignored.
Result<std::vector<Value>, SqlError> decode_key_values(ByteView key, std::size_t n);
// One integer form (marker first, no key tag).
Result<Decoded<std::int64_t>, SqlError> decode_key_int(ByteView bytes);
// The bytes of the integer form at the start of `bytes`; 0 when it is not
// one decode_key_int reads without error.
std::size_t key_int_form_length(ByteView bytes) noexcept;
// The content of an escaped piece and the bytes used, terminator included.
// `scratch` receives the content only when it held escaped NULs; otherwise the
// returned view points into `bytes`.
Result<Decoded<std::string_view>, SqlError> decode_escaped_bytes(ByteView bytes, std::string& scratch);

}  // namespace viduvurar::sql
