// The canonical text of a CompletionRequest and the request hash built on it:
// the key under which a recorded call is found again on replay. Two builds
// must give the same bytes for the same request, so every choice here is
// part of the format ("completion-request-v1"; the text carries no version).
//
// The text is compact JSON (no white space) of one object with nine members
// in ascending byte order of their keys:
//
//   {"effort":null|"low"|"medium"|"high"|"max",
//    "max_tokens":null|<decimal>,
//    "messages":[<message>...],            request order
//    "output_schema":null|<value>,
//    "seed":null|<decimal>,
//    "stop":[<string>...],                 request order
//    "temperature":null|<float text>,      null also when not finite
//    "tool_choice":"auto"|"any"|{"name":<string>,"type":"tool"},
//    "tools":[<tool>...]}                  stable-sorted by name bytes
//
//   system / user:  {"content":..,"role":"system"|"user"}
//   assistant:      {"content":..,"role":"assistant","tool_calls":[{"arguments":<value>,"id":..,"name":..}...]}
//   tool:           {"call_id":..,"content":..,"is_error":true|false,"role":"tool"}
//   tool spec:      {"description":..,"input_schema":<value>,"name":..}
//
// Embedded JSON values are written compact with members in key order and
// numbers with the decimal text they carry. Strings escape only '"', '\\',
// \b \f \n \r \t and other characters below U+0020 (as \u00xx, lowercase);
// everything else, '/', U+007F and non-ASCII included, is written as is.
//
// request_hash = lowercase hex of BLAKE3(prefix bytes, 0x00, canonical text).
#pragma once

#include <string>
#include <string_view>

#include "llm/completion.hpp"

namespace viduvurar::llm {

std::string canonical_request_json(const CompletionRequest& request);
// 64 lowercase hexadecimal digits.
std::string request_hash(std::string_view prefix, const CompletionRequest& request);

// The canonical temperature text: "null" when not finite, "0.0"/"-0.0" for
// zeros, else the shortest round-tripping digits in plain form for decimal
// exponents -6..12 ("0.001", "1.0", "12.25") and "d[.ddd]e[-]x" outside.
void append_canonical_float(std::string& out, float v);

// A 32-bit float as a JSON number for a request body: the shortest decimal
// text that reads back as the same value ("0.7"), "null" when not finite.
std::string json_float32_text(float v);

}  // namespace viduvurar::llm
