// Tree-less readers: JSON text and JSONB bytes read without building a
// JsonValue. Each gives exactly what the tree route (parse, decode, render,
// encode) gives for the same input, or says that it cannot and the caller
// takes the tree route.
//
// - `scan_json_text` validates with the one reader (reader.hpp): the same
//   texts are accepted and the same failures reported as by `parse_json`.
// - `jsonb_from_json_text` encodes text straight into JSONB: containers are
//   written with a one-byte header that is widened in place when they close,
//   and an object's members, encoded in input order, are reordered by key
//   (the last of repeated keys kept) only when they are not already in
//   order. A read failure is reported as the tree route reports it. A
//   string holding U+0000 or a number beyond a double answers false: whether
//   and which the tree route reports depends on member order and on repeated
//   keys (a later repeat drops the member), so the caller runs the tree route
//   for its exact result or error.
// - `jsonb_to_text` writes JSONB bytes as compact JSON text; it answers false
//   (the caller decodes and renders for the exact result or error) on any
//   malformed item, a non-finite float, a string that is not UTF-8, or an
//   object whose keys are not strictly ascending (decoding would reorder).
// - `json_text_member` / `json_text_element` find the value one step of `->`
//   selects in JSON text: the whole text is read (failures as `parse_json`),
//   and the span of the root object's last member with that key, or of the
//   root array's element at that position (from 0), is returned: a view into
//   `text`, valid as long as `text` is.
//
// Polling: the reader's, one flag read per 8,192 bytes of input under a
// token; `jsonb_to_text` makes a counted poll per item and a direct poll per
// 8,192 bytes written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

Result<void, SqlError> scan_json_text(std::string_view text, const InterruptContext* ctx = nullptr);

// Appends the JSONB item of the text to `out`; false (with `out` in any
// state) when the caller must take the tree route.
Result<bool, SqlError> jsonb_from_json_text(std::string_view text, std::string& out,
                                            const InterruptContext* ctx = nullptr);

// Appends the compact text of the item at the start of `bytes` to `out`;
// with `reject_trailing`, bytes after it also answer false.
Result<bool, SqlError> jsonb_to_text(std::string_view bytes, std::string& out, InterruptContext* ctx,
                                     bool reject_trailing);

// Whether JSONB bytes are exactly what encoding their decoded document would
// write: one item with nothing after it, every header in its shortest form
// (length code 0 for types 0..4), finite floats, UTF-8 strings and keys, keys
// strictly ascending. Decoding such bytes cannot fail, and each item's bytes
// are the encoding of its decoded value, so callers may hand items out as
// they are. A counted poll per item.
Result<bool, SqlError> jsonb_is_canonical(std::string_view bytes, InterruptContext* ctx = nullptr);

Result<std::optional<std::string_view>, SqlError> json_text_member(std::string_view text, std::string_view key,
                                                                   const InterruptContext* ctx = nullptr);
Result<std::optional<std::string_view>, SqlError> json_text_element(std::string_view text, std::uint64_t index,
                                                                    const InterruptContext* ctx = nullptr);

}  // namespace viduvurar::sql
