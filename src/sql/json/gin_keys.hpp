// The keys an inverted (GIN) index stores for a JSON document, for the two
// operator classes.
//
// jsonb_ops (`gin_keys_walk_b`), variable-length keys:
//   0x01 key                     every member key of every object
//   0x02 key 0x00 scalar-text    every object member whose value is a scalar
//   0x03 scalar-text             every array element that is a scalar
// A scalar document alone, [] and {} give no keys. The scalar text is a
// string's raw content, a number's held text, "null", "true" or "false" (so
// "1" and 1 share a key: the index must recheck its candidates).
//
// jsonb_path_ops (`gin_keys_walk_a`), 4-byte keys (u32 little-endian), one per
// scalar leaf: rotl1(path) XOR value-hash, where the path hash starts at 0
// and each object member step makes it rotl1(path) XOR h32(key). Value hash:
// null 1, true 2, false 4, a string h32(bytes), a number h32 of its integer
// value when it has one (so 1, 1.0 and 1e+0 share a key) else h32 of its IEEE
// bits. h32 is the low half of XXH64 with seed 0, fixed for all time because
// the keys are stored.
//
// The walks use explicit stacks; keys come out in walk order (the caller
// sorts and removes duplicates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::sql {

Result<void, SqlError> gin_keys_walk_b(const JsonValue& doc, std::vector<std::string>& keys,
                                       InterruptContext* ctx = nullptr);
Result<void, SqlError> gin_keys_walk_a(const JsonValue& doc, std::uint32_t path, std::vector<std::string>& keys,
                                       InterruptContext* ctx = nullptr);

// gin_keys_walk_a(decoded document, 0, ...) read straight from JSONB bytes,
// without building the document: the same keys, in walk order. False, with
// `keys` partly filled, when the bytes are not in the form the encoder
// writes (a malformed header, a string that is not UTF-8, a non-finite
// real, object keys not strictly ascending, trailing bytes): the caller
// then decodes, which reports what is wrong.
Result<bool, SqlError> gin_keys_walk_a_jsonb(std::string_view bytes, std::vector<std::string>& keys,
                                             InterruptContext* ctx = nullptr);

// The scalar text of a scalar document; none for arrays and objects.
Result<std::optional<std::string>, SqlError> json_scalar_text(const JsonValue& doc,
                                                              const CancelToken* token = nullptr);

// The low 32 bits of XXH64 (seed 0) of bytes.
std::uint32_t gin_h32(std::string_view bytes) noexcept;

}  // namespace viduvurar::sql
